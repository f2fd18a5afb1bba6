// Making links on Windows for tests: a junction through FSCTL_SET_REPARSE_POINT, as mklink /J
// does (Wine makes these, while its symbolic links are not made at all).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quillan::testing {

inline std::string u8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A junction (a mount-point reparse point) from `link` to the folder `target`, as mklink /J makes
// it. False where the file system does not take one.
inline bool makeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  std::vector<char> buffer(sizeof(DWORD) + 2 * sizeof(WORD) + 4 * sizeof(WORD) +
                           (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  auto* p = reinterpret_cast<std::uint8_t*>(buffer.data());
  const WORD subBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(p, &tag, 4);
  const WORD dataLength = static_cast<WORD>(buffer.size() - 8);
  std::memcpy(p + 4, &dataLength, 2);
  const WORD zero = 0;
  std::memcpy(p + 6, &zero, 2);
  const WORD printOffset = static_cast<WORD>(subBytes + sizeof(wchar_t));
  std::memcpy(p + 8, &zero, 2);
  std::memcpy(p + 10, &subBytes, 2);
  std::memcpy(p + 12, &printOffset, 2);
  std::memcpy(p + 14, &printBytes, 2);
  std::memcpy(p + 16, substitute.c_str(), subBytes + sizeof(wchar_t));
  std::memcpy(p + 16 + printOffset, print.c_str(), printBytes + sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                                  0, &returned, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

}  // namespace quillan::testing
