#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/method_registry.h"

namespace quillan {

// Local-machine operations for the page: pickers, reading and saving files, the file manager,
// links and the installation id. Holds no state; the logic lives in local_files, installation_id and desktop.
class AppService {
 public:
  // Start-up work, run by the shell before the window is shown; throws on failure.
  void start() {}

  // Native dialogs; call on the GUI thread.
  std::vector<std::string> selectPDFFiles();
  std::vector<std::string> selectImageFiles();
  Json selectPDFFolder();    // {"paths": [...], "cancelled": bool}
  Json selectImageFolder();  // {"paths": [...], "cancelled": bool}

  std::string readLocalFile(const std::string& path);
  std::string saveFileUnique(const std::string& path, std::string_view data);
  void revealInFinder(const std::string& path);
  void openBrowser(const std::string& url);
  std::string getInstallationID();
};

void registerAppService(MethodRegistry& registry, AppService& service);

}  // namespace quillan
