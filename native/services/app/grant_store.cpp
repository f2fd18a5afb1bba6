/*
 * Keeps the grant entries (kind, path, owner account, file identity, time bounds and allowed uses)
 * in one list, most recent first, under a mutex, and writes the kinds whose rule has a nonzero
 * lifetime to a versioned JSON file. useFile reads that file (version 2 or 3), drops entries that
 * are expired, duplicated or have no usable key, trims each kind to its limits and rewrites the
 * file when its text would change. put, update, remove and claimUnowned change the list under the
 * lock and, for kinds that outlive the session, rewrite the whole file through a temporary file
 * renamed over the old one; on a failed write they either restore the earlier list and rethrow or
 * keep the change. find, list, listAllAccounts and permitting only read the list and skip expired
 * entries; permitting asks covers whether an entry reaches a target for one use.
 */
#include "services/app/grant_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "services/app/local_files.h"
#include "shell/method_registry.h"

namespace quillan::files {

namespace {

// Wall-clock milliseconds since the epoch: the time stamped on entries and put into temporary file
// names. It can move backwards, which expired allows for.
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// In the order of StoredGrantKind. A kind's rule is set by the work that brings the kind; until
// then its entries last the session only.
const KindRule kRules[] = {
    {"paused-pdf", kAllowOpen | kAllowSaveOutputsBeside | kAllowReveal, kPausedPdfLifetimeMs, kMaxPausedPdfs,
     kMaxPausedPdfsAllAccounts},
    {"output-folder", kAllowSaveBelow, 0, 1000, 5000},
    {"written-output", kAllowOpen | kAllowReveal, 0, 100000, 100000},
    {"watched-folder", kAllowOpenBelow | kAllowSaveBelow | kAllowReveal, 0, 100, 1000},
    {"review-output", kAllowReplace | kAllowReveal, 0, 1000, 5000},
    {"history-source", kAllowOpen | kAllowReveal, 0, 10000, 50000},
};

// allowNames and allowsFromNames take index i as the bit 1u << i, so this order is the order of
// the Allow bits. It is also how the bits are spelled in the file.
const char* const kAllowNames[] = {"open", "save-outputs-beside", "save-below", "reveal", "open-below", "replace"};

// The part of the file key that follows its folder key; covers compares these names without the
// folder.
std::string nameOfKey(const GrantKey& key) { return key.file.substr(key.folder.size()); }

// Writes only what pausedFromJson reads back, and leaves out empty fields, so a list that was
// loaded unchanged gives the same text again. useFile's stale check relies on this. Details that
// do not parse as an object are left out.
nlohmann::json pausedToJson(const PausedPdfData& p) {
  nlohmann::json data{{"pdfId", p.pdfId}};
  if (!p.details.empty()) {
    // Without exceptions, a failed parse gives a discarded value, which is not an object, so bad
    // text is skipped rather than thrown.
    nlohmann::json details = nlohmann::json::parse(p.details, nullptr, /*allow_exceptions=*/false);
    if (details.is_object()) data["details"] = std::move(details);
  }
  if (p.publishing) {
    data["publishing"] = {{"wanted", p.publishing->wanted},
                          {"size", p.publishing->size},
                          {"sha256", p.publishing->sha256},
                          {"temp", p.publishing->temp}};
  }
  if (!p.savedAs.empty()) data["savedAs"] = p.savedAs;
  if (!p.sourceRoot.empty()) data["sourceRoot"] = p.sourceRoot;
  return data;
}

// A missing field and a non-string field both read as empty, and every caller treats empty as
// absent.
std::string stringField(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The paused PDF's data of an entry's object (version 3's "data", or version 2's entry itself);
// nothing without a usable job id.
std::optional<PausedPdfData> pausedFromJson(const nlohmann::json& f) {
  if (!f.is_object()) return std::nullopt;
  PausedPdfData p;
  p.pdfId = stringField(f, "pdfId");
  // The job id decides whether the entry survives; without a plain id the caller drops the whole
  // entry.
  if (!plainJobId(p.pdfId)) return std::nullopt;
  // Details that are not an object are dropped; the entry still keeps its grant.
  auto details = f.find("details");
  if (details != f.end() && details->is_object()) {
    // Stored compactly, with invalid UTF-8 replaced rather than thrown. Text over
    // kMaxPausedDetailsBytes is dropped entirely, never cut short.
    p.details = details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (p.details.size() > kMaxPausedDetailsBytes) p.details.clear();
  }
  auto publishing = f.find("publishing");
  if (publishing != f.end() && publishing->is_object()) {
    auto size = publishing->find("size");
    PublishingOutput output{stringField(*publishing, "wanted"), 0, stringField(*publishing, "sha256"),
                            stringField(*publishing, "temp")};
    // Exactly 64 lowercase hex digits; uppercase or any other length is not a digest.
    const bool digest = output.sha256.size() == 64 &&
                        std::all_of(output.sha256.begin(), output.sha256.end(),
                                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // An incomplete publishing record is dropped on its own, so the entry loads as if no output
    // were on its way. An empty temp is allowed.
    if (!output.wanted.empty() && digest && size != publishing->end() && size->is_number_unsigned()) {
      output.size = size->get<std::uint64_t>();
      p.publishing = std::move(output);
    }
  }
  p.savedAs = stringField(f, "savedAs");
  p.sourceRoot = stringField(f, "sourceRoot");
  return p;
}

bool readIdentity(const nlohmann::json& f, platform::FileIdentity& out) {
  auto device = f.find("device");
  auto file = f.find("file");
  // Both numbers must be unsigned integers; a negative or fractional value fails, and the caller
  // skips the entry.
  if (device == f.end() || !device->is_number_unsigned() || file == f.end() || !file->is_number_unsigned()) return false;
  out = platform::FileIdentity{device->get<std::uint64_t>(), file->get<std::uint64_t>()};
  return true;
}

// Version 2 kept only paused PDFs, one per path, with no account: the owner its details name
// ("userId", which the page has always put there) takes it; one that names none is left for
// the first account to claim.
std::vector<StoredGrant> parseVersion2(const nlohmann::json& doc) {
  std::vector<StoredGrant> out;
  auto files = doc.find("paused");
  if (files == doc.end() || !files->is_array()) return out;
  const KindRule& rule = kindRule(StoredGrantKind::PausedPdf);
  for (const auto& f : *files) {
    if (!f.is_object()) continue;
    StoredGrant g;
    g.kind = StoredGrantKind::PausedPdf;
    g.path = stringField(f, "path");
    auto at = f.find("keptAt");
    // Entries without a path, identity or integer keptAt are skipped one by one; the rest of the
    // list still loads.
    if (g.path.empty() || !readIdentity(f, g.identity) || at == f.end() || !at->is_number_integer()) continue;
    std::optional<PausedPdfData> data = pausedFromJson(f);
    if (!data) continue;
    g.grantedAt = at->get<long long>();
    // Version 2 stored no expiry, so it is derived from keptAt plus the kind's lifetime, and the
    // entry gets every use the kind allows.
    g.expiresAt = g.grantedAt + rule.lifetimeMs;
    g.allows = rule.allows;
    if (!data->details.empty()) {
      nlohmann::json details = nlohmann::json::parse(data->details, nullptr, false);
      std::string owner = details.is_object() ? stringField(details, "userId") : std::string();
      // A userId that is not a plain account leaves the account empty. claimUnowned later gives
      // such an entry to the first account that asks.
      if (plainAccount(owner)) g.account = owner;
    }
    g.data = std::move(*data);
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<StoredGrant> parseVersion3(const nlohmann::json& doc) {
  std::vector<StoredGrant> out;
  auto grants = doc.find("grants");
  if (grants == doc.end() || !grants->is_array()) return out;
  for (const auto& f : *grants) {
    if (!f.is_object()) continue;
    std::optional<StoredGrantKind> kind = kindFromName(stringField(f, "kind"));
    // Only kinds that outlive the session are ever written; anything else is not ours.
    if (!kind || kindRule(*kind).lifetimeMs == 0) continue;
    StoredGrant g;
    g.kind = *kind;
    g.path = stringField(f, "path");
    g.account = stringField(f, "account");
    auto at = f.find("grantedAt");
    auto until = f.find("expiresAt");
    auto allows = f.find("allows");
    if (g.path.empty() || !readIdentity(f, g.identity)) continue;
    // An empty account is accepted here (an unclaimed entry); any other account must be plain.
    if (!g.account.empty() && !plainAccount(g.account)) continue;
    if (at == f.end() || !at->is_number_integer() || until == f.end() || !until->is_number_integer()) continue;
    if (allows == f.end() || !allows->is_array()) continue;
    g.grantedAt = at->get<long long>();
    // Never longer than the kind's lifetime from when it was granted, whatever the file says.
    g.expiresAt = std::min(until->get<long long>(), g.grantedAt + kindRule(*kind).lifetimeMs);
    std::vector<std::string> names;
    for (const auto& a : *allows) {
      if (a.is_string()) names.push_back(a.get<std::string>());
    }
    // Unknown names add no bit, and bits the kind does not allow are masked off. An entry left
    // with no use is dropped.
    g.allows = allowsFromNames(names) & kindRule(*kind).allows;
    if (g.allows == 0) continue;
    if (*kind == StoredGrantKind::PausedPdf) {
      auto data = f.find("data");
      std::optional<PausedPdfData> paused = data == f.end() ? std::nullopt : pausedFromJson(*data);
      // A paused-pdf entry with missing or unusable data is dropped; other kinds carry no data.
      if (!paused) continue;
      g.data = std::move(*paused);
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// Example: a mask with bits 0 and 3 set gives {"open", "reveal"}.
std::vector<std::string> allowNames(unsigned allows) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < std::size(kAllowNames); ++i) {
    if (allows & (1u << i)) out.emplace_back(kAllowNames[i]);
  }
  return out;
}

// Names not in the table add nothing, and a repeated name sets the same bit again.
unsigned allowsFromNames(const std::vector<std::string>& names) {
  unsigned bits = 0;
  for (const std::string& n : names) {
    for (unsigned i = 0; i < std::size(kAllowNames); ++i) {
      if (n == kAllowNames[i]) bits |= 1u << i;
    }
  }
  return bits;
}

// Indexes kRules by the enum's value, so StoredGrantKind must number its kinds 0, 1, 2… in the
// table's order.
const KindRule& kindRule(StoredGrantKind kind) { return kRules[static_cast<std::size_t>(kind)]; }

// An unknown or empty name matches no rule and gives nothing.
std::optional<StoredGrantKind> kindFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    if (name == kRules[i].name) return static_cast<StoredGrantKind>(i);
  }
  return std::nullopt;
}

// One to 128 characters, each an ASCII letter, digit, '-' or '_'.
bool plainJobId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One to 200 bytes with no control byte below 0x20 and no DEL; other bytes, including non-ASCII
// ones, pass. The empty account is never plain.
bool plainAccount(const std::string& account) {
  if (account.empty() || account.size() > 200) return false;
  return std::none_of(account.begin(), account.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Entries are written in list order. The account is written even when empty, so an unclaimed entry
// is still unclaimed when loaded again.
std::string grantStoreText(const std::vector<StoredGrant>& grants) {
  nlohmann::json list = nlohmann::json::array();
  for (const StoredGrant& g : grants) {
    nlohmann::json entry{{"kind", kindRule(g.kind).name},
                         {"path", g.path},
                         {"device", g.identity.device},
                         {"file", g.identity.file},
                         {"account", g.account},
                         {"grantedAt", g.grantedAt},
                         {"expiresAt", g.expiresAt},
                         {"allows", allowNames(g.allows)}};
    if (const PausedPdfData* p = g.paused()) entry["data"] = pausedToJson(*p);
    list.push_back(std::move(entry));
  }
  nlohmann::json doc{{"version", 3}, {"grants", std::move(list)}};
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Text that does not parse, is not an object, has no integer version or has an unknown version
// gives an empty list; useFile then treats the file as holding nothing.
std::vector<StoredGrant> parseGrantStore(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer()) return {};
  switch (version->get<long long>()) {
    case 2:
      return parseVersion2(doc);
    case 3:
      return parseVersion3(doc);
    default:
      return {};
  }
}

bool GrantStore::expired(const StoredGrant& g, long long now) {
  const long long lifetime = kindRule(g.kind).lifetimeMs;
  // Session-only kinds never expire.
  if (lifetime == 0) return false;
  // A clock set back far is not allowed to stretch an entry's life either.
  return now > g.expiresAt || g.grantedAt - now > lifetime;
}

bool GrantStore::persists() const {
  std::lock_guard lock(mutex_);
  // Read under the lock because useFile changes file_ under it.
  return !file_.empty();
}

void GrantStore::useFile(const std::string& file) {
  std::string text;
  bool missing = false;
  bool stale = false;
  std::vector<StoredGrant> loaded;
  if (!file.empty()) {
    // The file is read and parsed before the lock is taken, so readers of the store do not wait on
    // the disk.
    try {
      if (readWholeFile(file, text, &missing)) {
        loaded = parseGrantStore(text);
        // An older format, or damage: written afresh below.
        stale = grantStoreText(loaded) != text;
      }
    } catch (const std::exception&) {
      // An unreadable file only costs the entries their grants.
    }
  }
  std::lock_guard lock(mutex_);
  file_ = file;
  // What this session granted stays; only what the file holds is taken afresh.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const Entry& e) { return kindRule(e.grant.kind).lifetimeMs > 0; }),
                 entries_.end());
  const long long now = nowMs();
  std::set<std::tuple<StoredGrantKind, std::string, std::string>> seen;
  // seen holds the (kind, file key, account) triples already present. A later duplicate in the
  // file is dropped and marks the file stale; the earlier one, which comes first in list order,
  // wins.
  for (const Entry& e : entries_) seen.emplace(e.grant.kind, e.key.file, e.grant.account);
  for (StoredGrant& g : loaded) {
    std::optional<GrantKey> key = grantKey(g.path, style_);
    // grantKey gives nothing for a path put refuses as not plain and absolute under style_. Such
    // entries are dropped just like expired ones.
    if (!key || expired(g, now) || !seen.emplace(g.kind, key->file, g.account).second) {
      stale = true;
      continue;
    }
    entries_.push_back(Entry{std::move(g), std::move(*key)});
  }
  const std::size_t before = entries_.size();
  for (std::size_t i = 0; i < std::size(kRules); ++i) trimLocked(static_cast<StoredGrantKind>(i));
  // Entries removed by the trim also make the file stale.
  stale = stale || entries_.size() != before;
  if (stale) {
    try {
      // A failed rewrite leaves the loaded list in memory, and the file keeps its old text until
      // the next commit.
      writeLocked();
    } catch (const std::exception&) {
    }
  }
}

// A linear match on kind, file key and account that finds expired entries too; callers check
// expiry themselves.
GrantStore::Entries::iterator GrantStore::findLocked(StoredGrantKind kind, const std::string& keyFile,
                                                                const std::string& account) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.grant.kind == kind && e.key.file == keyFile && e.grant.account == account;
  });
}

void GrantStore::trimLocked(StoredGrantKind kind) {
  const KindRule& rule = kindRule(kind);
  // Most puts are far from the limits (a batch's written outputs): counted without the map.
  const std::size_t ofKind = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [kind](const Entry& e) { return e.grant.kind == kind; }));
  // When the kind's count is no more than the smaller limit, neither limit can be passed, so no
  // map is built.
  if (ofKind <= std::min(rule.perAccount, rule.total)) return;
  std::map<std::string, std::size_t> perAccount;
  std::size_t total = 0;
  // Most recent first: what is counted past a limit is the oldest.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) {
                                  if (e.grant.kind != kind) return false;
                                  // The list is walked front to back. Example: perAccount 2, total
                                  // 3, and the kind's entries A,A,A,B,B: the third A goes by its
                                  // account limit and is not counted in the total, the first B
                                  // makes 3, and the second B goes by the total.
                                  if (++perAccount[e.grant.account] > rule.perAccount) return true;
                                  return ++total > rule.total;
                                }),
                 entries_.end());
}

