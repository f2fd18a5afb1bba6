#include "services/desktop/session_files.h"

#include <optional>

namespace quillan::desktop {

void SessionFiles::recordWritten(const std::string& path) {
  std::optional<files::GrantKey> key = files::grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  written_.insert(key->file);
}

bool SessionFiles::wasWritten(const std::string& path) const {
  std::optional<files::GrantKey> key = files::grantKey(path, style_);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  return written_.count(key->file) > 0;
}

void SessionFiles::offerChosen(const std::string& path) {
  std::optional<files::GrantKey> key = files::grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  chosen_.insert(key->file);
}

bool SessionFiles::takeChosen(const std::string& path) {
  std::optional<files::GrantKey> key = files::grantKey(path, style_);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  return chosen_.erase(key->file) > 0;
}

}  // namespace quillan::desktop
