// The files this program wrote in this session, and the paths the user chose in a save dialog.
//
// "Open" hands a file to the system's default program, which may run what it opens; so only
// results the program itself wrote in this session may be opened, never a path the page
// names. Likewise a save dialog's answer may be written once, and nothing else.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "services/app/file_access.h"

namespace quillan::desktop {

class SessionFiles {
 public:
  explicit SessionFiles(files::PathStyle style = files::kNativePathStyle) : style_(style) {}

  // A file the program wrote (a saved result, a "Save as" answer). Paths that are not plain
  // absolute paths are ignored.
  void recordWritten(const std::string& path);
  bool wasWritten(const std::string& path) const;

  // A path the user chose in the save dialog: it may be written once.
  void offerChosen(const std::string& path);
  // True (and the offer used up) when `path` was chosen and not yet written.
  bool takeChosen(const std::string& path);

 private:
  files::PathStyle style_;
  mutable std::mutex mutex_;
  std::set<std::string> written_;
  std::set<std::string> chosen_;
};

}  // namespace quillan::desktop
