// The one place where the host remembers what it let the page do with a path beyond the moment
// of a pick: a PDF kept for its paused job, the output folders picked for results and the
// outputs the program wrote in this session, and (as the work that needs them brings them)
// watched folders, outputs a review may write back to and the sources a history entry refers to.
//
// Every entry has the same shape: its kind, the path, the file's identity, the account it
// belongs to, when it expires and what it allows, plus the kind's own data. Each kind has a rule
// (kindRule): what its entries may allow at most, how long they live and whether they outlive
// the session. Entries of the kinds that outlive it are written to one file (JSON, through a
// flushed temporary file renamed over the old one, then the folder flushed), so a kill at any
// moment leaves the old list or the new one.
//
// Entries belong to an account: two people signed in one after the other on one computer each
// see, change and forget only their own, even for the same path. Every query and change names
// the account. The checks that decide whether a path may be opened, saved to or shown are here
// too (permitting); they can look at every account's entries, since what they guard against is
// the page, and the page names the account itself. What this session's own picks and writes
// grant before any account is named (output folders, written outputs) belongs to the session
// (kSessionOwner) and ends with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace quillan::files {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// A path reduced to the form grants are compared in.
struct GrantKey {
  std::string file;    // the whole path (ASCII letters lower-cased for Windows paths)
  std::string folder;  // the same up to and including the last separator
  bool network = false;
};

// The comparison form of an absolute path, or nothing when the path is not plain: relative,
// with "." or ".." or empty components, with a NUL; for Windows paths also a drive-relative
// or device path ("\\?\", "\\.\"), a ":" after the drive (alternate data streams), a component
// ending in "." or " ", or a reserved device name (CON, NUL, COM1...). Such paths are refused:
// the system would read them as something other than what they say.
std::optional<GrantKey> grantKey(const std::string& path, PathStyle style);

// Whether `fileName` (a name alone, in comparison form) is one of the outputs the PDF batch
// writes for a PDF whose name without its extension is `pdfStem`: "<stem>.txt", ".md" or
// ".docx", the partial export "<stem>.partial.<ext>", and their numbered forms "<stem> (N).<ext>"
// and "<stem>.partial (N).<ext>" for N from 2 up.
bool isOutputNameOf(const std::string& fileName, const std::string& pdfStem);

enum class StoredGrantKind {
  PausedPdf,      // a PDF whose paused job holds paid pages
  OutputFolder,   // a folder picked for results
  WrittenOutput,  // a result the program wrote
  WatchedFolder,  // a folder whose new files are processed
  ReviewOutput,   // an output the review may write back to
  HistorySource,  // the source a history entry refers to
};

// What an entry lets the page do with its path (bits).
enum Allow : unsigned {
  kAllowOpen = 1u << 0,               // open the file itself (a PDF: by the PDF engine only)
  kAllowSaveOutputsBeside = 1u << 1,  // save the outputs named after the file into its folder
  kAllowSaveBelow = 1u << 2,          // save outputs anywhere below the folder
  kAllowReveal = 1u << 3,             // show it in the file manager
  kAllowOpenBelow = 1u << 4,          // open the files below the folder
  kAllowReplace = 1u << 5,            // write the file itself again
};

// The text form of the bits ("open", "save-outputs-beside", ...), in the order above.
std::vector<std::string> allowNames(unsigned allows);
// The bits of the names; unknown names are left out.
unsigned allowsFromNames(const std::vector<std::string>& names);

struct KindRule {
  const char* name;        // as written in the file ("paused-pdf")
  unsigned allows;         // the most an entry of the kind may allow
  long long lifetimeMs;    // how long an entry lasts after it was last granted; 0: the session only
  std::size_t perAccount;  // entries kept per account at most (the most recent win)
  std::size_t total;       // entries kept at most over all accounts
};
const KindRule& kindRule(StoredGrantKind kind);
std::optional<StoredGrantKind> kindFromName(std::string_view name);

