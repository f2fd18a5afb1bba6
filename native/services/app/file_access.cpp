/*
 * Decides which local paths the page may read, open as a PDF, save outputs beside, or reveal.
 * grantKey turns a path into a key: the file, its folder with a trailing separator, and whether it
 * names another machine. Relative, device, dot and (on Windows) reserved or stream names are
 * refused; Windows keys are backslashed and ASCII-lowercased. grant records the files handed over
 * in this session with their identity at that moment, and each later check compares the file found
 * then against it. Paused PDFs are kept per account in store_, whose entries can outlive the
 * session. interrupted_ holds account-and-file pairs whose stored entry said an output was being
 * published; mutex_ guards files_, folders_ and interrupted_.
 */
#include "services/app/file_access.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/platform.h"
#include "services/app/local_files.h"
#include "shell/method_registry.h"

namespace quillan::files {

namespace {

// The base name before the first dot, with trailing spaces trimmed, is compared without case. For
// example, "com1.txt" gives COM1 (reserved), "nul .pdf" gives NUL (reserved), and "COM10" has five
// letters and is allowed.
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
  // An empty rest means the path names only its root, with no file; that is refused.
  if (rest.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find(sep, start);
    std::string_view c = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty components refuse doubled separators and a trailing one; "." and ".." would let the
    // key differ from the file actually reached.
    if (c.empty() || c == "." || c == "..") return false;
    if (style == PathStyle::Windows) {
      // A colon inside a component could name an alternate stream. A trailing dot or space is
      // dropped by Windows, so the name would reach a different file than the key says.
      if (c.find(':') != std::string_view::npos) return false;
      if (c.back() == '.' || c.back() == ' ') return false;
      if (isReservedWindowsName(c)) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Only A to Z are folded. Names that differ in the case of non-ASCII letters stay separate keys.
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

// The link itself is examined, not its target, so a link shows up as FileKind::Link and is
// refused.
std::optional<platform::FileStatus> probeNoFollow(const std::string& path) {
  platform::FileStatus status;
  if (!platform::statNoFollow(path, status)) return std::nullopt;
  return status;
}

std::string kindRefusal(const std::string& path, platform::FileKind kind) {
  switch (kind) {
    case platform::FileKind::Link:
      return "access denied: " + quoteText(path) + " is a link, and links are not followed";
    case platform::FileKind::Directory:
      return "access denied: " + quoteText(path) + " is a folder";
    default:
      return "access denied: " + quoteText(path) + " is not a regular file";
  }
}

}  // namespace

// Extensions are compared in lower case by checkSave, so ".TXT" counts as ".txt".
const std::set<std::string>& outputExtensions() {
  static const std::set<std::string> exts{".txt", ".md", ".docx", ".csv", ".xlsx"};
  return exts;
}

// POSIX keys keep the path exactly as given. For example, "/home/u/a.pdf" gives the folder
// "/home/u/", and "//srv/share/a.pdf" is a network path with the folder "//srv/share/". Three
// leading slashes leave an empty first component and are refused.
std::optional<GrantKey> grantKey(const std::string& path, PathStyle style) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  GrantKey key;
  if (style == PathStyle::Posix) {
    if (path[0] != '/') return std::nullopt;
    // Exactly two leading slashes may name another machine.
    std::size_t root = 1;
    // Checking path[2] separates exactly two slashes from three or more.
    if (path.size() > 2 && path[1] == '/' && path[2] != '/') {
      key.network = true;
      root = 2;
    }
    if (!plainComponents(std::string_view(path).substr(root), '/', style)) return std::nullopt;
    key.file = path;
    // The folder keeps its trailing separator, so "/a/b/" is never a prefix of "/a/bc/" in the
    // folder checks.
    key.folder = path.substr(0, path.rfind('/') + 1);
    return key;
  }

  // For example, "C:/Docs/A.pdf" gives the file "c:\docs\a.pdf" and the folder "c:\docs\".
  // "\\srv\share\x.pdf" is a network path whose components start after the share.
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  std::size_t root = 0;
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // "\\?\" and "\\.\" reach devices and skip the system's path rules.
    if (p.size() < 3 || p[2] == '?' || p[2] == '.') return std::nullopt;
    std::size_t serverEnd = p.find('\\', 2);
    if (serverEnd == std::string::npos || serverEnd == 2) return std::nullopt;
    std::size_t shareEnd = p.find('\\', serverEnd + 1);
    // A UNC path needs a server, a share and at least one more component. "\\srv\share" alone is
    // refused.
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

// Stems are compared exactly; only the extension ignores case. For example, with the stem
// "Report": "Report (3).md" and "Report.partial.docx" match, while "Report (1).txt", "Report
// (03).txt" and "Report.csv" do not.
bool isOutputNameOf(const std::string& fileName, const std::string& pdfStem) {
  std::string ext = asciiLower(pathExtension(fileName));
  if (ext != ".txt" && ext != ".md" && ext != ".docx") return false;
  std::string base = fileName.substr(0, fileName.size() - ext.size());
  // " (N)" with N from 2 up, no leading zero.
  if (base.size() > 4 && base.back() == ')') {
    std::size_t open = base.rfind(" (");
    if (open != std::string::npos) {
      std::string digits = base.substr(open + 2, base.size() - open - 3);
      // Nine digits at most, so stoul cannot overflow.
      bool number = !digits.empty() && digits.size() <= 9 && digits[0] != '0' &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (number && std::stoul(digits) >= 2) base.resize(open);
    }
  }
  static const std::string kPartial = ".partial";
  if (base.size() > kPartial.size() && base.compare(base.size() - kPartial.size(), kPartial.size(), kPartial) == 0 &&
      base.substr(0, base.size() - kPartial.size()) == pdfStem) {
    return true;
  }
  return base == pdfStem;
}

// Without a probe given, files are examined without following links.
FileAccess::FileAccess(PathStyle style, FileProbe probe)
    : style_(style), probe_(probe ? std::move(probe) : FileProbe(probeNoFollow)), store_(style) {}

// Paths that are not plain absolute paths, or that cannot be examined, are skipped silently; the
// rest are granted.
void FileAccess::grant(const std::vector<std::string>& paths, GrantKind kind) {
  // Looked at before the lock: a slow drive holds up only this call.
  std::vector<std::pair<GrantKey, platform::FileStatus>> found;
  for (const std::string& p : paths) {
    std::optional<GrantKey> key = grantKey(p, style_);
    if (!key) continue;
    std::optional<platform::FileStatus> status = probe_(p);
    if (!status) continue;
    found.emplace_back(std::move(*key), *status);
  }
  std::lock_guard lock(mutex_);
  for (auto& [key, status] : found) {
    // operator[] creates an empty grant for a file seen for the first time.
    Grant& g = files_[key.file];
    // A file chosen again is taken as it is now.
    if (!(g.status.identity == status.identity) || g.status.kind != status.kind) g.kinds = 0;
    g.kinds |= static_cast<unsigned>(kind);
    g.status = status;
    // Granting a file also lets outputs be saved into its folder (see checkSave).
    folders_.insert(key.folder);
  }
}

// Written results are recorded in the store for this session only, and only for revealing.
void FileAccess::grantWritten(const std::string& path) {
  if (!grantKey(path, style_)) return;
  store_.grantForSession(StoredGrantKind::WrittenOutput, path, kSessionOwner, kAllowReveal);
}

namespace {

// The newline separator keeps account and path apart in one string.
std::string interruptedKey(const std::string& account, const GrantKey& key) { return account + "\n" + key.file; }

}  // namespace

// Once the account acts on this file again, its stored publish is no longer treated as
// interrupted.
void FileAccess::touched(const std::string& account, const std::string& path) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  interrupted_.erase(interruptedKey(account, *key));
}

// Validation happens before anything is locked or stored. A bad path, account, job id, details or
// source root throws and changes nothing.
void FileAccess::keepPaused(const std::string& account, const std::string& path, const std::string& pdfId,
                            const std::string& details, const std::string& sourceRoot) {
  GrantKey key = keyOrThrow(path);
  if (!plainAccount(account)) throw NativeError("invalid account " + quoteText(account));
  if (!plainJobId(pdfId)) throw NativeError("invalid job id " + quoteText(pdfId));
  std::string keptDetails;
  if (!details.empty()) {
    if (details.size() > kMaxPausedDetailsBytes) throw NativeError("the paused file's details are too long");
    nlohmann::json parsed = nlohmann::json::parse(details, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) throw NativeError("the paused file's details are not a JSON object");
    // Details are re-serialized compactly; the replace handler substitutes invalid UTF-8 instead
    // of throwing.
    keptDetails = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!sourceRoot.empty()) {
    // The root of a scanned tree the PDF is in: its outputs are placed by their path below it. A
    // drive's or the system's root ends in a separator; any other folder may too.
    const char sep = style_ == PathStyle::Windows ? '\\' : '/';
    const bool endsInSeparator = sourceRoot.back() == '/' || (style_ == PathStyle::Windows && sourceRoot.back() == '\\');
    // Appending a dummy name reuses grantKey's checks on the root. For example, root "/scan" gives
    // the folder "/scan/", which holds "/scan/sub/a.pdf" but not "/scanned/a.pdf". Root "/" gives
    // "/", which holds every path.
    std::optional<GrantKey> inside = grantKey(sourceRoot + (endsInSeparator ? "" : std::string(1, sep)) + "x", style_);
    if (!inside || !key.folder.starts_with(inside->folder)) {
      throw NativeError("the source folder " + quoteText(sourceRoot) + " does not hold " + quoteText(path));
    }
  }
  StoredGrant entry;
  entry.kind = StoredGrantKind::PausedPdf;
  entry.path = path;
  entry.account = account;
  entry.allows = kindRule(StoredGrantKind::PausedPdf).allows;
  {
    std::lock_guard lock(mutex_);
    auto session = files_.find(key.file);
    // A PDF granted in this session lends the identity it had when chosen.
    if (session != files_.end() && (session->second.kinds & static_cast<unsigned>(GrantKind::Pdf)) &&
        session->second.status.kind == platform::FileKind::Regular) {
      entry.identity = session->second.status.identity;
    } else if (std::optional<StoredGrant> own = store_.find(StoredGrantKind::PausedPdf, path, account)) {
      // Kept again (another job) in a later session without being chosen again: only this
      // account's own entry lends its grant.
      entry.identity = own->identity;
      // The stored entry's path and identity are reused, not the spelling passed in this time.
      entry.path = own->path;
    } else {
      throw NativeError("access denied: " + quoteText(path) + " was not chosen as a PDF in this session");
    }
    // A fresh keep clears any interrupted mark for this account and file.
    interrupted_.erase(interruptedKey(account, key));
  }
  entry.data = PausedPdfData{pdfId, std::move(keptDetails), std::nullopt, {}, sourceRoot};
  store_.put(std::move(entry));
}

bool FileAccess::forgetPaused(const std::string& account, const std::string& path, const std::string& pdfId) {
  // Only the entry that still holds this job is removed, so a newer job kept for the same file
  // survives.
  const bool forgotten = store_.remove(
      StoredGrantKind::PausedPdf, path, account,
      [&](const StoredGrant& g) { return g.paused() && g.paused()->pdfId == pdfId; },
      // The entry is gone for this session; an unwritable profile only lets it linger on disk
      // until it expires.
      GrantStore::OnWriteFailure::Keep);
  if (forgotten) touched(account, path);
  return forgotten;
}

std::vector<StoredGrant> FileAccess::pausedPdfs(const std::string& account) {
  store_.claimUnowned(StoredGrantKind::PausedPdf, account);
  return store_.list(StoredGrantKind::PausedPdf, account);
}

bool FileAccess::markPublishing(const std::string& account, const std::string& path, const std::string& pdfId,
                                const PublishingOutput& output) {
  // An invalid account returns false without touching the store.
  if (!plainAccount(account)) return false;
  const bool marked = store_.update(
      StoredGrantKind::PausedPdf, path, account,
      [&](StoredGrant& g) {
        PausedPdfData* p = g.paused();
        if (!p || p->pdfId != pdfId) return false;
        p->publishing = output;
        // The mark replaces any earlier savedAs, so the entry describes only the output now under
        // way.
        p->savedAs.clear();
        return true;
      },
      GrantStore::OnWriteFailure::Undo);
  if (marked) touched(account, path);
  return marked;
}

void FileAccess::settlePublishing(const std::string& account, const std::string& path, const std::string& pdfId,
                                  const std::string& savedAs) {
  const bool settled = store_.update(
      StoredGrantKind::PausedPdf, path, account,
      [&](StoredGrant& g) {
        PausedPdfData* p = g.paused();
        if (!p || p->pdfId != pdfId) return false;
        p->publishing.reset();
        p->savedAs = savedAs;
        return true;
      },
      // What stays on disk says an output was on its way; the next start looks for it.
      GrantStore::OnWriteFailure::Keep);
  if (settled) touched(account, path);
}

// The set is swapped out under the lock, so only the first call gets the interrupted entries;
// later calls return none. An entry is returned only if its publish is still marked, and the match
// covers every account.
std::vector<StoredGrant> FileAccess::takeInterruptedSaves() {
  std::set<std::string> interrupted;
  {
    std::lock_guard lock(mutex_);
    interrupted.swap(interrupted_);
  }
  std::vector<StoredGrant> out;
  if (interrupted.empty()) return out;
  for (StoredGrant& g : store_.listAllAccounts(StoredGrantKind::PausedPdf)) {
    std::optional<GrantKey> key = grantKey(g.path, style_);
    if (key && interrupted.count(interruptedKey(g.account, *key)) && g.paused()->publishing) out.push_back(std::move(g));
  }
  return out;
}

bool FileAccess::keepsAcrossSessions() const { return store_.persists(); }

// After the store file is loaded, every entry it lists as publishing is marked interrupted. This
// replaces the whole set, and a later touched or keepPaused clears individual marks.
void FileAccess::useGrantFile(const std::string& file) {
  store_.useFile(file);
  std::set<std::string> interrupted;
  for (const StoredGrant& g : store_.listAllAccounts(StoredGrantKind::PausedPdf)) {
    std::optional<GrantKey> key = grantKey(g.path, style_);
    if (key && g.paused()->publishing) interrupted.insert(interruptedKey(g.account, *key));
  }
  std::lock_guard lock(mutex_);
  interrupted_ = std::move(interrupted);
}

// The caller must hold mutex_. The grant is checked in order: whether the file was chosen at all,
// then for the right kind, then that it was a regular file when chosen.
const FileAccess::Grant& FileAccess::grantOfKindLocked(const std::string& path, const GrantKey& key,
                                                        GrantKind kind) const {
  auto it = files_.find(key.file);
  if (it == files_.end()) throw NativeError(deniedText(path, key, "was not chosen in this session"));
  const Grant& g = it->second;
  if (!(g.kinds & static_cast<unsigned>(kind))) {
    // A PDF asked for as an image gets its own message rather than "not chosen".
    if (kind == GrantKind::Image && (g.kinds & static_cast<unsigned>(GrantKind::Pdf))) {
      throw NativeError("access denied: " + quoteText(path) + " is a PDF: only the PDF engine opens it");
    }
    throw NativeError(deniedText(path, key, kind == GrantKind::Pdf ? "was not chosen as a PDF in this session"
                                                                   : "was not chosen as an image in this session"));
  }
  if (g.status.kind != platform::FileKind::Regular) throw NativeError(kindRefusal(path, g.status.kind));
  return g;
}

void FileAccess::checkSameFile(const std::string& path, const platform::FileIdentity& expected,
                               const platform::FileIdentity& opened) {
  if (!(expected == opened)) {
    throw NativeError("access denied: " + quoteText(path) +
                      " was replaced by another file after it was chosen; add it again");
  }
}

// The identity is compared at check time. A file swapped after this call and before it is opened
// is not caught here; openImage compares the opened handle instead.
void FileAccess::checkRead(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  platform::FileIdentity expected;
  {
    std::lock_guard lock(mutex_);
    expected = grantOfKindLocked(path, key, GrantKind::Image).status.identity;
  }
  std::optional<platform::FileStatus> now = probe_(path);
  if (!now) {
    platform::FileStatus ignored;
    std::string error = "No such file or directory";
    // statNoFollow is called again only to get the system's error text. The default text applies
    // if it gives none.
    platform::statNoFollow(path, ignored, &error);
    throw NativeError("open " + path + ": " + error);
  }
  if (now->kind != platform::FileKind::Regular) throw NativeError(kindRefusal(path, now->kind));
  checkSameFile(path, expected, now->identity);
}

// Comparing the identity of the opened handle catches a file replaced between the pick and this
// read.
platform::ReadOnlyFile FileAccess::openImage(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  platform::FileIdentity expected;
  {
    std::lock_guard lock(mutex_);
    expected = grantOfKindLocked(path, key, GrantKind::Image).status.identity;
  }
  platform::ReadOnlyFile file = openForReading(path);
  checkSameFile(path, expected, file.status().identity);
  return file;
}

std::string FileAccess::readImage(const std::string& path) const {
  platform::ReadOnlyFile file = openImage(path);
  return readOpenFile(file, path);
}

// The order is: a session PDF grant first, then a stored entry that allows opening, for any
// account. After that, a session grant of another kind is passed to grantOfKindLocked only for its
// "not chosen as a PDF" error.
platform::FileIdentity FileAccess::checkOpenPdf(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  std::lock_guard lock(mutex_);
  auto it = files_.find(key.file);
  if (it != files_.end() && (it->second.kinds & static_cast<unsigned>(GrantKind::Pdf))) {
    return grantOfKindLocked(path, key, GrantKind::Pdf).status.identity;
  }
  if (std::optional<StoredGrant> kept = store_.permitting(key, kAllowOpen, nullptr)) return kept->identity;
  if (it != files_.end()) return grantOfKindLocked(path, key, GrantKind::Pdf).status.identity;  // throws
  throw NativeError(deniedText(path, key, "was not chosen in this session"));
}

void FileAccess::checkSave(const std::string& path, const std::string* account) const {
  GrantKey key = keyOrThrow(path);
  // The extension is checked before any grant, so a path in a granted folder still cannot be
  // written with another extension.
  if (!outputExtensions().count(asciiLower(pathExtension(path)))) {
    throw NativeError("access denied: " + quoteText(path) +
                      " is not an output file (.txt, .md, .docx, .csv or .xlsx)");
  }
  std::lock_guard lock(mutex_);
  // Any file granted in this folder allows an output of any permitted name there. Otherwise a
  // stored entry for the account must allow saving beside it.
  if (folders_.count(key.folder)) return;
  if (store_.permitting(key, kAllowSaveOutputsBeside, account)) return;
  throw NativeError(deniedText(path, key, "is not in the folder of a file chosen in this session"));
}

// A file granted in this session, of any kind, may be revealed. The store is asked outside the
// lock for written results and kept PDFs.
void FileAccess::checkReveal(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  {
    std::lock_guard lock(mutex_);
    if (files_.count(key.file)) return;
  }
  // A result written in this session, or a PDF kept for its paused job.
  if (store_.permitting(key, kAllowReveal, nullptr)) return;
  throw NativeError(deniedText(path, key, "was neither chosen nor written in this session"));
}

}  // namespace quillan::files
