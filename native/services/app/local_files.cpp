/*
 * Reads, lists and saves the local files the program handles. Reading goes through openForReading,
 * which refuses links, folders and other non-regular files, and then readOpenFile, which enforces
 * a size cap even if the file grows while it is read. readWholeFile is a simpler whole-file read
 * that can report absence instead of throwing. Saving goes through FolderSave: the data is written
 * and flushed to an exclusively created hidden temporary file in the destination folder, then
 * published under the wanted name or the first free numbered form, never over an existing file,
 * and the folder is flushed. findSavedCopy and removeSaveLeftover let a caller whose save stopped
 * part way later find the copy that got its name, or delete the temporary file it left.
 */
#include "services/app/local_files.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/fs_path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/platform.h"

namespace quillan::files {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The separator joinPath adds between a folder and a name; when paths are split, either "/" or
// "\\" counts as a separator on every platform.
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last component of a path (after the last "/" or "\\").
std::string_view fileNameOf(std::string_view path) {
  // Walks back from the end: "a/b/c.txt" gives "c.txt", a path ending in a separator gives an
  // empty name, and a path with no separator is returned whole.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) return path.substr(i);
  }
  return path;
}

// A save's temporary file: hidden, short (a long wanted name cannot make it too long) and
// recognisable, so what an interrupted save left can be told from anything else.
constexpr std::string_view kTempPrefix = ".quillan-";
constexpr std::string_view kTempSuffix = ".tmp";
// Eight random bytes make 16 hex digits, so every temporary name is ".quillan-", then 16 digits,
// then ".tmp", 29 characters in all; removeSaveLeftover checks for exactly this shape.
constexpr std::size_t kTempRandomBytes = 8;

std::string randomHex(std::size_t bytes) {
  unsigned char buf[16] = {};
  // At most 16 bytes are produced, so a larger request is cut to 32 hex digits.
  if (bytes > sizeof buf) bytes = sizeof buf;
  if (!platform::randomBytes(buf, bytes)) {
    // Only the name's uniqueness depends on it, and exclusive creation already guarantees that.
    static std::atomic<unsigned> counter{0};
    unsigned c = ++counter;
    // Without random bytes the counter fills at most the first four positions, and the rest stay
    // zero.
    std::memcpy(buf, &c, std::min(bytes, sizeof c));
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Each byte gives two lower-case digits, high nibble first: 0x3a becomes "3a".
    out += digits[buf[i] >> 4];
    out += digits[buf[i] & 15];
  }
  return out;
}

}  // namespace

