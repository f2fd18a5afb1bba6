#include "services/app/installation_id.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/fs_path.h"
#include "common/uuid.h"
#include "platform/platform.h"
#include "services/app/local_files.h"

namespace quillan::files {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string installationId(const std::string& appDataDir) {
  // Overlapping first calls must agree on one id, so the whole read-or-create step is serialised.
  // Another process cannot race here as only one copy runs per user; the publish below is
  // atomic all the same, so a reader never sees a half-written file.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);

  if (appDataDir.empty()) throw NativeError("could not determine the user's application-data folder");
  std::string dir = joinPath(appDataDir, "quillan");
  std::string error;
  if (!platform::makeDirs(dir, 0700, &error)) throw NativeError(error);
  std::string path = joinPath(dir, "installation-id");

  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string stored;
    bool missing = false;
    bool found = readWholeFile(path, stored, &missing);
    if (found) {
      std::string id = trimSpace(stored);
      if (isUuidText(id)) return id;
    }
    std::string id = newUuidV4();
    std::string tmp = path + ".tmp-" + randomHex(8);
    platform::ExclusiveWrite w = platform::writeFileExclusive(tmp, id.data(), id.size(), 0600);
    if (w.result != platform::CreateResult::Created) {
      throw NativeError("write " + path + ": " + (w.error.empty() ? errnoText(EEXIST) : w.error));
    }
    platform::MoveResult moved = platform::moveFile(tmp, path, /*replace=*/found, &error);
    if (moved == platform::MoveResult::Moved) return id;
    std::error_code ignored;
    fs::remove(toFsPath(tmp), ignored);
    if (moved == platform::MoveResult::Failed) throw NativeError("write " + path + ": " + error);
    if (moved == platform::MoveResult::Unsupported) {
      // No way to publish without replacing here: the id is written into the new file itself.
      platform::ExclusiveWrite direct = platform::writeFileExclusive(path, id.data(), id.size(), 0600, /*flush=*/true);
      if (direct.result == platform::CreateResult::Created) return id;
      if (direct.result == platform::CreateResult::Failed) throw NativeError("write " + path + ": " + direct.error);
    }
    // Exists: someone else stored an id first; read theirs.
  }
  throw NativeError("write " + path + ": the file keeps changing");
}

}  // namespace quillan::files