void GrantStore::commitLocked(Entries previous, bool persistent, OnWriteFailure onFailure) {
  // Session-only changes are never written, so they need neither a write nor an undo.
  if (!persistent) return;
  try {
    writeLocked();
  } catch (...) {
    // Keep leaves the change in memory and swallows the error; Undo restores the earlier list and
    // rethrows.
    if (onFailure == OnWriteFailure::Keep) return;
    entries_ = std::move(previous);
    throw;
  }
}

void GrantStore::put(StoredGrant grant) {
  std::optional<GrantKey> key = grantKey(grant.path, style_);
  if (!key) throw NativeError("access denied: " + quoteText(grant.path) + " is not a plain absolute path");
  if (!ownerFits(grant.kind, grant.account)) throw NativeError("invalid account " + quoteText(grant.account));
  const KindRule& rule = kindRule(grant.kind);
  grant.allows &= rule.allows;
  // Each put restarts the entry's life. For a session-only kind, expiresAt is 0, which expired
  // never reads.
  grant.grantedAt = nowMs();
  grant.expiresAt = rule.lifetimeMs == 0 ? 0 : grant.grantedAt + rule.lifetimeMs;
  std::lock_guard lock(mutex_);
  // Only a change that is written can need undoing; a session's many written outputs are not
  // copied for each one.
  Entries previous;
  if (rule.lifetimeMs > 0) previous = entries_;
  auto it = findLocked(grant.kind, key->file, grant.account);
  if (it != entries_.end()) entries_.erase(it);
  const StoredGrantKind kind = grant.kind;
  // An entry with the same kind, key and account is replaced, and the new one goes to the front,
  // the most recent end.
  entries_.insert(entries_.begin(), Entry{std::move(grant), std::move(*key)});
  trimLocked(kind);
  commitLocked(std::move(previous), rule.lifetimeMs > 0, OnWriteFailure::Undo);
}

