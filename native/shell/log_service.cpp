#include "shell/log_service.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quillan {

void registerLogService(MethodRegistry& registry) {
  struct Entry {
    std::uint32_t id;
    const char* name;
    const char* level;
  };
  // Kept nowhere by default. QUILLAN_PAGE_LOG=1 copies the page's lines to standard error, so a
  // test that kills the program can still tell what its page was doing.
  const char* toStderr = std::getenv("QUILLAN_PAGE_LOG");
  const bool echo = toStderr != nullptr && std::string(toStderr) == "1";
  for (const Entry& e : {Entry{2172267022u, "log.Debug", "debug"}, Entry{3505147743u, "log.Info", "info"},
                         Entry{4057902959u, "log.Warning", "warning"}, Entry{448923089u, "log.Error", "error"}}) {
    const char* level = e.level;
    registry.addWithId(e.id, e.name, 2, [echo, level](const Json& args) -> Json {
      if (!args.at(0).is_string()) throw NativeError("log message must be text");
      if (echo) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::fprintf(stderr, "page %s: %s\n", level, args.at(0).get_ref<const std::string&>().c_str());
        std::fflush(stderr);
      }
      return nullptr;
    });
  }
}

}  // namespace quillan
