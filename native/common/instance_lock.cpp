/*
 * Builds the per-user lock file path, creating its "quillan" folder first, and returns "" with the
 * cause in `error` when that fails.
 */
#include "common/instance_lock.h"

#include "platform/platform.h"

namespace quillan {

std::string instanceLockPath(const std::string& localAppData, std::string* error) {
  if (localAppData.empty()) {
    if (error) *error = "the system names no folder for this user's program data (HOME or XDG_DATA_HOME)";
    return {};
  }
  const std::string dir = localAppData + "/quillan";
  if (!platform::makeDirs(dir, 0700, error)) return {};
  return dir + "/app.lock";
}

}  // namespace quillan
