// The files this program wrote in this session, and the paths the user chose in a save dialog.
//
// "Open" hands a file to the system's default program, which may run what it opens; so only
// results the program itself wrote in this session may be opened, never a path the page
// names. Each such result is a written-output entry of the grant store (the session's own, never
// written to its file), in the host's one store when one is given. A save dialog's answer may be
// written once, and nothing else; that offer is used up at once and stays here.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "services/app/file_access.h"
#include "services/app/grant_store.h"

namespace quillan::desktop {

class SessionFiles {
 public:
  // With a store of its own.
  explicit SessionFiles(files::PathStyle style = files::kNativePathStyle);
  // With the host's store (which must outlive this object), or one of its own for null.
  explicit SessionFiles(files::GrantStore* store, files::PathStyle style = files::kNativePathStyle);

  // A file the program wrote (a saved result, a "Save as" answer): it may be opened. Paths that
  // are not plain absolute paths are ignored.
  void recordWritten(const std::string& path);
  bool wasWritten(const std::string& path) const;

  // A path the user chose in the save dialog: it may be written once.
  void offerChosen(const std::string& path);
  // True (and the offer used up) when `path` was chosen and not yet written.
  bool takeChosen(const std::string& path);

 private:
  files::PathStyle style_;
  std::unique_ptr<files::GrantStore> own_;  // when no store is given
  files::GrantStore& store_;
  mutable std::mutex mutex_;
  std::set<std::string> chosen_;
};

}  // namespace quillan::desktop
