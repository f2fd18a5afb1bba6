#include "services/app/file_access.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/platform.h"
#include "services/app/local_files.h"
#include "shell/method_registry.h"

namespace quillan::files {

namespace {

bool isReservedWindowsName(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

// Components of `rest` separated by `sep`: each must be a real name.
bool plainComponents(std::string_view rest, char sep, PathStyle style) {
  if (rest.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find(sep, start);
    std::string_view c = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (style == PathStyle::Windows) {
      if (c.find(':') != std::string_view::npos) return false;
      if (c.back() == '.' || c.back() == ' ') return false;
      if (isReservedWindowsName(c)) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string foldAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string deniedText(const std::string& path, const GrantKey& key, const std::string& why) {
  if (key.network) return "access denied: " + quoteText(path) + " is a network path that " + why;
  return "access denied: " + quoteText(path) + " " + why;
}

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const std::set<std::string>& outputExtensions() {
  static const std::set<std::string> exts{".txt", ".md", ".docx", ".csv", ".xlsx"};
  return exts;
}

std::optional<GrantKey> grantKey(const std::string& path, PathStyle style) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  GrantKey key;
  if (style == PathStyle::Posix) {
    if (path[0] != '/') return std::nullopt;
    // Exactly two leading slashes may name another machine.
    std::size_t root = 1;
    if (path.size() > 2 && path[1] == '/' && path[2] != '/') {
      key.network = true;
      root = 2;
    }
    if (!plainComponents(std::string_view(path).substr(root), '/', style)) return std::nullopt;
    key.file = path;
    key.folder = path.substr(0, path.rfind('/') + 1);
    return key;
  }

  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  std::size_t root = 0;
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // "\\?\" and "\\.\" reach devices and skip the system's path rules.
    if (p.size() < 3 || p[2] == '?' || p[2] == '.') return std::nullopt;
    std::size_t serverEnd = p.find('\\', 2);
    if (serverEnd == std::string::npos || serverEnd == 2) return std::nullopt;
    std::size_t shareEnd = p.find('\\', serverEnd + 1);
    if (shareEnd == std::string::npos || shareEnd == serverEnd + 1) return std::nullopt;
    std::string_view server(p.data() + 2, serverEnd - 2);
    std::string_view share(p.data() + serverEnd + 1, shareEnd - serverEnd - 1);
    if (!plainComponents(server, '\\', style) || !plainComponents(share, '\\', style)) return std::nullopt;
    key.network = true;
    root = shareEnd + 1;
  } else if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
             p[2] == '\\') {
    root = 3;
  } else {
    return std::nullopt;
  }
  if (!plainComponents(std::string_view(p).substr(root), '\\', style)) return std::nullopt;
  key.file = foldAscii(p);
  key.folder = key.file.substr(0, key.file.rfind('\\') + 1);
  return key;
}

GrantKey FileAccess::keyOrThrow(const std::string& path) const {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) throw NativeError("access denied: " + quoteText(path) + " is not a plain absolute path");
  return *key;
}

void FileAccess::addLocked(const GrantKey& key) {
  files_.insert(key.file);
  folders_.insert(key.folder);
}

void FileAccess::grant(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const std::string& p : paths) {
    if (std::optional<GrantKey> key = grantKey(p, style_)) addLocked(*key);
  }
}

void FileAccess::grantWritten(const std::string& path) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  written_.insert(key->file);
}

void FileAccess::keep(const std::string& path) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  if (!files_.count(key->file)) return;
  const long long now = nowMs();
  auto same = [&](const Kept& k) {
    std::optional<GrantKey> other = grantKey(k.path, style_);
    return other && other->file == key->file;
  };
  // The file is rewritten only when the order changes or the entry has aged, not for every
  // page count read in a row.
  if (!kept_.empty() && same(kept_.front()) && now - kept_.front().at < 60'000) return;
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(), same), kept_.end());
  kept_.insert(kept_.begin(), Kept{path, now});
  if (kept_.size() > kMaxKeptGrants) kept_.resize(kMaxKeptGrants);
  writeGrantFileLocked();
}

void FileAccess::useGrantFile(const std::string& file) {
  std::string text;
  bool missing = false;
  std::vector<std::pair<std::string, long long>> loaded;
  if (!file.empty()) {
    try {
      if (readWholeFile(file, text, &missing)) loaded = parseGrantFile(text);
    } catch (const std::exception&) {
      // An unreadable grant file only costs the restored files their grants.
    }
  }
  std::lock_guard lock(mutex_);
  grantFile_ = file;
  kept_.clear();
  for (auto& [path, at] : loaded) {
    std::optional<GrantKey> key = grantKey(path, style_);
    if (!key) continue;
    addLocked(*key);
    kept_.push_back(Kept{path, at});
    if (kept_.size() == kMaxKeptGrants) break;
  }
}

void FileAccess::writeGrantFileLocked() const {
  if (grantFile_.empty()) return;
  std::vector<std::pair<std::string, long long>> list;
  list.reserve(kept_.size());
  for (const Kept& k : kept_) list.emplace_back(k.path, k.at);
  std::string text = grantFileText(list);
  std::size_t slash = grantFile_.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? std::string() : grantFile_.substr(0, slash);
  if (!folder.empty()) platform::makeDirs(folder, 0700);
  // Written beside and renamed over the old one, so a crash leaves the old list or the new one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string temp = grantFile_ + "." + std::to_string(nowMs()) + "-" + std::to_string(attempt) + ".tmp";
    platform::ExclusiveWrite w = platform::writeFileExclusive(temp, text.data(), text.size(), 0600, /*flush=*/true);
    if (w.result == platform::CreateResult::Exists) continue;
    if (w.result != platform::CreateResult::Created) return;
    if (platform::moveFile(temp, grantFile_, /*replace=*/true) != platform::CreateResult::Created) {
      removeFile(temp);
    }
    return;
  }
}

void FileAccess::checkRead(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  std::lock_guard lock(mutex_);
  if (files_.count(key.file)) return;
  throw NativeError(deniedText(path, key, "was not chosen in this session"));
}

void FileAccess::checkSave(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  if (!outputExtensions().count(asciiLower(pathExtension(path)))) {
    throw NativeError("access denied: " + quoteText(path) +
                      " is not an output file (.txt, .md, .docx, .csv or .xlsx)");
  }
  std::lock_guard lock(mutex_);
  if (folders_.count(key.folder)) return;
  throw NativeError(deniedText(path, key, "is not in the folder of a file chosen in this session"));
}

void FileAccess::checkReveal(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  std::lock_guard lock(mutex_);
  if (files_.count(key.file) || written_.count(key.file)) return;
  throw NativeError(deniedText(path, key, "was neither chosen nor written in this session"));
}

std::string grantFileText(const std::vector<std::pair<std::string, long long>>& kept) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [path, at] : kept) files.push_back({{"path", path}, {"openedAt", at}});
  nlohmann::json doc{{"version", 1}, {"files", files}};
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<std::pair<std::string, long long>> parseGrantFile(const std::string& text) {
  std::vector<std::pair<std::string, long long>> out;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<long long>() != 1) return out;
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_array()) return out;
  for (const auto& f : *files) {
    if (!f.is_object()) continue;
    auto path = f.find("path");
    auto at = f.find("openedAt");
    if (path == f.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    long long when = at != f.end() && at->is_number_integer() ? at->get<long long>() : 0;
    out.emplace_back(path->get<std::string>(), when);
    if (out.size() == kMaxKeptGrants) break;
  }
  return out;
}

}  // namespace quillan::files
