// Which local files the page may have read, opened, saved next to or shown in the file manager.
//
// The page runs web content; one injected script must not be able to read private files or
// drop a program next to them. So the file methods work only on what the user handed over in
// this session (the files of the pickers, the files a picked folder's scan listed and the files
// dropped onto the window), each by its kind: an image may be read as bytes, a PDF only opened by
// the PDF engine. What is remembered beyond a pick is in the grant store (grant_store.h): the
// outputs the program wrote in this session, which may be shown, and, across sessions, PDFs that
// hold a paused job, each for the account whose job it is; such a kept PDF may only be opened and
// have its own outputs saved beside it.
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
#include "services/app/grant_store.h"

namespace quillan::files {

// What a granted file may be used for.
enum class GrantKind : unsigned {
  Image = 1,  // read as bytes (ReadLocalFile, image preparation)
  Pdf = 2,    // opened by the PDF engine only
};

// The extensions of the files the program writes.
const std::set<std::string>& outputExtensions();

// Looks at a path without following a link at its last component; nothing when it cannot be
// looked at. Tests of other platforms' paths give their own.
using FileProbe = std::function<std::optional<platform::FileStatus>(const std::string& path)>;

class FileAccess {
 public:
  explicit FileAccess(PathStyle style = kNativePathStyle, FileProbe probe = {});

  // Keeps what outlives the session in `file` (the grant store's file, written atomically) and
  // loads what is already there (older lists of paused PDFs are carried over). An empty path
  // keeps nothing beyond the session. A missing or unreadable file counts as empty.
  void useGrantFile(const std::string& file);

  // Files the user handed over in this session (pickers, folder scans, drops), with their
  // identity as it is now. A path that cannot be looked at is not granted.
  void grant(const std::vector<std::string>& paths, GrantKind kind);
  // A file the program wrote: it may be shown in the file manager for the rest of the session
  // (a written-output entry of the store, the session's own).
  void grantWritten(const std::string& path);

  // Paused PDFs. Each entry belongs to the account whose job it holds: an account sees, keeps,
  // saves and forgets only its own, and another account's entry for the same path stays as it is.
  //
  // Keeps a PDF that holds `account`'s paused job `pdfId` across restarts: it may then be opened
  // and have its own outputs saved beside it. Only a PDF granted in this session, or one this
  // account kept already, can be kept. `details` (a JSON object's text, at most
  // kMaxPausedDetailsBytes, or empty) is kept with the entry, and `sourceRoot` (empty, or a
  // folder the PDF is below: the root of the scanned tree its outputs mirror). The store's file
  // is on disk before this returns, so a job whose pages are paid for after it can always be
  // found again, even after the program is killed. Throws NativeError when refused or when the
  // file cannot be written.
  void keepPaused(const std::string& account, const std::string& path, const std::string& pdfId,
                  const std::string& details = {}, const std::string& sourceRoot = {});
  // Drops `account`'s entry for the path when it holds the job `pdfId` (its job was saved,
  // discarded or started afresh); an entry for another job stays. The session's own grant
  // stays. False when nothing was dropped.
  bool forgetPaused(const std::string& account, const std::string& path, const std::string& pdfId);
  // `account`'s paused PDFs (most recently kept first). Entries carried over from a list that
  // named no owner go to the first account that asks.
  std::vector<StoredGrant> pausedPdfs(const std::string& account);

  // Records that an output of `account`'s job `pdfId` kept for `path` is about to get its name;
  // the store's file is on disk before this returns. False when nothing is kept for that
  // account, PDF and job (nothing recorded). Throws NativeError when the file cannot be written.
  bool markPublishing(const std::string& account, const std::string& path, const std::string& pdfId,
                      const PublishingOutput& output);
  // Ends what markPublishing recorded: the output was saved as `savedAs`, or (empty) was not.
  // Written to disk when it can be; a kill before that is found out by takeInterruptedSaves.
  // An empty account settles an entry carried over that no account has claimed yet.
  void settlePublishing(const std::string& account, const std::string& path, const std::string& pdfId,
                        const std::string& savedAs);
  // The entries (of any account) the store held with an output on its way when it was loaded (a
  // program stopped while saving) and that nothing in this session has touched since; each is
  // handed out once, for the caller to look for the output and settle it.
  std::vector<StoredGrant> takeInterruptedSaves();
  // Whether kept PDFs outlive the session (a grant file is in use).
  bool keepsAcrossSessions() const;
  GrantStore& store() { return store_; }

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
  // An output in the folder of a file granted in this session, or named after a kept PDF beside
  // it (`account`'s only, when given).
  void checkSave(const std::string& path, const std::string* account = nullptr) const;
  void checkReveal(const std::string& path) const;

  // Refuses an opened file that is not the one granted.
  static void checkSameFile(const std::string& path, const platform::FileIdentity& expected,
                            const platform::FileIdentity& opened);

 private:
  struct Grant {
    unsigned kinds = 0;  // GrantKind bits
    platform::FileStatus status;
  };

  GrantKey keyOrThrow(const std::string& path) const;
  const Grant& grantOfKindLocked(const std::string& path, const GrantKey& key, GrantKind kind) const;
  void touched(const std::string& account, const std::string& path);

  PathStyle style_;
  FileProbe probe_;
  GrantStore store_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> files_;  // by key of the granted file
  std::set<std::string> folders_;       // folder keys of granted files
  // Entries loaded with an output on its way ("<account>\n<key>"), until settled or touched.
  std::set<std::string> interrupted_;
};

}  // namespace quillan::files