bool readWholeFile(const std::string& path, std::string& out, bool* missing) {
  std::error_code ec;
  fs::path p = toFsPath(path);
  // fs::status follows links, so a link to a file is read through the link.
  fs::file_status st = fs::status(p, ec);
  if (missing) *missing = false;
  if (ec || !fs::exists(st)) {
    // Absence is reported through `missing` only when the caller passes it; without it, or for any
    // other status error, the call throws.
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
  // out is cleared only after the file has opened, so a throw before this point leaves the
  // caller's string untouched.
  out.clear();
  char buf[1 << 16];
  // The loop ends once a read comes up short, because end of file sets failbit as well as eofbit;
  // only bad() marks a real read error.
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
  // Stops at the first separator, so a dot in a folder name never counts: "dir.d/file" has no
  // extension, "a.tar.gz" gives ".gz", and a name that is only ".pdf" gives ".pdf" whole.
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
  // Compared lower-cased, so "Photo.JPG" matches ".jpg".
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
  // An empty folder gives the name alone, and a folder that already ends in either separator is
  // not given a second one.
  if (folder.empty()) return name;
  if (isSeparator(folder.back())) return folder + name;
  return folder + kSeparator + name;
}

std::vector<std::string> scanFolder(const std::string& folder, FolderScan kind) {
  std::vector<platform::FolderEntry> entries;
  std::string error;
  // A folder that cannot be listed throws here; classifyDropped catches that, but other callers
  // get the error.
  if (!platform::listFolder(folder, entries, &error)) throw NativeError("open " + folder + ": " + error);
  std::vector<std::string> names;
  for (const platform::FolderEntry& e : entries) {
    // Only plain files: a link could lead anywhere, a pipe or device named like a PDF never ends.
    if (e.kind != platform::FileKind::Regular) continue;
    if (kind == FolderScan::Pdf ? isPdfPath(e.name) : isSupportedImagePath(e.name)) names.push_back(e.name);
  }
  // Names are sorted bytewise before the folder is prefixed, so the result order does not depend
  // on the order in which the system lists entries.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(joinPath(folder, name));
  return paths;
}

DroppedFiles classifyDropped(const std::vector<std::string>& paths) {
  DroppedFiles out;
  // One set spans both lists and compares exact path text, so a path met twice, whether dropped
  // twice or reached again through its folder with the same spelling, is listed once.
  std::set<std::string> seen;
  auto add = [&seen](std::vector<std::string>& list, const std::string& p) {
    if (seen.insert(p).second) list.push_back(p);
  };
  for (const std::string& path : paths) {
    platform::FileStatus st;
    // A path that cannot be examined without following links is skipped, and so is anything that
    // is then neither a folder nor a regular file.
    if (!platform::statNoFollow(path, st)) continue;
    if (st.kind == platform::FileKind::Directory) {
      try {
        for (const std::string& p : scanFolder(path, FolderScan::Pdf)) add(out.pdf, p);
        for (const std::string& p : scanFolder(path, FolderScan::Image)) add(out.images, p);
      } catch (const NativeError&) {
        // A folder that cannot be listed brings nothing; the rest of the drop still counts.
      }
    } else if (st.kind == platform::FileKind::Regular) {
      if (isPdfPath(path)) add(out.pdf, path);
      else if (isSupportedImagePath(path)) add(out.images, path);
    }
  }
  return out;
}

platform::ReadOnlyFile openForReading(const std::string& path) {
  platform::OpenedFile opened = platform::openRegularNoFollow(path);
  switch (opened.failure) {
    case platform::OpenFailure::None:
      return std::move(opened.file);
    case platform::OpenFailure::Directory:
      throw NativeError("read " + path + ": " + errnoText(EISDIR));
    case platform::OpenFailure::Link:
      throw NativeError("refusing to read " + quoteText(path) + ": it is a link, and links are not followed");
    case platform::OpenFailure::NotRegular:
      // A pipe or device named like an image would never end; only plain files are read.
      throw NativeError("refusing to read " + quoteText(path) + ": not a regular file");
    case platform::OpenFailure::Missing:
    // Both cases share the generic message, which carries the platform's error text.
    case platform::OpenFailure::Other:
      break;
  }
  throw NativeError("open " + path + ": " + opened.error);
}

std::string readOpenFile(platform::ReadOnlyFile& file, const std::string& path, std::uintmax_t maxBytes) {
  auto tooLarge = [&] {
    return NativeError("refusing to read " + quoteText(path) + ": the file is larger than " +
                       std::to_string(maxBytes >> 20) + " MiB");
  };
  // The size known at open rejects an oversized file before any byte is read.
  if (file.status().size > maxBytes) throw tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(file.status().size));
  char buf[1 << 16];
  for (;;) {
    std::string error;
    const long long n = file.read(buf, sizeof buf, &error);
    // A negative count is a read error and zero is end of file.
    if (n < 0) throw NativeError("read " + path + ": " + error);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since its size was read.
    if (out.size() > maxBytes) throw tooLarge();
  }
  return out;
}

std::string readLocalFile(const std::string& path) {
  platform::ReadOnlyFile file = openForReading(path);
  return readOpenFile(file, path);
}

namespace {

// Publishes the temporary file `from` under `to`, both names in the held folder.
using NamePublish = std::function<platform::MoveResult(const std::string& from, const std::string& to, std::string* error)>;

// One save into a held folder; `prefix` is the folder's text as the caller wrote it (up to and
// including its last separator), which the paths in results and messages start with.
struct FolderSave {
  // Held by reference: the FolderHandle must outlive the save, and so must the lambda that
  // moveInFolder returns.
  const platform::FolderHandle& dir;
  std::string prefix;
  std::string name;
  std::string_view data;
  unsigned mode;

  // prefix is empty when the caller's path had no folder part, so results are then bare names.
  std::string pathOf(const std::string& entry) const { return prefix + entry; }

