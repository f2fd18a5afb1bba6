/*
 * Implements the same platform layer on Windows through Win32 handles, converting paths between
 * UTF-8 and UTF-16 at the calls. Reparse points are sorted by tag: those that only keep a file's
 * data elsewhere count as ordinary files or folders, every other one as a link, and opens use
 * FILE_FLAG_OPEN_REPARSE_POINT so a link is examined rather than followed. statusOfHandle builds
 * one FileStatus from an open handle, with identity as volume serial number plus file index.
 * FolderHandle holds a folder handle opened without delete sharing, and the *At functions join its
 * stored path with a plain name, relying on that handle to keep the path in place. System error
 * codes become text through lastErrorText.
 */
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
#include <utility>
#include <vector>

namespace quillan::platform {

namespace {
// Two passes: the first call asks for the UTF-16 length, the second converts into a string of
// exactly that size.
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

// KF_FLAG_CREATE makes the folder if it does not exist yet; an empty result means the lookup
// failed, and the buffer is freed whenever it was set.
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
  // Without a message for the code the text is "error " plus the decimal code.
  std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L'.')) w.pop_back();
  return narrow(w);
}
}  // namespace

// Reparse points that keep a file's data elsewhere but name no other file: a filter hands out
// the file's own bytes (cloud-synchronised files, deduplication, compression, offline storage).
// Every other tag, above all the name surrogates (symbolic links, junctions, mount points), counts
// as a link.
bool isDataReparseTag(unsigned long tag) {
  constexpr DWORD kNameSurrogate = 0x20000000;
  // Checked first, so no name-surrogate tag can ever count as data.
  if (tag & kNameSurrogate) return false;
  constexpr DWORD kCloud = 0x9000001A;       // IO_REPARSE_TAG_CLOUD and CLOUD_1 ... CLOUD_F
  constexpr DWORD kDedup = 0x80000013;       // IO_REPARSE_TAG_DEDUP
  constexpr DWORD kWof = 0x80000017;         // IO_REPARSE_TAG_WOF (compressed system files)
  constexpr DWORD kOneDrive = 0x80000021;    // IO_REPARSE_TAG_ONEDRIVE
  constexpr DWORD kHsm = 0xC0000004;         // IO_REPARSE_TAG_HSM
  constexpr DWORD kHsm2 = 0x80000006;        // IO_REPARSE_TAG_HSM2
  // The mask clears bits 12 to 15, so one comparison accepts the whole cloud family whose tags
  // differ only there.
  return (tag & 0xFFFF0FFF) == kCloud || tag == kDedup || tag == kWof || tag == kOneDrive || tag == kHsm ||
         tag == kHsm2;
}

namespace {

std::int64_t fileTimeMs(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // FILETIME counts 100-nanosecond ticks; after the fixed offset is subtracted, dividing by 10000
  // gives milliseconds.
  return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) / 10000;
}

// Link is tested before Directory, so a junction (a folder with a name-surrogate tag) is a Link.
// Without a handle, as in listings, only the attributes decide; with one, a handle of a non-disk
// type such as a pipe becomes Other.
FileKind kindOf(DWORD attributes, DWORD reparseTag, HANDLE handle) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !isDataReparseTag(reparseTag)) return FileKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_DISK) return FileKind::Other;
  return FileKind::Regular;
}