// How many paused PDFs are kept per account at most (the most recently kept win), over all
// accounts, and for how long an entry lasts after it was last kept.
inline constexpr std::size_t kMaxPausedPdfs = 1000;
inline constexpr std::size_t kMaxPausedPdfsAllAccounts = 5000;
inline constexpr long long kPausedPdfLifetimeMs = 30LL * 24 * 60 * 60 * 1000;
// The most a paused PDF's details may hold.
inline constexpr std::size_t kMaxPausedDetailsBytes = 16 * 1024;

// An output of a kept PDF's job on its way to its name: the name wanted, the data's size and
// SHA-256 (64 lower-case hex digits) and the temporary file that holds it until then.
struct PublishingOutput {
  std::string wanted;
  std::uint64_t size = 0;
  std::string sha256;
  std::string temp;
};

// A paused PDF's own data.
struct PausedPdfData {
  std::string pdfId;
  // What the page keeps of the file to show it again after a restart (its name, pages, output
  // format and the document its job was made for): a JSON object's text, kept as the page gave
  // it. Empty for entries kept without one.
  std::string details;
  // Set while an output of the job is being saved: a program stopped then finds out at its next
  // start whether the output got its name.
  std::optional<PublishingOutput> publishing;
  // The output that finished the job; the entry stays until the page has deleted the job on the
  // service and forgets it, so a job is never left on the service with no way back to it.
  std::string savedAs;
  // The folder the PDF was scanned from when its outputs mirror the scanned tree below an output
  // folder (empty otherwise): a job continued after a restart still lands in its place.
  std::string sourceRoot;
};

struct StoredGrant {
  StoredGrantKind kind = StoredGrantKind::PausedPdf;
  std::string path;
  platform::FileIdentity identity;
  // Whose entry it is. Empty only for an entry carried over from a list that named no owner,
  // until an account claims it (claimUnowned).
  std::string account;
  long long grantedAt = 0;  // milliseconds since the epoch, when last granted
  long long expiresAt = 0;  // milliseconds since the epoch; 0 for a kind that lasts the session
  unsigned allows = 0;      // Allow bits
  std::variant<std::monostate, PausedPdfData> data;

  PausedPdfData* paused() { return std::get_if<PausedPdfData>(&data); }
  const PausedPdfData* paused() const { return std::get_if<PausedPdfData>(&data); }
};

// The owner of the entries this session's own picks and writes make (output folders, written
// outputs) when no account is named for them: such entries last the session only, are never
// written to the file and are never claimed by an account.
inline const std::string kSessionOwner;

// Which entries a check looks at; every field left empty looks at all.
struct GrantFilter {
  const std::string* account = nullptr;   // only this account's entries (kSessionOwner: the session's own)
  std::optional<StoredGrantKind> kind;     // only entries of this kind
  const GrantKey* entry = nullptr;         // only the entry for exactly this path
};

// A job id as the page makes them: 1 to 128 letters, digits, "-" and "_".
bool plainJobId(const std::string& id);

// Whether an account name can be used: 1 to 200 characters, none of them a control character.
bool plainAccount(const std::string& account);

// The store's file content and back. Reading takes this format and the older list of paused
// PDFs (version 2, which named no account: an entry takes the owner its details name, "userId",
// or none); unreadable content or entries give nothing. Exposed for tests.
std::string grantStoreText(const std::vector<StoredGrant>& grants);
std::vector<StoredGrant> parseGrantStore(const std::string& text);

class GrantStore {
 public:
  explicit GrantStore(PathStyle style = kNativePathStyle) : style_(style) {}

  // What happens to a change when the file cannot be written: undone and NativeError thrown, or
  // kept for the session (the file keeps the older state until a later write).
  enum class OnWriteFailure { Undo, Keep };

  // Keeps the entries that outlive the session in `file` and loads the ones already there,
  // carrying over older formats and dropping expired, unreadable and repeated entries (written
  // back when anything was dropped or carried over). A missing or unreadable file counts as
  // empty. An empty path keeps nothing beyond the session.
  void useFile(const std::string& file);
  bool persists() const;

