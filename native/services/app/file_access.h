// Which local files the page may have read, opened, saved next to or shown in the file manager.
//
// The page runs web content; one injected script must not be able to read private files or
// drop a program next to them. So the file methods work only on what the user handed over in
// this session (the files of the pickers, the files a picked folder's scan listed and the files
// dropped onto the window), each by its kind: an image may be read as bytes, a PDF only opened by
// the PDF engine. Beyond the session only PDFs that hold a paused job are kept (in a small file
// with the web profile), and such a kept PDF may only be opened and have its own outputs saved
// beside it.
//
// Paths are compared lexically, before they reach the file system, so a refused network path is
// never contacted. Each granted file's identity (device and inode, or volume and file index) is
// recorded when it is granted; reads and opens refuse a link at the last component and a file
// whose identity is no longer the recorded one, so a file swapped for a link or for another file
// after it was chosen is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillan::files {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// What a granted file may be used for.
enum class GrantKind : unsigned {
  Image = 1,  // read as bytes (ReadLocalFile, image preparation)
  Pdf = 2,    // opened by the PDF engine only
};

// The extensions of the files the program writes.
const std::set<std::string>& outputExtensions();

// How many paused PDFs the grant file keeps at most (the most recently kept win), and for how
// long an entry lasts after it was last kept.
inline constexpr std::size_t kMaxPausedPdfs = 1000;
inline constexpr long long kPausedPdfLifetimeMs = 30LL * 24 * 60 * 60 * 1000;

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

// An output of a kept PDF's job on its way to its name: the name wanted, the data's size and
// SHA-256 (64 lower-case hex digits) and the temporary file that holds it until then.
struct PublishingOutput {
  std::string wanted;
  std::uint64_t size = 0;
  std::string sha256;
  std::string temp;
};

// One entry of the grant file: a PDF holding the paused job `pdfId`.
struct PausedPdf {
  std::string path;
  std::string pdfId;
  platform::FileIdentity identity;
  long long keptAt = 0;  // milliseconds since the epoch
  // What the page keeps of the file to show it again after a restart (its name, pages, owner,
  // output format and the document its job was made for): a JSON object, kept as the page gave
  // it. Empty for entries kept without one.
  std::string details;
  // Set while an output of the job is being saved: a program stopped then finds out at its next
  // start whether the output got its name (see takeInterruptedSaves).
  std::optional<PublishingOutput> publishing;
  // The output that finished the job; the entry stays until the page has deleted the job on the
  // service and forgets it, so a job is never left on the service with no way back to it.
  std::string savedAs;
};

// The most a paused PDF's details may hold.
inline constexpr std::size_t kMaxPausedDetailsBytes = 16 * 1024;

// The grant file's content and back; unreadable content or entries give nothing. Exposed for
// tests.
std::string grantFileText(const std::vector<PausedPdf>& kept);
std::vector<PausedPdf> parseGrantFile(const std::string& text);

// Looks at a path without following a link at its last component; nothing when it cannot be
// looked at. Tests of other platforms' paths give their own.
using FileProbe = std::function<std::optional<platform::FileStatus>(const std::string& path)>;

class FileAccess {
 public:
  explicit FileAccess(PathStyle style = kNativePathStyle, FileProbe probe = {});

  // Keeps the paused PDFs in `file` (JSON, written atomically) and loads the ones already there
  // (dropping those older than kPausedPdfLifetimeMs). An empty path keeps nothing beyond the
  // session. A missing or unreadable file counts as empty.
  void useGrantFile(const std::string& file);

  // Files the user handed over in this session (pickers, folder scans, drops), with their
  // identity as it is now. A path that cannot be looked at is not granted.
  void grant(const std::vector<std::string>& paths, GrantKind kind);
  // A file the program wrote: it may be shown in the file manager.
  void grantWritten(const std::string& path);

  // Keeps a PDF that holds the paused job `pdfId` across restarts: it may then be opened and
  // have its own outputs saved beside it. Only a PDF granted in this session, or one kept
  // already, can be kept. Throws NativeError when refused or when the grant file cannot be
  // written. `details` (a JSON object's text, at most kMaxPausedDetailsBytes, or empty) is kept
  // with the entry; the grant file is on disk before this returns, so a job whose pages are
  // paid for after it can always be found again, even after the program is killed.
  void keepPaused(const std::string& path, const std::string& pdfId, const std::string& details = {});
  // Drops what keepPaused kept for the path (its job was saved, discarded or started afresh).
  // The session's own grant stays. Unknown paths are ignored.
  void forgetPaused(const std::string& path);
  // The paused PDFs kept now (most recently kept first).
  std::vector<PausedPdf> pausedPdfs() const;

  // Records that an output of the job `pdfId` kept for `path` is about to get its name; the
  // grant file is on disk before this returns. False when nothing is kept for that PDF and job
  // (nothing recorded). Throws NativeError when the grant file cannot be written.
  bool markPublishing(const std::string& path, const std::string& pdfId, const PublishingOutput& output);
  // Ends what markPublishing recorded: the output was saved as `savedAs`, or (empty) was not.
  // Written to disk when it can be; a kill before that is found out by takeInterruptedSaves.
  void settlePublishing(const std::string& path, const std::string& pdfId, const std::string& savedAs);
  // The entries the grant file held with an output on its way when it was loaded (a program
  // stopped while saving) and that nothing in this session has touched since; each is handed
  // out once, for the caller to look for the output and settle it.
  std::vector<PausedPdf> takeInterruptedSaves();
  // Whether kept PDFs outlive the session (a grant file is in use).
  bool keepsAcrossSessions() const;

  // Each throws NativeError saying what was refused and why.
  //
  // An image granted in this session that is still the file that was chosen (looked at without
  // following a link). Image preparation calls this before reading; openImage and readImage
  // check and read in one step, with no gap for the file to be swapped.
  void checkRead(const std::string& path) const;
  platform::ReadOnlyFile openImage(const std::string& path) const;
  std::string readImage(const std::string& path) const;
  // A PDF granted in this session or kept for its paused job: the identity the file must have
  // when the host opens it for the engine. No file-system access (a stalled drive cannot block
  // the caller here; the opening itself has a deadline).
  platform::FileIdentity checkOpenPdf(const std::string& path) const;
  void checkSave(const std::string& path) const;
  void checkReveal(const std::string& path) const;

  // Refuses an opened file that is not the one granted.
  static void checkSameFile(const std::string& path, const platform::FileIdentity& expected,
                            const platform::FileIdentity& opened);

 private:
  struct Grant {
    unsigned kinds = 0;  // GrantKind bits
    platform::FileStatus status;
  };
  struct Kept {
    PausedPdf entry;
    GrantKey key;
  };

  GrantKey keyOrThrow(const std::string& path) const;
  const Grant& grantOfKindLocked(const std::string& path, const GrantKey& key, GrantKind kind) const;
  const Kept* keptLocked(const std::string& keyFile, long long now) const;
  bool keptAllowsSaveLocked(const GrantKey& key, long long now) const;
  void writeGrantFileLocked() const;

  PathStyle style_;
  FileProbe probe_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> files_;    // by key of the granted file
  std::set<std::string> folders_;         // folder keys of granted files
  std::set<std::string> written_;         // keys of files the program wrote
  std::vector<Kept> kept_;                // most recently kept first, at most kMaxPausedPdfs
  std::set<std::string> interrupted_;     // keys of entries loaded with an output on its way
  std::string grantFile_;
};

}  // namespace quillan::files
