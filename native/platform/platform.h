// The few operating-system calls that neither Qt nor the standard library offers.
// One POSIX and one Win32 implementation; paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillan::platform {

// Per-user local (non-roaming) application-data folder: %LOCALAPPDATA% on Windows,
// $XDG_DATA_HOME or ~/.local/share elsewhere. Empty when it cannot be determined.
std::string localAppDataDir();
// Per-user roaming application-data folder: %APPDATA% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere. Empty when it cannot be determined.
std::string roamingAppDataDir();
// The system temporary folder.
std::string tempDir();

// Creates the folder and all missing parents with the given mode (POSIX; ignored on Windows).
// On failure `error` (when given) receives the system's text.
bool makeDirs(const std::string& path, unsigned mode = 0700, std::string* error = nullptr);

// Single-instance lock: opens (creating with mode 0600 if absent) the file read-only and
// takes an exclusive, non-blocking lock on its first byte. Returns an opaque handle >= 0 on
// success, -1 when the file cannot be opened or the lock is held or fails. The lock lives
// until releaseLock or process end.
std::intptr_t acquireFirstByteLock(const std::string& path);
void releaseLock(std::intptr_t handle);

enum class CreateResult { Created, Exists, Failed };
// Creates `path` exclusively (fails with Exists if anything is there) with `mode` (POSIX) and
// writes all of `data`; with `flush`, the data is forced to the disk before the file is closed
// (a failed flush counts as a write error). On a write failure the created file is removed.
// `error` receives the system's text on Failed: the create error, or the write and close
// errors (one per line).
struct ExclusiveWrite {
  CreateResult result = CreateResult::Failed;
  bool created = false;     // the file was created (so a failure happened while writing or closing)
  std::size_t written = 0;  // bytes written before a failure
  std::string error;
  std::string removeError;  // set when removing the incomplete file failed (not when it was gone)
};
ExclusiveWrite writeFileExclusive(const std::string& path, const char* data, std::size_t size,
                                  unsigned mode = 0644, bool flush = false);

// Moves `from` onto `to` in one step. With replace, an existing `to` is replaced atomically;
// without it, an existing `to` is left alone and the result is Exists (`from` stays). `error`
// receives the system's text on Failed.
CreateResult moveFile(const std::string& from, const std::string& to, bool replace,
                      std::string* error = nullptr);

// Fills `buf` with `size` bytes from the operating system's cryptographic random source.
// Returns false only if that source fails.
bool randomBytes(void* buf, std::size_t size);

// Windows: starts explorer.exe from the Windows folder by its full path with
// `/select,"<path>"` (explorer parses its own command line, so the argument is quoted by hand);
// anything but a full drive or share path is refused. Elsewhere: returns false and does nothing;
// callers use the desktop's file manager instead.
bool revealWithExplorer(const std::string& path, std::string* error = nullptr);
#ifdef _WIN32
// The command line revealWithExplorer starts, or "" for a path it refuses.
std::wstring explorerCommandLine(const std::wstring& windowsFolder, const std::wstring& path);
#endif

}  // namespace quillan::platform