  // Adds the entry, or replaces the one of the same kind, path and account, as the most recent.
  // Its allows are cut to the kind's, its time set to now and its expiry from the kind's
  // lifetime; older entries beyond the kind's limits go. Throws NativeError for a path without a
  // comparison form, an account that is not plain, or (undoing the change) an unwritable file.
  void put(StoredGrant grant);
  // Applies `change` to the unexpired entry of this kind, path and account when `change`
  // returns true for it (it may leave the entry as it was and return false). False when there is
  // no such entry or `change` declined. An empty account names the unclaimed entries (the host's
  // own upkeep of what it carried over).
  bool update(StoredGrantKind kind, const std::string& path, const std::string& account,
              const std::function<bool(StoredGrant&)>& change, OnWriteFailure onFailure);
  // Removes the entry of this kind, path and account when `match` (if given) holds for it.
  bool remove(StoredGrantKind kind, const std::string& path, const std::string& account,
              const std::function<bool(const StoredGrant&)>& match, OnWriteFailure onFailure);
  // Adds `allows` (cut to the kind's) to the entry of a kind that lasts the session only, for
  // this path and owner (`account`, or kSessionOwner), making it the most recent; an entry made
  // afresh takes `identity`, and a given identity replaces the one an existing entry had (the
  // path was chosen again). Nothing is written. Throws NativeError for a kind that outlives the
  // session, a path without a comparison form or an owner that is neither.
  void grantForSession(StoredGrantKind kind, const std::string& path, const std::string& account, unsigned allows,
                       const std::optional<platform::FileIdentity>& identity = std::nullopt);
  // The unexpired entry of this kind, path and account.
  std::optional<StoredGrant> find(StoredGrantKind kind, const std::string& path, const std::string& account) const;
  // The unexpired entries of a kind of one account, most recently granted first.
  std::vector<StoredGrant> list(StoredGrantKind kind, const std::string& account) const;
  // The same over every account, for the host's own upkeep (never handed to the page as such).
  std::vector<StoredGrant> listAllAccounts(StoredGrantKind kind) const;
  // Gives the unowned entries of a kind to `account` where it has none for the same path.
  // Returns how many it took.
  std::size_t claimUnowned(StoredGrantKind kind, const std::string& account);

  // The check: the most recent unexpired entry whose allows include `what` and that covers
  // `target` — the entry's own file (open, reveal, replace), an output named after the entry's
  // file in its folder (save-outputs-beside), or a path below the entry's folder (save-below,
  // open-below). Only `account`'s entries count when it is given, every account's otherwise.
  std::optional<StoredGrant> permitting(const GrantKey& target, Allow what, const std::string* account) const;
  // The same check narrowed by `filter`: the one the other checks are made by.
  std::optional<StoredGrant> permitting(const GrantKey& target, Allow what, const GrantFilter& filter) const;

 private:
  struct Entry {
    StoredGrant grant;
    GrantKey key;
  };
  // A deque: the newest goes to the front without moving the session's thousands of written
  // outputs along.
  using Entries = std::deque<Entry>;
  static bool expired(const StoredGrant& g, long long now);
  Entries::iterator findLocked(StoredGrantKind kind, const std::string& keyFile, const std::string& account);
  bool covers(const Entry& e, const GrantKey& target, Allow what) const;
  // Whether `account` may own entries of `kind`: a plain account, or for a kind that lasts the
  // session only, the session itself.
  static bool ownerFits(StoredGrantKind kind, const std::string& account);
  void trimLocked(StoredGrantKind kind);
  void writeLocked() const;
  void commitLocked(Entries previous, bool persistent, OnWriteFailure onFailure);

  PathStyle style_;
  mutable std::mutex mutex_;
  Entries entries_;  // most recently granted first
  std::string file_;
};

}  // namespace quillan::files