bool GrantStore::ownerFits(StoredGrantKind kind, const std::string& account) {
  // kSessionOwner is accepted only for kinds that last the session.
  return plainAccount(account) || (account == kSessionOwner && kindRule(kind).lifetimeMs == 0);
}

void GrantStore::grantForSession(StoredGrantKind kind, const std::string& path, const std::string& account,
                                 unsigned allows, const std::optional<platform::FileIdentity>& identity) {
  const KindRule& rule = kindRule(kind);
  // Session-only entries are never written, so this never throws for a failed write.
  if (rule.lifetimeMs != 0) throw NativeError(std::string("a ") + rule.name + " entry outlives the session");
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key) throw NativeError("access denied: " + quoteText(path) + " is not a plain absolute path");
  if (!ownerFits(kind, account)) throw NativeError("invalid account " + quoteText(account));
  StoredGrant grant;
  grant.kind = kind;
  grant.path = path;
  grant.account = account;
  grant.grantedAt = nowMs();
  grant.allows = allows & rule.allows;
  std::lock_guard lock(mutex_);
  auto it = findLocked(kind, key->file, account);
  if (it != entries_.end()) {
    // Uses already granted for the same file and account are added to the new ones, and the
    // earlier identity stays unless a new one is given.
    grant.allows |= it->grant.allows;
    grant.identity = it->grant.identity;
    entries_.erase(it);
  }
  if (identity) grant.identity = *identity;
  entries_.insert(entries_.begin(), Entry{std::move(grant), std::move(*key)});
  trimLocked(kind);
}

