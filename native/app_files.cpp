/*
 * Helpers for local files and paths: reading a whole file, listing one folder's PDF or image
 * files, saving without overwriting, keeping a per-user installation id, checking an address
 * before it is opened in a browser, and making paths absolute. Paths travel as UTF-8 strings and
 * become std::filesystem paths only through toFsPath and fromFsPath, so non-ASCII names keep their
 * bytes on every platform. Failures are thrown as NativeError with texts such as "open PATH:
 * reason". New files go through platform::writeFileExclusive, so a save never lands on an existing
 * name.
 */
#include "app_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "app_util.h"
#include "lookup_sets.h"
#include "platform/platform.h"

namespace quillan::files {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// std::filesystem reads narrow strings in the system code page on Windows; paths here are UTF-8.
fs::path toFsPath(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string fromFsPath(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Reads a whole file. Returns false with `missing` set when there is no such file.
bool readWhole(const std::string& path, std::string& out, bool* missing) {
  std::error_code ec;
  fs::path p = toFsPath(path);
  fs::file_status st = fs::status(p, ec);
  if (missing) *missing = false;
  // One status lookup tells a missing file apart from other failures. A missing file returns false
  // only when the caller passed `missing`; with nullptr it throws "open PATH: ..." with the ENOENT
  // text instead.
  if (ec || !fs::exists(st)) {
    if (missing && (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st)))) {
      *missing = true;
      return false;
    }
    throw NativeError("open " + path + ": " + (ec ? ec.message() : errnoText(ENOENT)));
  }
  if (fs::is_directory(st)) throw NativeError("read " + path + ": " + errnoText(EISDIR));
  // errno is cleared so that a stream failure which sets no errno is reported as EACCES (or EIO
  // below), not with a value left over from earlier calls.
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw NativeError("open " + path + ": " + errnoText(errno ? errno : EACCES));
  out.clear();
  char buf[1 << 16];
  // The last short read sets failbit but gcount still holds its bytes, so they are appended before
  // the loop stops; only badbit counts as a read error.
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw NativeError("read " + path + ": " + errnoText(errno ? errno : EIO));
  return true;
}

}  // namespace

// Scans back to the last dot of the final component and returns it with the dot: "a/b.tar.gz"
// gives ".gz", "dir.d/file" gives "" because a separator comes first. Both separators count on
// every platform.
std::string_view pathExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '.') return path.substr(i - 1);
    if (isSeparator(c)) break;
  }
  return {};
}

bool isSupportedImagePath(std::string_view path) {
  std::string_view ext = pathExtension(path);
  if (ext.empty()) return false;
  // Lower-cased first, so ".PNG" and ".png" are looked up alike.
  return supportedImageExtensions().count(asciiLower(ext)) > 0;
}

std::vector<std::string> keepSupportedImages(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (isSupportedImagePath(p)) out.push_back(p);
  }
  return out;
}

// Adds a separator only when the folder does not already end in either one; an empty folder yields
// the name alone.
std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (isSeparator(folder.back())) return folder + name;
  return folder + kSeparator + name;
}

std::vector<std::string> scanFolder(const std::string& folder, FolderScan kind) {
  std::error_code ec;
  fs::directory_iterator it(toFsPath(folder), ec);
  if (ec) throw NativeError("open " + folder + ": " + ec.message());
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  // An iteration error ends the loop and is thrown after it. An entry whose type cannot be read
  // counts as not a folder, because typeError is ignored.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    bool isDir = it->is_directory(typeError);
    entries.emplace_back(fromFsPath(it->path().filename()), isDir);
  }
  if (ec) throw NativeError("readdir " + folder + ": " + ec.message());
  // Pairs compare by name first, so results come in byte order of names, whatever order the file
  // system lists them in.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> paths;
  for (const auto& [name, isDir] : entries) {
    if (isDir) continue;
    bool keep = kind == FolderScan::Pdf ? asciiLower(pathExtension(name)) == ".pdf" : isSupportedImagePath(name);
    if (keep) paths.push_back(joinPath(folder, name));
  }
  return paths;
}

