// "Start with the system": an XDG autostart entry (Linux and other free desktops) or a value under
// the user's Run key (Windows) that starts this program at log-in, optionally hidden in the tray.
// Turning it off removes the entry or value again.
#pragma once

#include <string>

namespace quillan::autostart {

// The desktop entry's id, also the application's desktop file name.
inline constexpr const char* kAppId = "app.quillan.Desktop";
// The option that starts the program in the tray.
inline constexpr const char* kHiddenOption = "--hidden";

struct State {
  bool enabled = false;
  bool hidden = false;  // starts hidden in the tray
};

// One argument of a desktop entry's Exec key: quoted when it holds a space or one of the
// characters the key reserves, with the quoting's and the string type's escapes.
std::string execArgument(const std::string& arg);
// The autostart desktop entry that starts `program` (an absolute path).
std::string desktopEntry(const std::string& program, const std::string& appName, bool hidden);
// The Run key's command for `program` (a Windows path).
std::string runCommand(const std::string& program, bool hidden);
// Whether a stored entry or command starts the program hidden.
bool startsHidden(const std::string& entryOrCommand);

// Where the entry lives: "<$XDG_CONFIG_HOME or ~/.config>/autostart/<id>.desktop"; empty on Windows
// or when there is no home folder.
std::string entryPath();

// What is set now.
State read();
// Writes (enabled) or removes (not enabled) the entry for the running program. False with `error`
// when it could not be written or removed; what was there stays.
bool write(const State& state, std::string* error);

}  // namespace quillan::autostart