// What an open handle is. False with the system's error code.
bool statusOfHandle(HANDLE h, FileStatus& out, DWORD* code) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    *code = GetLastError();
    return false;
  }
  // If the tag query fails the tag stays 0, which isDataReparseTag rejects, so the entry is
  // treated as a link.
  DWORD tag = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tagInfo{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tagInfo, sizeof tagInfo)) tag = tagInfo.ReparseTag;
  }
  out.kind = kindOf(info.dwFileAttributes, tag, h);
  out.identity = FileIdentity{info.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  // Size joins the high and low halves and is reported only for regular files.
  out.size = out.kind == FileKind::Regular ? (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow : 0;
  out.modifiedMs = fileTimeMs(info.ftLastWriteTime);
  return true;
}

// Codes meaning the path or a part of it is absent, including a malformed name and an unreachable
// network share.
bool isMissingError(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
         e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME;
}

std::string notRegularText(FileKind kind) {
  switch (kind) {
    case FileKind::Directory: return "is a folder";
    case FileKind::Link: return "is a symbolic link, junction or other reparse point";
    default: return "not a regular file";
  }
}

// No "insert a disk" box while a file is looked at: a drive without its medium is an error.
struct NoErrorBoxes {
  NoErrorBoxes() { set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous) != 0; }
  ~NoErrorBoxes() {
    if (set) SetThreadErrorMode(previous, nullptr);
  }
  // The destructor restores this earlier mode only if setting the new one succeeded.
  DWORD previous = 0;
  bool set = false;
};
}  // namespace

std::string localAppDataDir() { return knownFolder(FOLDERID_LocalAppData); }
std::string roamingAppDataDir() { return knownFolder(FOLDERID_RoamingAppData); }

// The trailing separator GetTempPathW adds is stripped so the result matches the POSIX form.
std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return narrow(w);
}

// SHCreateDirectoryExW makes every missing level; mode has no effect here. "Already exists" counts
// as success only when the path is a folder, so an existing file reports the error.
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

// OPEN_ALWAYS creates the file if missing; full sharing lets others still open it, and
// LOCKFILE_FAIL_IMMEDIATELY makes a held lock return at once. Only byte 0 is locked.
std::intptr_t acquireFirstByteLock(const std::string& path, std::string* error) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = "open " + path + ": " + lastErrorText(GetLastError());
    return kLockFailed;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    // ERROR_LOCK_VIOLATION means another handle already holds that byte.
    if (e == ERROR_LOCK_VIOLATION) return kLockHeld;
    if (error) *error = "lock " + path + ": " + lastErrorText(e);
    return kLockFailed;
  }
  return reinterpret_cast<std::intptr_t>(h);
}

void releaseLock(std::intptr_t handle) {
  // Handles -1 and 0 are skipped without any system call; otherwise the byte is unlocked before
  // the handle is closed.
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
  // CREATE_NEW fails if the name exists, which makes the creation exclusive, and share mode 0
  // keeps others from opening the file while it is written; mode is ignored.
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
    // WriteFile takes a DWORD length, so data goes out in pieces of at most 1 GiB: 3 GiB needs
    // three calls.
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
  // As on POSIX, the partial file is deleted on failure; not-found codes mean it is already gone.
  if (!DeleteFileW(wpath.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) r.removeError = lastErrorText(e);
  }
  r.result = CreateResult::Failed;
  return r;
}

MoveResult moveFile(const std::string& from, const std::string& to, bool replace, std::string* error) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces, on every file system; with
  // write-through the new name has reached the disk when the call returns.
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), flags)) return MoveResult::Moved;
  DWORD e = GetLastError();
  // Exists is reported only without replace; with replace every failure is Failed.
  if (!replace && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)) return MoveResult::Exists;
  if (error) *error = "rename " + from + " " + to + ": " + lastErrorText(e);
  return MoveResult::Failed;
}

bool statNoFollow(const std::string& path, FileStatus& out, std::string* error, bool* missing) {
  if (missing) *missing = false;
  NoErrorBoxes quiet;
  // FILE_READ_ATTRIBUTES is enough for the metadata; the reparse-point flag examines a link
  // itself, and backup semantics are needed to open a folder at all.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (missing) *missing = isMissingError(e);
    if (error) *error = lastErrorText(e);
    return false;
  }
  DWORD code = 0;
  const bool ok = statusOfHandle(h, out, &code);
  CloseHandle(h);
  // statusOfHandle's saved code is used, so CloseHandle cannot change the reported error.
  if (!ok && error) *error = lastErrorText(code);
  return ok;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), status_(other.status_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    status_ = other.status_;
  }
  return *this;
}

