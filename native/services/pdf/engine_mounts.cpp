/*
 * Builds what the PDF engine may see of the host: on Windows one font mount derived from the
 * Windows folder, elsewhere /usr/share/fonts mapped to itself, with /proc, /sys and /dev hidden.
 * platformMountTable joins both lists into one MountTable, built on the first call and shared by
 * every later caller.
 */
#include "services/pdf/engine_mounts.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "services/pdf/pdf_windows.h"

namespace quillan {

#ifdef _WIN32

namespace {

std::string windowsFolder() {
  wchar_t folder[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(folder, MAX_PATH + 1);
  // Zero means the call failed and a value above MAX_PATH means the buffer was too small; either
  // way the usual default folder is used.
  if (n == 0 || n > MAX_PATH) return "C:\\Windows";
  // Passing the length n rather than -1 leaves the terminating null out of the converted string.
  std::string utf8(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(n), nullptr, 0,
                                                                nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(n), utf8.data(), static_cast<int>(utf8.size()), nullptr,
                      nullptr);
  return utf8;
}

}  // namespace

#endif

std::vector<pdf::Mount> platformEngineMounts() {
#ifdef _WIN32
  // Built on the first call only; later calls return copies of the same list.
  static const std::vector<pdf::Mount> mounts{windowsFontMount(windowsFolder())};
  return mounts;
#else
  return {pdf::Mount{"/usr/share/fonts", "/usr/share/fonts"}};
#endif
}

std::vector<std::string> platformHiddenFolders() {
#ifdef _WIN32
  return {};
#else
  return {"/proc", "/sys", "/dev"};
#endif
}

std::shared_ptr<const pdf::MountTable> platformMountTable() {
  // A static local, so it is built once even under concurrent first calls.
  static const std::shared_ptr<const pdf::MountTable> table =
      std::make_shared<const pdf::MountTable>(platformEngineMounts(), platformHiddenFolders());
  return table;
}

}  // namespace quillan
