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

std::optional<platform::FileStatus> probeNoFollow(const std::string& path) {
  platform::FileStatus status;
  if (!platform::statNoFollow(path, status)) return std::nullopt;
  return status;
}

bool expired(const PausedPdf& p, long long now) {
  return now - p.keptAt > kPausedPdfLifetimeMs || p.keptAt - now > kPausedPdfLifetimeMs;
}

// The last component of a key (after its last separator).
std::string nameOfKey(const GrantKey& key) { return key.file.substr(key.folder.size()); }

// A job id as the page makes them: short, printable, no separators.
bool plainJobId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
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

bool isOutputNameOf(const std::string& fileName, const std::string& pdfStem) {
  std::string ext = asciiLower(pathExtension(fileName));
  if (ext != ".txt" && ext != ".md" && ext != ".docx") return false;
  std::string base = fileName.substr(0, fileName.size() - ext.size());
  // " (N)" with N from 2 up, no leading zero.
  if (base.size() > 4 && base.back() == ')') {
    std::size_t open = base.rfind(" (");
    if (open != std::string::npos) {
      std::string digits = base.substr(open + 2, base.size() - open - 3);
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

FileAccess::FileAccess(PathStyle style, FileProbe probe)
    : style_(style), probe_(probe ? std::move(probe) : FileProbe(probeNoFollow)) {}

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
    Grant& g = files_[key.file];
    // A file chosen again is taken as it is now.
    if (!(g.status.identity == status.identity) || g.status.kind != status.kind) g.kinds = 0;
    g.kinds |= static_cast<unsigned>(kind);
    g.status = status;
    folders_.insert(key.folder);
  }
}

void FileAccess::grantWritten(const std::string& path) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  written_.insert(key->file);
}

const FileAccess::Kept* FileAccess::keptLocked(const std::string& keyFile, long long now) const {
  for (const Kept& k : kept_) {
    if (k.key.file == keyFile) return expired(k.entry, now) ? nullptr : &k;
  }
  return nullptr;
}

void FileAccess::keepPaused(const std::string& path, const std::string& pdfId, const std::string& details) {
  GrantKey key = keyOrThrow(path);
  if (!plainJobId(pdfId)) throw NativeError("invalid job id " + quoteText(pdfId));
  std::string keptDetails;
  if (!details.empty()) {
    if (details.size() > kMaxPausedDetailsBytes) throw NativeError("the paused file's details are too long");
    nlohmann::json parsed = nlohmann::json::parse(details, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) throw NativeError("the paused file's details are not a JSON object");
    keptDetails = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::lock_guard lock(mutex_);
  const long long now = nowMs();
  platform::FileIdentity identity;
  std::string keptPath = path;
  auto session = files_.find(key.file);
  if (session != files_.end() && (session->second.kinds & static_cast<unsigned>(GrantKind::Pdf)) &&
      session->second.status.kind == platform::FileKind::Regular) {
    identity = session->second.status.identity;
  } else if (const Kept* k = keptLocked(key.file, now)) {
    identity = k->entry.identity;
    keptPath = k->entry.path;
  } else {
    throw NativeError("access denied: " + quoteText(path) + " was not chosen as a PDF in this session");
  }
  std::vector<Kept> previous = kept_;
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key.file == key.file; }),
              kept_.end());
  interrupted_.erase(key.file);
  kept_.insert(kept_.begin(), Kept{PausedPdf{keptPath, pdfId, identity, now, std::move(keptDetails)}, key});
  if (kept_.size() > kMaxPausedPdfs) kept_.resize(kMaxPausedPdfs);
  try {
    writeGrantFileLocked();
  } catch (...) {
    kept_ = std::move(previous);
    throw;
  }
}

void FileAccess::forgetPaused(const std::string& path) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  interrupted_.erase(key->file);
  auto end = std::remove_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key.file == key->file; });
  if (end == kept_.end()) return;
  kept_.erase(end, kept_.end());
  try {
    writeGrantFileLocked();
  } catch (const std::exception&) {
    // The entry is gone for this session; an unwritable profile only lets it linger on disk
    // until it expires.
  }
}

std::vector<PausedPdf> FileAccess::pausedPdfs() const {
  std::lock_guard lock(mutex_);
  const long long now = nowMs();
  std::vector<PausedPdf> out;
  for (const Kept& k : kept_) {
    if (!expired(k.entry, now)) out.push_back(k.entry);
  }
  return out;
}

bool FileAccess::markPublishing(const std::string& path, const std::string& pdfId, const PublishingOutput& output) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  for (Kept& k : kept_) {
    if (k.key.file != key->file) continue;
    if (k.entry.pdfId != pdfId || expired(k.entry, nowMs())) return false;
    PausedPdf before = k.entry;
    k.entry.publishing = output;
    k.entry.savedAs.clear();
    interrupted_.erase(key->file);
    try {
      writeGrantFileLocked();
    } catch (...) {
      k.entry = std::move(before);
      throw;
    }
    return true;
  }
  return false;
}

