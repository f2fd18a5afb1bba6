#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shlobj.h>
#include <bcrypt.h>

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace quillan::platform {

namespace {
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &p)) && p) out = narrow(p);
  if (p) CoTaskMemFree(p);
  return out;
}

std::string lastErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L'.')) w.pop_back();
  return narrow(w);
}
}  // namespace

std::string localAppDataDir() { return knownFolder(FOLDERID_LocalAppData); }
std::string roamingAppDataDir() { return knownFolder(FOLDERID_RoamingAppData); }

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return narrow(w);
}

bool makeDirs(const std::string& path, unsigned, std::string* error) {
  int rc = SHCreateDirectoryExW(nullptr, widen(path).c_str(), nullptr);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS) {
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
  }
  if (error) *error = "mkdir " + path + ": " + lastErrorText(static_cast<DWORD>(rc));
  return false;
}

std::intptr_t acquireFirstByteLock(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    CloseHandle(h);
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(h);
}

void releaseLock(std::intptr_t handle) {
  if (handle == -1 || handle == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
}

ExclusiveWrite writeFileExclusive(const std::string& path, const char* data, std::size_t size, unsigned,
                                  bool flush) {
  ExclusiveWrite r;
  std::wstring wpath = widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) {
      r.result = CreateResult::Exists;
    } else {
      r.result = CreateResult::Failed;
      r.error = lastErrorText(e);
    }
    return r;
  }
  r.created = true;
  std::string writeError;
  while (r.written < size) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - r.written, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data + r.written, chunk, &n, nullptr)) {
      writeError = lastErrorText(GetLastError());
      break;
    }
    if (n == 0) {
      writeError = "short write";
      break;
    }
    r.written += n;
  }
  if (flush && writeError.empty() && !FlushFileBuffers(h)) writeError = lastErrorText(GetLastError());
  std::string closeError;
  if (!CloseHandle(h)) closeError = lastErrorText(GetLastError());
  if (writeError.empty() && closeError.empty()) {
    r.result = CreateResult::Created;
    return r;
  }
  r.error = writeError;
  if (!closeError.empty()) r.error += (r.error.empty() ? "" : "\n") + closeError;
  if (!DeleteFileW(wpath.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) r.removeError = lastErrorText(e);
  }
  r.result = CreateResult::Failed;
  return r;
}

CreateResult moveFile(const std::string& from, const std::string& to, bool replace, std::string* error) {
  DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), flags)) return CreateResult::Created;
  DWORD e = GetLastError();
  if (!replace && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)) return CreateResult::Exists;
  if (error) *error = "rename " + from + " " + to + ": " + lastErrorText(e);
  return CreateResult::Failed;
}

bool randomBytes(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

std::wstring explorerCommandLine(const std::wstring& windowsFolder, const std::wstring& path) {
  if (windowsFolder.empty() || path.size() < 3) return {};
  // Only a full path: a drive ("C:\...") or a share ("\\server\share\..."), never a device
  // ("\\?\", "\\.\") nor anything that could read as a switch. Windows file names have no quotes
  // or control characters, so inside the quotes a path cannot end the argument early.
  std::wstring target = path;
  std::replace(target.begin(), target.end(), L'/', L'\\');
  const bool drive = ((target[0] >= L'A' && target[0] <= L'Z') || (target[0] >= L'a' && target[0] <= L'z')) &&
                     target[1] == L':' && target[2] == L'\\';
  const bool share = target[0] == L'\\' && target[1] == L'\\' && target[2] != L'?' && target[2] != L'.' &&
                     target[2] != L'\\';
  if (!drive && !share) return {};
  for (wchar_t c : target) {
    if (c == L'"' || c < 0x20) return {};
  }
  std::wstring folder = windowsFolder;
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return L"\"" + folder + L"\\explorer.exe\" /select,\"" + target + L"\"";
}

bool revealWithExplorer(const std::string& path, std::string* error) {
  // explorer from the Windows folder by its full path (never one found on the search path) with
  // the file as one quoted argument after /select,.
  wchar_t windowsFolder[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(windowsFolder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) {
    if (error) *error = lastErrorText(GetLastError());
    return false;
  }
  const std::wstring folder(windowsFolder, n);
  const std::wstring cmd = explorerCommandLine(folder, widen(path));
  if (cmd.empty()) {
    if (error) *error = "not a full local path: " + path;
    return false;
  }
  std::wstring application = folder;
  while (!application.empty() && application.back() == L'\\') application.pop_back();
  application += L"\\explorer.exe";
  std::vector<wchar_t> buf(cmd.begin(), cmd.end());
  buf.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    if (error) *error = lastErrorText(GetLastError());
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace quillan::platform
