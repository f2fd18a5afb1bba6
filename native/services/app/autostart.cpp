/*
 * Builds, reads and writes the "start at log-in" setting. On Windows it is a value named after the
 * app under the user's Run key; elsewhere it is a desktop entry file in the autostart folder.
 * execArgument and entryString escape the program path for the Exec line, and desktopEntry or
 * runCommand build the stored text. startsHidden finds the hidden option in that text again. read
 * and write choose the platform branch at compile time. write removes the entry when disabled and
 * otherwise replaces it whole, so a failed write leaves the earlier entry as it was.
 */
#include "services/app/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSettings>

#include <cstring>

#include "platform/platform.h"
#include "settings.h"

namespace quillan::autostart {

namespace {

// A desktop entry's string values keep backslashes only as escapes.
std::string entryString(const std::string& value) {
  // Only backslashes change, each doubled: "a\b" becomes "a\\b"; every other byte is copied as is.
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

#ifdef _WIN32
const QString kRunKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
#endif

}  // namespace

// Escaping happens in two layers: Exec quoting first, then the string escapes. For example, "a\b"
// becomes a, two backslashes, b inside quotes (a backslash is reserved); entryString then doubles
// both, so the entry holds a, four backslashes, b.
std::string execArgument(const std::string& arg) {
  static const char* reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument must still appear as a word, so it becomes "" rather than disappearing.
  bool needsQuotes = arg.empty();
  for (char c : arg) {
    if (std::strchr(reserved, c)) needsQuotes = true;
    // Inside quotes these four take a backslash; a literal percent is doubled (field codes).
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    // "50%" becomes "50%%" and stays unquoted, since a percent sign is not reserved.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  if (needsQuotes) quoted = "\"" + quoted + "\"";
  return entryString(quoted);
}

std::string desktopEntry(const std::string& program, const std::string& appName, bool hidden) {
  std::string exec = execArgument(program);
  // The option goes after the quoted program as a separate word; startsHidden looks for it there.
  if (hidden) exec += std::string(" ") + kHiddenOption;
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + entryString(appName) + "\n";
  out += "Icon=" + std::string(kAppId) + "\n";
  // A removed program is not started (and the entry does not complain) when it is gone.
  out += "TryExec=" + entryString(program) + "\n";
  out += "Exec=" + exec + "\n";
  out += "Terminal=false\n";
  out += "NoDisplay=true\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

// Example: C:\Program Files\Q\q.exe with hidden gives "C:\Program Files\Q\q.exe" --hidden, with
// the path in quotes.
std::string runCommand(const std::string& program, bool hidden) {
  // Windows paths cannot hold a double quote, so quoting the whole path is enough.
  std::string command = "\"" + program + "\"";
  if (hidden) command += std::string(" ") + kHiddenOption;
  return command;
}

// A match must be a whole word: "--hiddenx" or "x--hidden" does not count. The option needs a
// space or tab before it, and after it the end of the text, a line break, a space or a CR (left
// when a CRLF file is split on '\n').
bool startsHidden(const std::string& entryOrCommand) {
  // The option is the last word of the command, and the command the last key of the entry we write.
  for (std::size_t at = entryOrCommand.find(kHiddenOption); at != std::string::npos;
       at = entryOrCommand.find(kHiddenOption, at + 1)) {
    const std::size_t end = at + std::strlen(kHiddenOption);
    const bool before = at > 0 && (entryOrCommand[at - 1] == ' ' || entryOrCommand[at - 1] == '\t');
    const bool after = end == entryOrCommand.size() || entryOrCommand[end] == '\n' || entryOrCommand[end] == ' ' ||
                       entryOrCommand[end] == '\r';
    if (before && after) return true;
  }
  return false;
}

// On Windows there is no file path because the Run key is used instead.
std::string entryPath() {
#ifdef _WIN32
  return {};
#else
  const std::string config = platform::roamingAppDataDir();
  if (config.empty()) return {};
  return config + "/autostart/" + kAppId + ".desktop";
#endif
}

// Both flags stay false when nothing is stored or the entry cannot be found or opened.
State read() {
  State state;
#ifdef _WIN32
  QSettings run(kRunKey, QSettings::NativeFormat);
  const QString name = QString::fromUtf8(settings::kAppName);
  if (run.contains(name)) {
    state.enabled = true;
    state.hidden = startsHidden(run.value(name).toString().toStdString());
  }
#else
  const std::string path = entryPath();
  if (path.empty()) return state;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return state;
  // An entry of this size is a few hundred bytes; anything far bigger is not ours to parse.
  const QByteArray text = file.read(64 * 1024);
  // An existing file counts as enabled unless some line turns it off. Lines can only clear the
  // flag, so their order does not matter for it.
  state.enabled = true;
  for (const QByteArray& line : text.split('\n')) {
    if (line.startsWith("Hidden=true") || line.startsWith("X-GNOME-Autostart-enabled=false")) state.enabled = false;
    // Only the Exec line is searched for the option. If the file has several Exec lines, the last
    // one decides.
    if (line.startsWith("Exec=")) state.hidden = startsHidden(line.toStdString());
  }
#endif
  return state;
}

bool write(const State& state, std::string* error) {
  // This is the path of the running executable, so moving the program and enabling again points
  // the entry at the new place.
  const std::string program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString();
#ifdef _WIN32
  QSettings run(kRunKey, QSettings::NativeFormat);
  const QString name = QString::fromUtf8(settings::kAppName);
  if (state.enabled) {
    run.setValue(name, QString::fromStdString(runCommand(program, state.hidden)));
  } else {
    run.remove(name);
  }
  // sync flushes the change so that status reports whether the registry write really happened.
  run.sync();
  if (run.status() != QSettings::NoError) {
    if (error) *error = "the Run key could not be written";
    return false;
  }
  return true;
#else
  const std::string path = entryPath();
  if (path.empty()) {
    if (error) *error = "no home folder to keep the autostart entry in";
    return false;
  }
  // Turning off an entry that is not there counts as success.
  if (!state.enabled) {
    QFile file(QString::fromStdString(path));
    if (file.exists() && !file.remove()) {
      if (error) *error = "remove " + path + ": " + file.errorString().toStdString();
      return false;
    }
    return true;
  }
  // A line break in the path would end the Exec line and start a key of its own.
  if (program.empty() || program.find('\n') != std::string::npos || program.find('\r') != std::string::npos) {
    if (error) *error = "the program's path cannot be written into a desktop entry";
    return false;
  }
  // This is the autostart folder itself; it may not exist yet on a fresh profile.
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!platform::makeDirs(folder, 0755, error)) return false;
  // QSaveFile writes to a temporary file and renames it only on commit. Any failure before that
  // leaves the old entry in place, as the header promises.
  QSaveFile file(QString::fromStdString(path));
  const std::string text = desktopEntry(program, settings::kAppName, state.hidden);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
      !file.commit()) {
    if (error) *error = "write " + path + ": " + file.errorString().toStdString();
    return false;
  }
  return true;
#endif
}

}  // namespace quillan::autostart
