#include "services/pdf/engine_mounts.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winnetwk.h>
#endif

#include "services/pdf/pdf_windows.h"

namespace quillan {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Whether a drive root can be mounted without waiting on it: a drive letter the system lists, not
// a network mapping that is remembered but disconnected (looking at one waits for the network),
// and whose root is a folder (with critical-error boxes off, an empty card reader or optical drive
// fails that at once with "not ready").
bool usableDriveRoot(const std::string& root, DWORD presentDrives) {
  const int index = root[0] - 'A';
  if (index < 0 || index >= 26 || (presentDrives & (1u << index)) == 0) return false;
  const std::wstring wroot = wide(root);
  const UINT type = GetDriveTypeW(wroot.c_str());
  if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) return false;
  if (type == DRIVE_REMOTE) {
    const std::wstring local = wroot.substr(0, 2);
    wchar_t remote[1024];
    DWORD length = 1024;
    const DWORD rc = WNetGetConnectionW(local.c_str(), remote, &length);
    if (rc == ERROR_CONNECTION_UNAVAIL || rc == ERROR_NOT_CONNECTED) return false;
  }
  const DWORD attributes = GetFileAttributesW(wroot.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<pdf::Mount> probeWindowsMounts() {
  // No "insert a disk" or "drive not ready" box while the drives are looked at: a failure is the
  // answer.
  DWORD previousMode = 0;
  const bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
  const DWORD present = GetLogicalDrives();
  std::vector<pdf::Mount> mounts =
      windowsDriveMounts([present](const std::string& root) { return usableDriveRoot(root, present); });
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);

  wchar_t windowsFolder[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(windowsFolder, MAX_PATH + 1);
  std::string folder = "C:\\Windows";
  if (n > 0 && n <= MAX_PATH) {
    std::string utf8(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, windowsFolder, static_cast<int>(n), nullptr, 0,
                                                                  nullptr, nullptr)),
                     '\0');
    WideCharToMultiByte(CP_UTF8, 0, windowsFolder, static_cast<int>(n), utf8.data(), static_cast<int>(utf8.size()),
                        nullptr, nullptr);
    folder = utf8;
  }
  mounts.push_back(windowsFontMount(folder));
  return mounts;
}

}  // namespace

#endif

std::vector<pdf::Mount> platformEngineMounts() {
#ifdef _WIN32
  // Drives are looked at once, when the engine pool is first built: one that appears later stays
  // invisible to the engine until the program restarts, and no engine start waits on a drive.
  static const std::vector<pdf::Mount> mounts = probeWindowsMounts();
  return mounts;
#else
  return {pdf::Mount{"/", "/"}, pdf::Mount{"/usr/share/fonts", "/usr/share/fonts"}};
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
  static const std::shared_ptr<const pdf::MountTable> table =
      std::make_shared<const pdf::MountTable>(platformEngineMounts(), platformHiddenFolders());
  return table;
}

std::string platformEnginePath(std::string_view localPath) {
#ifdef _WIN32
  return windowsToEnginePath(localPath);
#else
  return std::string(localPath);
#endif
}

}  // namespace quillan
