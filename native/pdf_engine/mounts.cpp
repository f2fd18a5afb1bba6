/*
 * Maps the engine's paths onto host files. Engine paths are first folded lexically, then matched
 * against memory files, which shadow any mount at the same place, and then against the mount with
 * the longest prefix. The rest of the path is resolved on the host and must still lie inside that
 * mount's real root and outside every denied folder. Mount roots and denied folders are resolved
 * once, when the table is built, so resolve() only has to resolve the part below the root.
 * isVirtualFolder covers the folders that exist only because a mount or memory file lies somewhere
 * below them.
 */
#include "mounts.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace quillan::pdf {

namespace {

// An empty result means the path could not be resolved, for instance because it does not exist.
// Callers read that as a missing mount root, or drop the denied folder.
std::string canonicalOrEmpty(const std::string& hostPath) {
  std::error_code ec;
  fs::path p = fs::canonical(pathFromUtf8(hostPath), ec);
  return ec ? std::string() : pathToUtf8(p);
}

// The errno a failed canonical() stands for; std::filesystem reports the OS error.
int errnoOf(const std::error_code& ec) {
  // On POSIX a system_category value already is an errno value. On Windows it is a Win32 code, so
  // it goes through its portable condition, and a code with no errno equivalent becomes ENOENT.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
#ifdef _WIN32
    const std::error_condition cond = ec.default_error_condition();
    if (cond.category() == std::generic_category()) return cond.value();
    return ENOENT;
#else
    return ec.value();
#endif
  }
  return ENOENT;
}

}  // namespace