  std::string candidateName(const std::string& stem, const std::string& ext, unsigned long long n) const {
    // n == 1 is the wanted name itself; after it, "report.txt" gives "report (2).txt", "report
    // (3).txt" and so on.
    return n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext;
  }

  // The output's name is on the disk once its folder is: a crash after this keeps the file.
  void syncPublished(const std::string& candidate) const {
    std::string error;
    if (platform::syncFolder(dir, &error)) return;
    std::string cause = "could not force the folder to the disk: " + error;
    // When the folder cannot be flushed, the just-published name is removed again before the error
    // is thrown, and any failure to remove it is added to the message.
    std::string removeError = platform::removeFileAt(dir, candidate);
    if (!removeError.empty()) cause += "\nfailed to remove incomplete file: " + removeError;
    throw NativeError("failed to write " + quoteText(pathOf(candidate)) + ": " + cause);
  }

  // For file systems without a publishing step: the data goes straight into the exclusively
  // created name, which is removed again if anything fails.
  std::string writeInPlace(const std::string& stem, const std::string& ext, unsigned long long firstN) const {
    // Starts at the number that publishing had reached, so names already found taken are not tried
    // again.
    for (unsigned long long n = firstN;; ++n) {
      const std::string candidate = candidateName(stem, ext, n);
      platform::ExclusiveWrite w =
          platform::writeFileExclusiveAt(dir, candidate, data.data(), data.size(), mode, /*flush=*/true);
      if (w.result == platform::CreateResult::Exists) continue;
      if (w.result == platform::CreateResult::Created) {
        syncPublished(candidate);
        return pathOf(candidate);
      }
      // created false means nothing was made under the name; otherwise the file was made but its
      // write failed, and removeError says whether the partial file could be deleted.
      if (!w.created) throw NativeError("failed to create " + quoteText(pathOf(candidate)) + ": " + w.error);
      std::string cause = w.error;
      if (!w.removeError.empty()) cause += "\nfailed to remove incomplete file: " + w.removeError;
      throw NativeError("failed to write " + quoteText(pathOf(candidate)) + ": " + cause);
    }
  }