bool GrantStore::update(StoredGrantKind kind, const std::string& path, const std::string& account,
                        const std::function<bool(StoredGrant&)>& change, OnWriteFailure onFailure) {
  std::optional<GrantKey> key = grantKey(path, style_);
  // An empty account reaches the entries nobody has claimed yet, for the host's own upkeep.
  if (!key || (!account.empty() && !plainAccount(account))) return false;
  std::lock_guard lock(mutex_);
  auto it = findLocked(kind, key->file, account);
  // An expired entry is not changed. When change returns false, nothing is written.
  if (it == entries_.end() || expired(it->grant, nowMs())) return false;
  Entries previous;
  if (kindRule(kind).lifetimeMs > 0) previous = entries_;
  const std::string keptPath = it->grant.path;
  if (!change(it->grant)) return false;
  // What identifies the entry stays as it was.
  it->grant.kind = kind;
  it->grant.account = account;
  it->grant.path = keptPath;
  commitLocked(std::move(previous), kindRule(kind).lifetimeMs > 0, onFailure);
  return true;
}

bool GrantStore::remove(StoredGrantKind kind, const std::string& path, const std::string& account,
                        const std::function<bool(const StoredGrant&)>& match, OnWriteFailure onFailure) {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key || !ownerFits(kind, account)) return false;
  std::lock_guard lock(mutex_);
  auto it = findLocked(kind, key->file, account);
  // Without match, the entry found is removed whatever its data. An expired entry can still be
  // removed.
  if (it == entries_.end() || (match && !match(it->grant))) return false;
  Entries previous;
  if (kindRule(kind).lifetimeMs > 0) previous = entries_;
  entries_.erase(it);
  commitLocked(std::move(previous), kindRule(kind).lifetimeMs > 0, onFailure);
  return true;
}