std::string readLocalFile(const std::string& path) {
  std::string out;
  bool missing = false;
  if (!readWhole(path, out, &missing)) throw NativeError("open " + path + ": " + errnoText(ENOENT));
  return out;
}

// Tries the path itself, then "stem (2).ext", "stem (3).ext" and so on, skipping any name that
// already exists: with "scan.pdf" taken, the result is "scan (2).pdf".
std::string saveFileUnique(const std::string& path, std::string_view data) {
  std::string ext(pathExtension(path));
  std::string stem = path.substr(0, path.size() - ext.size());
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = n == 1 ? path : stem + " (" + std::to_string(n) + ")" + ext;
    platform::ExclusiveWrite w = platform::writeFileExclusive(candidate, data.data(), data.size(), 0644);
    switch (w.result) {
      case platform::CreateResult::Created:
        return candidate;
      case platform::CreateResult::Exists:
        continue;
      case platform::CreateResult::Failed:
        // Not created means the name could not be made at all; created but failed means the write
        // broke off, and the message also carries any failure to remove the partial file.
        if (!w.created) throw NativeError("failed to create " + quoteText(candidate) + ": " + w.error);
        std::string cause = w.error;
        if (!w.removeError.empty()) cause += "\nfailed to remove incomplete file: " + w.removeError;
        throw NativeError("failed to write " + quoteText(candidate) + ": " + cause);
    }
  }
}

std::string installationId(const std::string& appDataDir) {
  // Overlapping first calls must agree on one id, so the whole read-or-create step is serialised.
  // Another process cannot race here as only one copy runs per user; the publish below is
  // atomic all the same, so a reader never sees a half-written file.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);

  if (appDataDir.empty()) throw NativeError("could not determine the user's application-data folder");
  std::string dir = joinPath(appDataDir, "quillan");
  std::string error;
  if (!platform::makeDirs(dir, 0700, &error)) throw NativeError(error);
  std::string path = joinPath(dir, "installation-id");

  // Up to three rounds: return a valid stored id, else write a new one under a random temporary
  // name and move it into place. The move replaces only when a file was found, that is an unusable
  // id; with no file, Exists means another writer got there first, so the next round reads its id.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string stored;
    bool missing = false;
    bool found = readWhole(path, stored, &missing);
    if (found) {
      // Whitespace around the stored id, such as a trailing newline, is ignored.
      std::string id = trimSpace(stored);
      if (isUuidText(id)) return id;
    }
    std::string id = newUuidV4();
    std::string tmp = path + ".tmp-" + randomHex(8);
    platform::ExclusiveWrite w = platform::writeFileExclusive(tmp, id.data(), id.size(), 0600);
    if (w.result != platform::CreateResult::Created) {
      throw NativeError("write " + path + ": " + (w.error.empty() ? errnoText(EEXIST) : w.error));
    }
    platform::CreateResult moved = platform::moveFile(tmp, path, /*replace=*/found, &error);
    if (moved == platform::CreateResult::Created) return id;
    std::error_code ignored;
    fs::remove(toFsPath(tmp), ignored);
    if (moved == platform::CreateResult::Failed) throw NativeError("write " + path + ": " + error);
    // Exists: someone else stored an id first; read theirs.
  }
  throw NativeError("write " + path + ": the file keeps changing");
}

// Control characters anywhere refuse the address. The scheme must start with a letter and go on
// with letters, digits, "+", "-" or "."; mailto needs nothing more, while http and https need "//"
// and a host.
void checkBrowserUrl(std::string_view url) {
  auto refuse = [&]() {
    throw NativeError("refusing to open " + quoteText(url) + ": only http, https and mailto addresses can be opened");
  };
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refuse();
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) refuse();
  std::string scheme = asciiLower(url.substr(0, colon));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) refuse();
  }
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return;
  if (scheme != "http" && scheme != "https") refuse();
  // A web address needs a host.
  if (rest.substr(0, 2) != "//") refuse();
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : rest.find_first_of("/?#", 2) - 2);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority.front() == ':') refuse();
}

// Resolved against the current working directory; the path need not exist.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(toFsPath(path), ec);
  if (ec) throw NativeError("failed to make " + quoteText(path) + " absolute: " + ec.message());
  return fromFsPath(abs);
}

}  // namespace quillan::files