  std::string run(const NamePublish& publish, const TempWritten& tempWritten) const {
    const std::string wanted = pathOf(name);
    const std::string ext(pathExtension(name));
    // For "notes.tar.gz", ext is ".gz" and stem is "notes.tar"; a name without an extension has an
    // empty ext and is its own stem.
    const std::string stem = name.substr(0, name.size() - ext.size());

    // The data goes to a temporary file in the same folder first and reaches the disk before it
    // gets a real name, so a crash or power loss never leaves a truncated file that looks finished.
    std::string temp;
    for (;;) {
      temp = std::string(kTempPrefix) + randomHex(kTempRandomBytes) + std::string(kTempSuffix);
      platform::ExclusiveWrite w = platform::writeFileExclusiveAt(dir, temp, data.data(), data.size(), mode, /*flush=*/true);
      // A clash with an existing file only draws a new random name.
      if (w.result == platform::CreateResult::Exists) continue;
      if (w.result == platform::CreateResult::Created) break;
      if (!w.created) throw NativeError("failed to create " + quoteText(wanted) + ": " + w.error);
      std::string cause = w.error;
      if (!w.removeError.empty()) cause += "\nfailed to remove incomplete file: " + w.removeError;
      throw NativeError("failed to write " + quoteText(wanted) + ": " + cause);
    }
    if (tempWritten) {
      try {
        // The callback gets the wanted path and the temporary file's path before publishing, so a
        // caller can record them; if it throws, the temporary file is removed and the exception
        // passes on.
        tempWritten(wanted, pathOf(temp));
      } catch (...) {
        platform::removeFileAt(dir, temp);
        throw;
      }
    }

    // Publish under the first free name; an existing file is never replaced.
    for (unsigned long long n = 1;; ++n) {
      const std::string candidate = candidateName(stem, ext, n);
      std::string error;
      // A publish step never replaces a file: Exists moves on to the next number.
      switch (publish(temp, candidate, &error)) {
        case platform::MoveResult::Moved:
          syncPublished(candidate);
          return pathOf(candidate);
        case platform::MoveResult::Exists:
          continue;
        // The file system cannot publish by moving, so the temporary file is deleted and the data
        // is written straight under the name, resuming at the same n.
        case platform::MoveResult::Unsupported: {
          std::string removeError = platform::removeFileAt(dir, temp);
          if (!removeError.empty()) {
            throw NativeError("failed to create " + quoteText(pathOf(candidate)) +
                              ": failed to remove temporary file: " + removeError);
          }
          return writeInPlace(stem, ext, n);
        }
        // Any other publishing failure deletes the temporary file and stops without trying further
        // names.
        case platform::MoveResult::Failed: {
          std::string cause = error;
          std::string removeError = platform::removeFileAt(dir, temp);
          if (!removeError.empty()) cause += "\nfailed to remove incomplete file: " + removeError;
          throw NativeError("failed to create " + quoteText(pathOf(candidate)) + ": " + cause);
        }
      }
    }
  }
};

NamePublish moveInFolder(const platform::FolderHandle& dir) {
  // Both names are relative to the held folder.
  return [&dir](const std::string& from, const std::string& to, std::string* error) {
    return platform::moveFileAt(dir, from, to, error);
  };
}

// A beside-the-source save: the folder of `path` is opened as the path names it (a link to a
// folder among its levels is followed, as the user's own path to their files may hold one) and
// everything after happens relative to that one folder.
std::string saveBeside(const std::string& path, std::string_view data, unsigned mode, const PublishStep* publish,
                       const TempWritten& tempWritten) {
  const std::string name(fileNameOf(path));
  // For "/data/a.pdf" the name is "a.pdf" and the prefix "/data/"; a bare "a.pdf" has an empty
  // prefix, and the current folder is opened.
  const std::string prefix = path.substr(0, path.size() - name.size());
  platform::OpenedFolder opened = platform::openFolder(prefix.empty() ? std::string(".") : prefix, /*followLink=*/true);
  if (opened.failure != platform::FolderFailure::None) {
    throw NativeError("failed to create " + quoteText(path) + ": " + opened.error);
  }
  FolderSave save{opened.folder, prefix, name, data, mode};
  if (!publish) return save.run(moveInFolder(opened.folder), tempWritten);
  return save.run(
      [&](const std::string& from, const std::string& to, std::string* error) {
        // A caller's publish step receives full path text (prefix plus name) rather than names
        // relative to the held folder; the temporary file is still made in the held folder, and
        // the folder is flushed through its handle.
        return (*publish)(prefix + from, prefix + to, error);
      },
      tempWritten);
}

}  // namespace

OutputModes outputModesFor(unsigned sourcePermissions) {
  // Execute bits are dropped for files, and each class that may read the folder also gets search:
  // 0640 gives file 0640 and folder 0750, and 0755 gives file 0644 and folder 0755.
  const unsigned file = sourcePermissions & 0666u;
  unsigned folder = file;
  for (unsigned read = 0400u, search = 0100u; read != 0; read >>= 3, search >>= 3) {
    if (folder & read) folder |= search;
  }
  return OutputModes{file, folder};
}

std::string saveFileUnique(const std::string& path, std::string_view data) {
  return saveBeside(path, data, OutputModes{}.file, nullptr, {});
}

std::string saveFileUnique(const std::string& path, std::string_view data, const TempWritten& tempWritten,
                           unsigned mode) {
  return saveBeside(path, data, mode, nullptr, tempWritten);
}

std::string saveFileUniqueWith(const std::string& path, std::string_view data, const PublishStep& publish,
                               const TempWritten& tempWritten) {
  return saveBeside(path, data, OutputModes{}.file, &publish, tempWritten);
}

std::string saveFileUniqueAt(const platform::FolderHandle& folder, const std::string& name, std::string_view data,
                             unsigned mode, const TempWritten& tempWritten) {
  // Only a single name component is accepted, so the name cannot lead outside the held folder.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
    throw NativeError("refusing to save to " + quoteText(name) + ": not a plain file name");
  }
  // The prefix is the folder's path with a separator appended when it lacks one; it is used only
  // for the returned path and for messages.
  FolderSave save{folder, joinPath(folder.path(), std::string()), name, data, mode};
  return save.run(moveInFolder(folder), tempWritten);
}

