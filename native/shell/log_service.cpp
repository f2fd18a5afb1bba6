#include "shell/log_service.h"

namespace quillan {

void registerLogService(MethodRegistry& registry) {
  struct Entry {
    std::uint32_t id;
    const char* name;
  };
  for (const Entry& e : {Entry{2172267022u, "log.Debug"}, Entry{3505147743u, "log.Info"},
                         Entry{4057902959u, "log.Warning"}, Entry{448923089u, "log.Error"}}) {
    registry.addWithId(e.id, e.name, 2, [](const Json& args) -> Json {
      if (!args.at(0).is_string()) throw NativeError("log message must be text");
      return nullptr;  // discarded by design
    });
  }
}

}  // namespace quillan