void ReadOnlyFile::close() {
  if (handle_ != kClosed) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
}

bool ReadOnlyFile::restat(FileStatus& out, std::string* error) const {
  // A closed handle reports the text for ERROR_INVALID_HANDLE.
  DWORD code = ERROR_INVALID_HANDLE;
  if (handle_ != kClosed && statusOfHandle(reinterpret_cast<HANDLE>(handle_), out, &code)) return true;
  if (error) *error = lastErrorText(code);
  return false;
}

long long ReadOnlyFile::read(void* buffer, std::size_t size, std::string* error) {
  // One ReadFile per call, capped at 1 GiB, so callers loop; ERROR_HANDLE_EOF is mapped to 0 like
  // an ordinary end of file.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD n = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &n, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    if (error) *error = lastErrorText(e);
    return -1;
  }
  return n;
}

// Succeeds only for a regular file that is not a link; a reparse point that only keeps data
// elsewhere is reopened through its filter and checked to be the same file.
OpenedFile openRegularNoFollow(const std::string& path) {
  OpenedFile out;
  NoErrorBoxes quiet;
  const std::wstring wpath = widen(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // The reparse point itself is opened, never what it names.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    out.failure = isMissingError(e) ? OpenFailure::Missing : OpenFailure::Other;
    out.error = lastErrorText(e);
    if (e == ERROR_ACCESS_DENIED) {
      // A folder cannot be opened as a file; say so rather than "access is denied".
      FileStatus status;
      if (statNoFollow(path, status) && status.kind == FileKind::Directory) {
        out.failure = OpenFailure::Directory;
        out.error = notRegularText(FileKind::Directory);
      }
    }
    return out;
  }
  FileStatus status;
  DWORD code = 0;
  if (!statusOfHandle(h, status, &code)) {
    out.failure = OpenFailure::Other;
    out.error = lastErrorText(code);
    CloseHandle(h);
    return out;
  }
  if (status.kind != FileKind::Regular) {
    out.failure = status.kind == FileKind::Directory ? OpenFailure::Directory
                  : status.kind == FileKind::Link    ? OpenFailure::Link
                                                     : OpenFailure::NotRegular;
    out.error = notRegularText(status.kind);
    CloseHandle(h);
    return out;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A file whose data a filter keeps elsewhere reads as its reparse data through the handle
    // above; it is opened again through the filter and must still be the same file.
    HANDLE data = CreateFileW(wpath.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // The error code is read before CloseHandle, which may change it.
    const DWORD e = data == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    CloseHandle(h);
    if (data == INVALID_HANDLE_VALUE) {
      out.failure = isMissingError(e) ? OpenFailure::Missing : OpenFailure::Other;
      out.error = lastErrorText(e);
      return out;
    }
    FileStatus through;
    // Matching identity shows the second open, which does not stop at reparse points, reached the
    // same file rather than another one the point could name.
    if (!statusOfHandle(data, through, &code) || through.identity != status.identity || through.kind != FileKind::Regular) {
      out.failure = OpenFailure::Link;
      out.error = notRegularText(FileKind::Link);
      CloseHandle(data);
      return out;
    }
    h = data;
    status = through;
  }
  out.file.handle_ = reinterpret_cast<std::intptr_t>(h);
  out.file.status_ = status;
  return out;
}

// Searches "<path>\*"; FindExInfoBasic skips short names and kinds come from attributes alone, so
// a link is listed as Link without being opened.
bool listFolder(const std::string& path, std::vector<FolderEntry>& out, std::string* error) {
  out.clear();
  NoErrorBoxes quiet;
  std::wstring pattern = widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return true;  // nothing matched: an empty drive root
    if (error) *error = lastErrorText(e);
    return false;
  }
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // For a reparse point the search reports its tag in dwReserved0.
    const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
    out.push_back(FolderEntry{narrow(name), kindOf(data.dwFileAttributes, tag, INVALID_HANDLE_VALUE)});
  } while (FindNextFileW(find, &data));
  // FindNextFileW ends with ERROR_NO_MORE_FILES at the normal end; any other code is a failure,
  // and out keeps the entries already read.
  const DWORD e = GetLastError();
  FindClose(find);
  if (e != ERROR_NO_MORE_FILES) {
    if (error) *error = lastErrorText(e);
    return false;
  }
  return true;
}