// Returns a copy; an expired entry is reported as absent but stays in the list until a load or
// trim drops it.
std::optional<StoredGrant> GrantStore::find(StoredGrantKind kind, const std::string& path,
                                            const std::string& account) const {
  std::optional<GrantKey> key = grantKey(path, style_);
  if (!key || !ownerFits(kind, account)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const long long now = nowMs();
  for (const Entry& e : entries_) {
    if (e.grant.kind == kind && e.key.file == key->file && e.grant.account == account) {
      return expired(e.grant, now) ? std::nullopt : std::optional<StoredGrant>(e.grant);
    }
  }
  return std::nullopt;
}

std::vector<StoredGrant> GrantStore::list(StoredGrantKind kind, const std::string& account) const {
  std::vector<StoredGrant> out;
  if (!ownerFits(kind, account)) return out;
  std::lock_guard lock(mutex_);
  const long long now = nowMs();
  for (const Entry& e : entries_) {
    // In list order, so most recently granted first.
    if (e.grant.kind == kind && e.grant.account == account && !expired(e.grant, now)) out.push_back(e.grant);
  }
  return out;
}

std::vector<StoredGrant> GrantStore::listAllAccounts(StoredGrantKind kind) const {
  std::lock_guard lock(mutex_);
  const long long now = nowMs();
  std::vector<StoredGrant> out;
  for (const Entry& e : entries_) {
    if (e.grant.kind == kind && !expired(e.grant, now)) out.push_back(e.grant);
  }
  return out;
}

std::size_t GrantStore::claimUnowned(StoredGrantKind kind, const std::string& account) {
  // Entries of the session's own kinds belong to the session, not to an account that never owned them.
  if (!plainAccount(account) || kindRule(kind).lifetimeMs == 0) return 0;
  std::lock_guard lock(mutex_);
  Entries previous;
  std::size_t taken = 0;
  for (Entry& e : entries_) {
    if (e.grant.kind != kind || !e.grant.account.empty()) continue;
    const bool ownsOne = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& o) {
      return o.grant.kind == kind && o.key.file == e.key.file && o.grant.account == account;
    });
    // An account that already has its own entry for the same file keeps it, and the unowned one
    // stays unowned, so no two entries share a kind, key and account.
    if (ownsOne) continue;
    if (taken == 0) previous = entries_;
    e.grant.account = account;
    ++taken;
  }
  // Keep: if the write fails, the claim still holds in memory for the session.
  if (taken > 0) commitLocked(std::move(previous), kindRule(kind).lifetimeMs > 0, OnWriteFailure::Keep);
  return taken;
}