namespace {

// Whether `name` is `wantedName` or one of the numbered names saveFileUnique gives it.
bool isNameOrNumbered(const std::string& name, const std::string& wantedName) {
  if (name == wantedName) return true;
  std::string ext(pathExtension(wantedName));
  std::string stem = wantedName.substr(0, wantedName.size() - ext.size());
  const std::string open = stem + " (";
  // With "a.txt" the stem is "a" and open is "a (", so "a (2).txt" passes both checks and its
  // digits are "2"; the length test rules out names too short to hold even one digit.
  if (name.size() <= open.size() + 1 + ext.size() || name.compare(0, open.size(), open) != 0) return false;
  if (name.compare(name.size() - ext.size() - 1, ext.size() + 1, ")" + ext) != 0) return false;
  std::string digits = name.substr(open.size(), name.size() - open.size() - ext.size() - 1);
  // Accepted numbers have no leading zero and at most 18 digits; "a (1).txt" is accepted as well,
  // though saving never makes it.
  return !digits.empty() && digits.size() <= 18 && digits[0] != '0' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holdsExactly(const std::string& path, std::uint64_t size, const std::string& sha256) {
  std::error_code ec;
  const fs::path p = toFsPath(path);
  // The size is compared first, so a file of the wrong size is never hashed.
  if (fs::file_size(p, ec) != size || ec) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  Sha256 h;
  std::string buffer(1 << 20, '\0');
  std::uint64_t read = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    h.update(buffer.data(), static_cast<std::size_t>(got));
    read += static_cast<std::uint64_t>(got);
  }
  // Counting the bytes read catches a file that shrank while it was hashed; the digest's hex text
  // must equal sha256 exactly.
  return read == size && toHex(h.finish()) == sha256;
}

}  // namespace

std::string findSavedCopy(const std::string& path, std::uint64_t size, const std::string& sha256) {
  const std::string wantedName(fileNameOf(path));
  const std::string folder = path.substr(0, path.size() - wantedName.size());
  std::vector<platform::FolderEntry> entries;
  // An empty result means the path has no file name, the folder could not be listed, or no copy
  // matched.
  if (wantedName.empty() || !platform::listFolder(folder.empty() ? std::string(".") : folder, entries)) return {};
  // Sorted bytewise, numbered copies come before the plain name because " " sorts before ".": "a
  // (10).txt", then "a (2).txt", then "a.txt"; the first that matches both size and digest is
  // returned.
  std::sort(entries.begin(), entries.end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
  for (const platform::FolderEntry& e : entries) {
    if (e.kind != platform::FileKind::Regular || !isNameOrNumbered(e.name, wantedName)) continue;
    if (holdsExactly(folder + e.name, size, sha256)) return folder + e.name;
  }
  return {};
}

std::string removeSaveLeftover(const std::string& path, const std::string& temp) {
  const std::string folder = path.substr(0, path.size() - fileNameOf(path).size());
  const std::string name(fileNameOf(temp));
  // temp counts as this save's leftover only when it sits directly in the folder of path, spelled
  // with the same prefix text, and its name has exactly the temporary shape; anything else is left
  // alone.
  const bool ours = temp.size() == folder.size() + name.size() && temp.compare(0, folder.size(), folder) == 0 &&
                    name.size() == kTempPrefix.size() + 2 * kTempRandomBytes + kTempSuffix.size() &&
                    name.compare(0, kTempPrefix.size(), kTempPrefix) == 0 &&
                    name.compare(name.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) == 0 &&
                    std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()),
                                name.end() - static_cast<std::ptrdiff_t>(kTempSuffix.size()),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!ours) return "not a temporary file of this save";
  return removeFile(temp);
}

std::string removeFile(const std::string& path) {
  std::error_code ec;
  // fs::remove reports no error for a path that does not exist, so removing an absent file returns
  // an empty string, which means success.
  fs::remove(toFsPath(path), ec);
  return ec ? ec.message() : std::string();
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  // fs::absolute puts the current folder in front of a relative path without checking that the
  // path exists or resolving links.
  fs::path abs = fs::absolute(toFsPath(path), ec);
  if (ec) throw NativeError("failed to make " + quoteText(path) + " absolute: " + ec.message());
  return fromFsPath(abs);
}

}  // namespace quillan::files