// Going through u8string makes the bytes read as UTF-8 on every platform, not in a local code
// page.
fs::path pathFromUtf8(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string pathToUtf8(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The comparison is by path element, not by text, so "/a/bc" is not within "/a/b". An empty folder
// contains nothing.
bool isWithinFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const fs::path p = pathFromUtf8(path);
  const fs::path f = pathFromUtf8(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// entries_ follows mounts_ in the same order. A root that does not resolve is kept with an empty
// real root, so its prefix still claims its paths. Denied folders that do not resolve are dropped.
MountTable::MountTable(std::vector<Mount> mounts, std::vector<std::string> deniedHostPaths)
    : mounts_(std::move(mounts)) {
  for (const Mount& m : mounts_) {
    entries_.push_back(Entry{normalize(m.enginePath), canonicalOrEmpty(m.hostPath)});
  }
  for (const std::string& d : deniedHostPaths) {
    std::string real = canonicalOrEmpty(d);
    if (!real.empty()) denied_.push_back(std::move(real));
  }
}

// Example: "a//b/./../c" collects a and b, ".." drops b, then c is added, giving "/a/c"; "/.."
// gives "/".
std::string MountTable::normalize(std::string_view enginePath) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < enginePath.size()) {
    while (i < enginePath.size() && enginePath[i] == '/') ++i;
    std::size_t j = i;
    while (j < enginePath.size() && enginePath[j] != '/') ++j;
    if (j > i) {
      std::string_view part = enginePath.substr(i, j - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (part != ".") {
        parts.push_back(part);
      }
    }
    i = j;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

// Example: join("/doc", "x.pdf") gives "/doc/x.pdf", while join("/doc", "/x.pdf") ignores the
// base.
std::string MountTable::join(std::string_view baseFolder, std::string_view path) {
  if (!path.empty() && path.front() == '/') return normalize(path);
  std::string combined(baseFolder);
  combined += '/';
  combined += path;
  return normalize(combined);
}

namespace {

// Whether `path` is `prefix` or lies below it (both normalised engine paths).
bool underPrefix(const std::string& path, const std::string& prefix) {
  // The character after the prefix must be '/', so "/usr/share2" is not under "/usr/share". The
  // root prefix covers every path.
  return prefix == "/" || path == prefix ||
         (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

}  // namespace

// The registration is shared, so copies of the table keep it alive. A second file at the same path
// is appended, but resolve() returns the first one.
void MountTable::addMemoryFile(std::string_view enginePath, std::shared_ptr<const host::MemoryFile> file) {
  memory_.push_back(
      MemoryEntry{normalize(enginePath), std::make_shared<const host::MemoryFileRegistration>(std::move(file))});
}

// Any path inside a mount, including a mount's own root, is a real folder, so a mount at "/" makes
// this false everywhere.
bool MountTable::isVirtualFolder(std::string_view enginePath, std::vector<std::string>* entries) const {
  const std::string path = normalize(enginePath);
  for (const Entry& e : entries_) {
    if (underPrefix(path, e.enginePrefix)) return false;  // a real folder of that mount
  }
  for (const MemoryEntry& m : memory_) {
    if (underPrefix(path, m.enginePath)) return false;  // the file itself, or below a file
  }
  std::vector<const std::string*> below;
  for (const Entry& e : entries_) below.push_back(&e.enginePrefix);
  for (const MemoryEntry& m : memory_) below.push_back(&m.enginePath);
  bool found = false;
  // Example: for path "/usr" and prefix "/usr/share/fonts", start is 5 and end is 10, giving
  // "share". Names already in `entries` are not added again, and `entries` is appended to, not
  // cleared.
  for (const std::string* prefix : below) {
    if (*prefix == path || !underPrefix(*prefix, path)) continue;
    found = true;
    if (entries == nullptr) break;
    const std::size_t start = path == "/" ? 1 : path.size() + 1;
    const std::size_t end = prefix->find('/', start);
    std::string name = prefix->substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool seen = false;
    for (const std::string& n : *entries) seen = seen || n == name;
    if (!seen) entries->push_back(std::move(name));
  }
  return found;
}

MountTable::Resolved MountTable::resolve(std::string_view enginePath, bool followLastLink) const {
  const std::string path = normalize(enginePath);

  for (const MemoryEntry& m : memory_) {
    // A path below a memory file is ENOTDIR, because the file cannot be a folder.
    if (path == m.enginePath) return {m.registration->path(), 0};
    if (underPrefix(path, m.enginePath)) return {std::string(), ENOTDIR};
  }

  // The longest mount prefix wins, so a mount inside another (fonts under the root) takes over.
  const Entry* best = nullptr;
  for (const Entry& e : entries_) {
    if (underPrefix(path, e.enginePrefix) && (best == nullptr || e.enginePrefix.size() > best->enginePrefix.size())) best = &e;
  }
  // A mount whose root did not resolve still wins the match, so its paths fail with ENOENT instead
  // of falling through to a shorter mount.
  if (best == nullptr || best->realHostRoot.empty()) return {std::string(), ENOENT};

  // Example: for mount "/usr/share/fonts" and path "/usr/share/fonts/a/b.ttf", rest is "a/b.ttf".
  // The normalised path holds no ".." that could climb out.
  std::string rest = best->enginePrefix == "/" ? path.substr(1) : path.substr(best->enginePrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);

  fs::path host = pathFromUtf8(best->realHostRoot);
  fs::path relative;
  // Each component is converted from UTF-8 on its own and joined with the platform's separator.
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) relative /= pathFromUtf8(std::string_view(rest).substr(i, j - i));
    i = j + 1;
  }

  std::error_code ec;
  fs::path real;
  if (relative.empty()) {
    real = host;
  } else if (followLastLink) {
    real = fs::canonical(host / relative, ec);
  } else {
    // Only the parent is resolved, so a link in the last place is returned as the link itself; the
    // parent must exist.
    fs::path parent = fs::canonical((host / relative).parent_path(), ec);
    if (!ec) real = parent / relative.filename();
  }
  if (ec) return {std::string(), errnoOf(ec)};

  const std::string realString = pathToUtf8(real);
  // Links can lead out of the mount. Checking the canonical result turns that into ENOENT, as for
  // a path outside every mount, and the denied folders are checked only after that.
  if (!isWithinFolder(realString, best->realHostRoot)) return {std::string(), ENOENT};
  for (const std::string& d : denied_) {
    if (isWithinFolder(realString, d)) return {std::string(), EACCES};
  }
  return {realString, 0};
}

}  // namespace quillan::pdf
