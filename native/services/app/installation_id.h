// The installation id: one UUID kept in the per-user roaming application-data folder.
#pragma once

#include <string>

namespace quillan::files {

// The installation id stored as "quillan/installation-id" under `appDataDir` (the per-user
// roaming application-data folder; empty means it could not be determined). A stored id in any
// accepted UUID form is returned exactly as stored (trimmed); a missing or unreadable-format
// file is replaced by a fresh random id. Overlapping calls in this process yield one id.
// Throws NativeError.
std::string installationId(const std::string& appDataDir);

}  // namespace quillan::files