// Always reports success without opening the path.
bool syncFolder(const std::string&, std::string*) { return true; }

FolderHandle::~FolderHandle() { close(); }

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)), status_(other.status_) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
    status_ = other.status_;
  }
  return *this;
}

void FolderHandle::close() {
  if (handle_ != kClosed) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
}

namespace {

bool isPlainName(const std::string& name) {
  // Backslash and colon are refused too, since on Windows they separate folders and mark drives or
  // streams.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string childPath(const std::string& parent, const std::string& name) {
  if (parent.empty()) return name;
  const char last = parent.back();
  // Joins with a backslash unless the parent already ends in a separator; an empty parent gives
  // the bare name.
  return last == '\\' || last == '/' ? parent + name : parent + "\\" + name;
}

// Opens a folder as itself (with `followLink`, through a reparse point at the last component).
// Without FILE_SHARE_DELETE nobody can rename, remove or replace it while the handle is open,
// which pins the path to every folder below it that is opened the same way.
HANDLE openFolderHandle(const std::string& path, bool followLink, OpenedFolder& out, FileStatus& status) {
  NoErrorBoxes quiet;
  // Backup semantics are required to get a handle on a folder; the rights asked for are listing,
  // traversal and attributes only.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    out.failure = isMissingError(e) ? FolderFailure::Missing : FolderFailure::Other;
    out.error = lastErrorText(e);
    // ERROR_DIRECTORY is what the system gives when the name is not a folder.
    if (e == ERROR_DIRECTORY) out.failure = FolderFailure::NotFolder;
    return INVALID_HANDLE_VALUE;
  }
  DWORD code = 0;
  if (!statusOfHandle(h, status, &code)) {
    out.failure = FolderFailure::Other;
    out.error = lastErrorText(code);
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  if (status.kind != FileKind::Directory) {
    out.failure = status.kind == FileKind::Link ? FolderFailure::Link : FolderFailure::NotFolder;
    out.error = status.kind == FileKind::Link ? notRegularText(FileKind::Link) : "not a folder";
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

OpenedFolder openFolder(const std::string& path, bool followLink) {
  OpenedFolder out;
  FileStatus status;
  // An empty path is reported as Missing with the path-not-found text, and no handle is opened.
  HANDLE h = path.empty() ? INVALID_HANDLE_VALUE : openFolderHandle(path, followLink, out, status);
  if (path.empty()) {
    out.failure = FolderFailure::Missing;
    out.error = lastErrorText(ERROR_PATH_NOT_FOUND);
  }
  if (h != INVALID_HANDLE_VALUE) {
    out.folder.handle_ = reinterpret_cast<std::intptr_t>(h);
    out.folder.path_ = path;
    out.folder.status_ = status;
  }
  return out;
}

OpenedFolder openChildFolder(const FolderHandle& parent, const std::string& name, bool create, unsigned,
                             bool* created) {
  if (created) *created = false;
  OpenedFolder out;
  if (!parent.isOpen() || !isPlainName(name)) {
    out.failure = FolderFailure::Other;
    out.error = !parent.isOpen() ? lastErrorText(ERROR_INVALID_HANDLE) : "not a plain name";
    return out;
  }
  // Windows works by full path here, so the parent's stored path is joined with the name and
  // opened without following a reparse point.
  const std::string path = childPath(parent.path(), name);
  FileStatus status;
  HANDLE h = openFolderHandle(path, false, out, status);
  if (h == INVALID_HANDLE_VALUE && out.failure == FolderFailure::Missing && create) {
    // The new folder inherits its parent's ACL, as anything made in that folder would.
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) {
      if (created) *created = true;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      out.failure = FolderFailure::Other;
      out.error = lastErrorText(GetLastError());
      return out;
    }
    // Reset so the first attempt's Missing failure does not linger when the second open succeeds.
    out = OpenedFolder{};
    h = openFolderHandle(path, false, out, status);
  }
  if (h != INVALID_HANDLE_VALUE) {
    out.folder.handle_ = reinterpret_cast<std::intptr_t>(h);
    out.folder.path_ = path;
    out.folder.status_ = status;
  }
  return out;
}

ExclusiveWrite writeFileExclusiveAt(const FolderHandle& folder, const std::string& name, const char* data,
                                    std::size_t size, unsigned mode, bool flush) {
  if (!folder.isOpen() || !isPlainName(name)) {
    ExclusiveWrite r;
    r.error = !folder.isOpen() ? lastErrorText(ERROR_INVALID_HANDLE) : "not a plain name";
    return r;
  }
  // Builds the full path from the folder's stored path; mode is passed through but the Windows
  // writer ignores it.
  return writeFileExclusive(childPath(folder.path(), name), data, size, mode, flush);
}

MoveResult moveFileAt(const FolderHandle& folder, const std::string& from, const std::string& to, std::string* error) {
  if (!folder.isOpen() || !isPlainName(from) || !isPlainName(to)) {
    if (error) *error = "rename " + from + " " + to + ": " + (folder.isOpen() ? "not a plain name" : lastErrorText(ERROR_INVALID_HANDLE));
    return MoveResult::Failed;
  }
  // Never replaces an existing `to`.
  return moveFile(childPath(folder.path(), from), childPath(folder.path(), to), /*replace=*/false, error);
}

std::string removeFileAt(const FolderHandle& folder, const std::string& name) {
  if (!folder.isOpen()) return lastErrorText(ERROR_INVALID_HANDLE);
  if (!isPlainName(name)) return "not a plain name";
  // DeleteFileW removes files only; not-found codes mean the name is already gone and count as
  // success.
  if (DeleteFileW(widen(childPath(folder.path(), name)).c_str())) return {};
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
  return lastErrorText(e);
}

// Files are published with write-through (moveFile).
bool syncFolder(const FolderHandle& folder, std::string* error) {
  // Any open handle counts as synced; a closed one fails with the invalid-handle text.
  if (folder.isOpen()) return true;
  if (error) *error = lastErrorText(ERROR_INVALID_HANDLE);
  return false;
}

bool randomBytes(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    // The length is a ULONG, so requests go out in pieces of at most 1 GiB; any non-zero status
    // returns false with the buffer partly filled.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

// Returns an empty string to refuse. "C:\Windows" and "D:/notes/a.txt" give
// "C:\Windows\explorer.exe" in quotes, then /select, and "D:\notes\a.txt" in quotes.
std::wstring explorerCommandLine(const std::wstring& windowsFolder, const std::wstring& path) {
  if (windowsFolder.empty() || path.size() < 3) return {};
  // Only a full path: a drive ("C:\...") or a share ("\\server\share\..."), never a device
  // ("\\?\", "\\.\") nor anything that could read as a switch. Windows file names have no quotes
  // or control characters, so inside the quotes a path cannot end the argument early.
  std::wstring target = path;
  // Slashes are turned into backslashes first, so "//server/share/x" passes the share test like
  // "\\server\share\x".
  std::replace(target.begin(), target.end(), L'/', L'\\');
  const bool drive = ((target[0] >= L'A' && target[0] <= L'Z') || (target[0] >= L'a' && target[0] <= L'z')) &&
                     target[1] == L':' && target[2] == L'\\';
  // The third character rules out the "\\?\" and "\\.\" prefixes as well as a run of three
  // backslashes.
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
  // Zero is a failure, and a value above MAX_PATH is the size the folder would need, which this
  // buffer cannot hold.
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
  // The application is the same full path as in the command line, so CreateProcessW runs exactly
  // that file; the command is copied into a writable buffer because CreateProcessW may change it.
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
  // Both handles are closed at once; the new process keeps running and is not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace quillan::platform
