#include "services/pdf/engine_mounts.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "services/pdf/pdf_windows.h"

namespace quillan {

std::vector<pdf::Mount> platformEngineMounts() {
#ifdef _WIN32
  std::vector<pdf::Mount> mounts = windowsDriveMounts([](const std::string& root) {
    std::error_code ec;
    return std::filesystem::is_directory(root, ec);
  });
  const char* windir = std::getenv("WINDIR");
  mounts.push_back(windowsFontMount(windir != nullptr && *windir != '\0' ? windir : "C:\\Windows"));
  return mounts;
#else
  return {pdf::Mount{"/", "/"}, pdf::Mount{"/usr/share/fonts", "/usr/share/fonts"}};
#endif
}

std::vector<std::string> platformHiddenFolders() {
#ifdef _WIN32
  return {};
#else
  return {"/proc", "/sys", "/dev"};
#endif
}

std::string platformEnginePath(std::string_view localPath) {
#ifdef _WIN32
  return windowsToEnginePath(localPath);
#else
  return std::string(localPath);
#endif
}

}  // namespace quillan
