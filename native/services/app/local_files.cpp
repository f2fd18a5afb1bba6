#include "services/app/local_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/fs_path.h"
#include "common/text.h"
#include "platform/platform.h"

namespace quillan::files {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool readWholeFile(const std::string& path, std::string& out, bool* missing) {
  std::error_code ec;
  fs::path p = toFsPath(path);
  fs::file_status st = fs::status(p, ec);
  if (missing) *missing = false;
  if (ec || !fs::exists(st)) {
    if (missing && (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st)))) {
      *missing = true;
      return false;
    }
    throw NativeError("open " + path + ": " + (ec ? ec.message() : errnoText(ENOENT)));
  }
  if (fs::is_directory(st)) throw NativeError("read " + path + ": " + errnoText(EISDIR));
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw NativeError("open " + path + ": " + errnoText(errno ? errno : EACCES));
  out.clear();
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw NativeError("read " + path + ": " + errnoText(errno ? errno : EIO));
  return true;
}

const std::set<std::string>& supportedImageExtensions() {
  static const std::set<std::string> exts{".jpg", ".jpeg", ".png", ".webp", ".bmp", ".heic", ".heif"};
  return exts;
}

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
  return supportedImageExtensions().count(asciiLower(ext)) > 0;
}

bool isPdfPath(std::string_view path) { return asciiLower(pathExtension(path)) == ".pdf"; }

std::vector<std::string> keepSupportedImages(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (isSupportedImagePath(p)) out.push_back(p);
  }
  return out;
}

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
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    bool isDir = it->is_directory(typeError);
    entries.emplace_back(fromFsPath(it->path().filename()), isDir);
  }
  if (ec) throw NativeError("readdir " + folder + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> paths;
  for (const auto& [name, isDir] : entries) {
    if (isDir) continue;
    bool keep = kind == FolderScan::Pdf ? isPdfPath(name) : isSupportedImagePath(name);
    if (keep) paths.push_back(joinPath(folder, name));
  }
  return paths;
}

std::string readLocalFile(const std::string& path) {
  std::string out;
  bool missing = false;
  if (!readWholeFile(path, out, &missing)) throw NativeError("open " + path + ": " + errnoText(ENOENT));
  return out;
}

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
        if (!w.created) throw NativeError("failed to create " + quoteText(candidate) + ": " + w.error);
        std::string cause = w.error;
        if (!w.removeError.empty()) cause += "\nfailed to remove incomplete file: " + w.removeError;
        throw NativeError("failed to write " + quoteText(candidate) + ": " + cause);
    }
  }
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(toFsPath(path), ec);
  if (ec) throw NativeError("failed to make " + quoteText(path) + " absolute: " + ec.message());
  return fromFsPath(abs);
}

}  // namespace quillan::files