bool GrantStore::covers(const Entry& e, const GrantKey& target, Allow what) const {
  switch (what) {
    case kAllowOpen:
    case kAllowReveal:
    case kAllowReplace:
      // Open, reveal and replace reach only the entry's own file.
      return e.key.file == target.file;
    case kAllowSaveOutputsBeside: {
      if (e.key.folder != target.folder) return false;
      const std::string own = nameOfKey(e.key);
      // The entry's name with pathExtension's suffix removed; target names in the same folder are
      // checked against that stem by isOutputNameOf.
      const std::string stem = own.substr(0, own.size() - pathExtension(own).size());
      return isOutputNameOf(nameOfKey(target), stem);
    }
    case kAllowSaveBelow:
    case kAllowOpenBelow: {
      const char sep = style_ == PathStyle::Windows ? '\\' : '/';
      // A separator is added, so "/a/b" covers "/a/b/c" but not "/a/bc". The strict length test
      // leaves the folder itself uncovered.
      const std::string below = e.key.file.back() == sep ? e.key.file : e.key.file + sep;
      return target.file.size() > below.size() && target.file.starts_with(below);
    }
  }
  return false;
}

std::optional<StoredGrant> GrantStore::permitting(const GrantKey& target, Allow what, const std::string* account) const {
  return permitting(target, what, GrantFilter{account});
}