void FileAccess::settlePublishing(const std::string& path, const std::string& pdfId, const std::string& savedAs) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  for (Kept& k : kept_) {
    if (k.key.file != key->file || k.entry.pdfId != pdfId) continue;
    k.entry.publishing.reset();
    k.entry.savedAs = savedAs;
    interrupted_.erase(key->file);
    try {
      writeGrantFileLocked();
    } catch (const std::exception&) {
      // What stays on disk says an output was on its way; the next start looks for it.
    }
    return;
  }
}

std::vector<PausedPdf> FileAccess::takeInterruptedSaves() {
  std::lock_guard lock(mutex_);
  std::vector<PausedPdf> out;
  for (const Kept& k : kept_) {
    if (interrupted_.count(k.key.file) && k.entry.publishing) out.push_back(k.entry);
  }
  interrupted_.clear();
  return out;
}

bool FileAccess::keepsAcrossSessions() const {
  std::lock_guard lock(mutex_);
  return !grantFile_.empty();
}

void FileAccess::useGrantFile(const std::string& file) {
  std::string text;
  bool missing = false;
  bool stale = false;
  std::vector<PausedPdf> loaded;
  if (!file.empty()) {
    try {
      if (readWholeFile(file, text, &missing)) {
        loaded = parseGrantFile(text);
        // An older format (which kept every opened PDF) or damage: written afresh below.
        stale = grantFileText(loaded) != text;
      }
    } catch (const std::exception&) {
      // An unreadable grant file only costs the paused files their grants.
    }
  }
  std::lock_guard lock(mutex_);
  grantFile_ = file;
  kept_.clear();
  interrupted_.clear();
  const long long now = nowMs();
  std::set<std::string> seen;
  for (PausedPdf& p : loaded) {
    std::optional<GrantKey> key = grantKey(p.path, style_);
    if (!key || expired(p, now) || !seen.insert(key->file).second) {
      stale = true;
      continue;
    }
    if (p.publishing) interrupted_.insert(key->file);
    kept_.push_back(Kept{std::move(p), *key});
    if (kept_.size() == kMaxPausedPdfs) break;
  }
  if (stale) {
    try {
      writeGrantFileLocked();
    } catch (const std::exception&) {
    }
  }
}

void FileAccess::writeGrantFileLocked() const {
  if (grantFile_.empty()) return;
  std::vector<PausedPdf> list;
  list.reserve(kept_.size());
  for (const Kept& k : kept_) list.push_back(k.entry);
  std::string text = grantFileText(list);
  std::size_t slash = grantFile_.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? std::string() : grantFile_.substr(0, slash);
  std::string error;
  if (!folder.empty() && !platform::makeDirs(folder, 0700, &error)) {
    throw NativeError("failed to keep the paused files: " + error);
  }
  // Written beside and renamed over the old one, so a crash leaves the old list or the new one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string temp = grantFile_ + "." + std::to_string(nowMs()) + "-" + std::to_string(attempt) + ".tmp";
    platform::ExclusiveWrite w = platform::writeFileExclusive(temp, text.data(), text.size(), 0600, /*flush=*/true);
    if (w.result == platform::CreateResult::Exists) continue;
    if (w.result != platform::CreateResult::Created) throw NativeError("failed to keep the paused files: " + w.error);
    if (platform::moveFile(temp, grantFile_, /*replace=*/true, &error) != platform::MoveResult::Moved) {
      removeFile(temp);
      throw NativeError("failed to keep the paused files: " + error);
    }
    if (!folder.empty()) platform::syncFolder(folder);
    return;
  }
  throw NativeError("failed to keep the paused files: the temporary file keeps existing");
}

const FileAccess::Grant& FileAccess::grantOfKindLocked(const std::string& path, const GrantKey& key,
                                                        GrantKind kind) const {
  auto it = files_.find(key.file);
  if (it == files_.end()) throw NativeError(deniedText(path, key, "was not chosen in this session"));
  const Grant& g = it->second;
  if (!(g.kinds & static_cast<unsigned>(kind))) {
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
    platform::statNoFollow(path, ignored, &error);
    throw NativeError("open " + path + ": " + error);
  }
  if (now->kind != platform::FileKind::Regular) throw NativeError(kindRefusal(path, now->kind));
  checkSameFile(path, expected, now->identity);
}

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

platform::FileIdentity FileAccess::checkOpenPdf(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  std::lock_guard lock(mutex_);
  auto it = files_.find(key.file);
  if (it != files_.end() && (it->second.kinds & static_cast<unsigned>(GrantKind::Pdf))) {
    return grantOfKindLocked(path, key, GrantKind::Pdf).status.identity;
  }
  if (const Kept* k = keptLocked(key.file, nowMs())) return k->entry.identity;
  if (it != files_.end()) return grantOfKindLocked(path, key, GrantKind::Pdf).status.identity;  // throws
  throw NativeError(deniedText(path, key, "was not chosen in this session"));
}

