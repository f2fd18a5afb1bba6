#include "services/app/folder_probe.h"

#include "common/text.h"
#include "common/uuid.h"
#include "platform/platform.h"
#include "services/app/app_service.h"
#include "services/app/local_files.h"

namespace quillan {

namespace files {

void probeFolderWritable(const std::string& folder) {
  if (folder.empty()) throw NativeError("cannot write in an unnamed folder");
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The same short hidden form as a save's temporary file, so it is recognisable if removing it fails.
    std::string probe = joinPath(folder, ".quillan-" + randomHex(8) + ".probe");
    platform::ExclusiveWrite w = platform::writeFileExclusive(probe, "q", 1, 0600, /*flush=*/false);
    if (w.result == platform::CreateResult::Exists) continue;
    if (w.result == platform::CreateResult::Created) {
      std::string removeError = removeFile(probe);
      if (!removeError.empty()) {
        throw NativeError("cannot write in " + quoteText(folder) + ": failed to remove " + quoteText(probe) + ": " +
                          removeError);
      }
      return;
    }
    std::string cause = w.error;
    if (!w.removeError.empty()) cause += "\nfailed to remove incomplete file: " + w.removeError;
    throw NativeError("cannot write in " + quoteText(folder) + ": " + cause);
  }
  throw NativeError("cannot write in " + quoteText(folder) + ": no free temporary name");
}

std::size_t countPdfsInFolder(const std::string& folder) noexcept {
  try {
    return scanFolder(folder, FolderScan::Pdf).size();
  } catch (...) {
    return 0;
  }
}

}  // namespace files

void registerFolderProbe(MethodRegistry& registry, AppService& service) {
  registry.add("main.AppService.ProbeFolderWritable", 1, [&service](const Json& args) -> Json {
    std::string folder = argString(args, 0);
    // Outputs are saved only in the folders of files handed over in this session; a name in such
    // a folder passes the same check, anything else is refused before the disk is touched.
    service.access().checkSave(files::joinPath(folder, "probe.txt"));
    files::probeFolderWritable(folder);
    return nullptr;
  });
}

}  // namespace quillan