// The first entry in list order that passes every filter and covers the target wins, so the most
// recent one does. Each filter field that is unset does not narrow the search.
std::optional<StoredGrant> GrantStore::permitting(const GrantKey& target, Allow what, const GrantFilter& filter) const {
  std::lock_guard lock(mutex_);
  const long long now = nowMs();
  for (const Entry& e : entries_) {
    if (!(e.grant.allows & what) || expired(e.grant, now)) continue;
    if (filter.account && e.grant.account != *filter.account) continue;
    if (filter.kind && e.grant.kind != *filter.kind) continue;
    if (filter.entry && e.key.file != filter.entry->file) continue;
    if (covers(e, target, what)) return e.grant;
  }
  return std::nullopt;
}

void GrantStore::writeLocked() const {
  if (file_.empty()) return;
  std::vector<StoredGrant> list;
  for (const Entry& e : entries_) {
    // Only kinds that outlive the session are written; session entries stay in memory only.
    if (kindRule(e.grant.kind).lifetimeMs > 0) list.push_back(e.grant);
  }
  std::string text = grantStoreText(list);
  std::size_t slash = file_.find_last_of("/\\");
  // Everything before the last slash or backslash. A bare file name has no folder, so none is made
  // or synced.
  std::string folder = slash == std::string::npos ? std::string() : file_.substr(0, slash);
  std::string error;
  if (!folder.empty() && !platform::makeDirs(folder, 0700, &error)) {
    throw NativeError("failed to keep the grants: " + error);
  }
  // Written beside and renamed over the old one, so a crash leaves the old list or the new one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string temp = file_ + "." + std::to_string(nowMs()) + "-" + std::to_string(attempt) + ".tmp";
    platform::ExclusiveWrite w = platform::writeFileExclusive(temp, text.data(), text.size(), 0600, /*flush=*/true);
    // A name that already exists moves to the next attempt; after four such names the write gives
    // up.
    if (w.result == platform::CreateResult::Exists) continue;
    if (w.result != platform::CreateResult::Created) throw NativeError("failed to keep the grants: " + w.error);
    if (platform::moveFile(temp, file_, /*replace=*/true, &error) != platform::MoveResult::Moved) {
      removeFile(temp);
      throw NativeError("failed to keep the grants: " + error);
    }
    // Syncing the folder after the rename makes the rename itself reach the disk.
    if (!folder.empty()) platform::syncFolder(folder);
    return;
  }
  throw NativeError("failed to keep the grants: the temporary file keeps existing");
}

}  // namespace quillan::files