bool FileAccess::keptAllowsSaveLocked(const GrantKey& key, long long now) const {
  const std::string name = nameOfKey(key);
  for (const Kept& k : kept_) {
    if (k.key.folder != key.folder || expired(k.entry, now)) continue;
    const std::string pdfName = nameOfKey(k.key);
    const std::string stem = pdfName.substr(0, pdfName.size() - pathExtension(pdfName).size());
    if (isOutputNameOf(name, stem)) return true;
  }
  return false;
}

void FileAccess::checkSave(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  if (!outputExtensions().count(asciiLower(pathExtension(path)))) {
    throw NativeError("access denied: " + quoteText(path) +
                      " is not an output file (.txt, .md, .docx, .csv or .xlsx)");
  }
  std::lock_guard lock(mutex_);
  if (folders_.count(key.folder)) return;
  if (keptAllowsSaveLocked(key, nowMs())) return;
  throw NativeError(deniedText(path, key, "is not in the folder of a file chosen in this session"));
}

void FileAccess::checkReveal(const std::string& path) const {
  GrantKey key = keyOrThrow(path);
  std::lock_guard lock(mutex_);
  if (files_.count(key.file) || written_.count(key.file)) return;
  if (keptLocked(key.file, nowMs())) return;
  throw NativeError(deniedText(path, key, "was neither chosen nor written in this session"));
}

std::string grantFileText(const std::vector<PausedPdf>& kept) {
  nlohmann::json files = nlohmann::json::array();
  for (const PausedPdf& p : kept) {
    nlohmann::json entry{{"path", p.path},
                         {"pdfId", p.pdfId},
                         {"device", p.identity.device},
                         {"file", p.identity.file},
                         {"keptAt", p.keptAt}};
    if (!p.details.empty()) {
      nlohmann::json details = nlohmann::json::parse(p.details, nullptr, /*allow_exceptions=*/false);
      if (details.is_object()) entry["details"] = std::move(details);
    }
    if (p.publishing) {
      entry["publishing"] = {{"wanted", p.publishing->wanted},
                             {"size", p.publishing->size},
                             {"sha256", p.publishing->sha256},
                             {"temp", p.publishing->temp}};
    }
    if (!p.savedAs.empty()) entry["savedAs"] = p.savedAs;
    files.push_back(std::move(entry));
  }
  nlohmann::json doc{{"version", 2}, {"paused", files}};
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<PausedPdf> parseGrantFile(const std::string& text) {
  std::vector<PausedPdf> out;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<long long>() != 2) return out;
  auto files = doc.find("paused");
  if (files == doc.end() || !files->is_array()) return out;
  for (const auto& f : *files) {
    if (!f.is_object()) continue;
    auto path = f.find("path");
    auto pdfId = f.find("pdfId");
    auto device = f.find("device");
    auto file = f.find("file");
    auto at = f.find("keptAt");
    if (path == f.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    if (pdfId == f.end() || !pdfId->is_string() || !plainJobId(pdfId->get<std::string>())) continue;
    if (device == f.end() || !device->is_number_unsigned() || file == f.end() || !file->is_number_unsigned()) continue;
    if (at == f.end() || !at->is_number_integer()) continue;
    // Details that are not an object are dropped; the entry still keeps its grant.
    auto details = f.find("details");
    std::string detailsText;
    if (details != f.end() && details->is_object()) {
      detailsText = details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (detailsText.size() > kMaxPausedDetailsBytes) detailsText.clear();
    }
    PausedPdf entry{path->get<std::string>(), pdfId->get<std::string>(),
                    platform::FileIdentity{device->get<std::uint64_t>(), file->get<std::uint64_t>()},
                    at->get<long long>(), std::move(detailsText)};
    auto publishing = f.find("publishing");
    if (publishing != f.end() && publishing->is_object()) {
      auto text = [&](const char* name) {
        auto it = publishing->find(name);
        return it != publishing->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto size = publishing->find("size");
      PublishingOutput output{text("wanted"), 0, text("sha256"), text("temp")};
      const bool digest = output.sha256.size() == 64 &&
                          std::all_of(output.sha256.begin(), output.sha256.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
      if (!output.wanted.empty() && digest && size != publishing->end() && size->is_number_unsigned()) {
        output.size = size->get<std::uint64_t>();
        entry.publishing = std::move(output);
      }
    }
    auto savedAs = f.find("savedAs");
    if (savedAs != f.end() && savedAs->is_string()) entry.savedAs = savedAs->get<std::string>();
    out.push_back(std::move(entry));
    if (out.size() == kMaxPausedPdfs) break;
  }
  return out;
}

}  // namespace quillan::files
