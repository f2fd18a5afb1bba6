/*
 * Keeps two kinds of permission per path, both keyed by grantKey, which rejects some paths:
 * written outputs as session grants in a grant store that may be opened, and one-time write offers
 * for save-dialog answers in a mutex-guarded set.
 */
#include "services/desktop/session_files.h"

#include <optional>

namespace quillan::desktop {

SessionFiles::SessionFiles(files::PathStyle style)
    : style_(style), own_(std::make_unique<files::GrantStore>(style)), store_(*own_) {}

SessionFiles::SessionFiles(files::GrantStore* store, files::PathStyle style)
    : style_(style), own_(store ? nullptr : std::make_unique<files::GrantStore>(style)), store_(store ? *store : *own_) {}

void SessionFiles::recordWritten(const std::string& path) {
  // Rejected paths are dropped, and wasWritten gives false for them as well.
  if (!files::grantKey(path, style_)) return;
  store_.grantForSession(files::StoredGrantKind::WrittenOutput, path, files::kSessionOwner, files::kAllowOpen);
}

bool SessionFiles::wasWritten(const std::string& path) const {
  std::optional<files::GrantKey> key = files::grantKey(path, style_);
  if (!key) return false;
  // Only the session's own written outputs: a PDF kept for its paused job may be opened by the
  // PDF engine, never handed to the system.
  files::GrantFilter written{&files::kSessionOwner, files::StoredGrantKind::WrittenOutput};
  return store_.permitting(*key, files::kAllowOpen, written).has_value();
}

void SessionFiles::offerChosen(const std::string& path) {
  std::optional<files::GrantKey> key = files::grantKey(path, style_);
  if (!key) return;
  std::lock_guard lock(mutex_);
  // Keyed by the key's file value, so spellings grantKey maps to one file share one offer.
  chosen_.insert(key->file);
}

bool SessionFiles::takeChosen(const std::string& path) {
  std::optional<files::GrantKey> key = files::grantKey(path, style_);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  // erase uses the offer up: a second call for the same path returns false.
  return chosen_.erase(key->file) > 0;
}

}  // namespace quillan::desktop
