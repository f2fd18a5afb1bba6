#include "services/window/window_service.h"

namespace quillan {

void WindowService::ForceClose() {
  // The permission is stored before the close is requested, so the hook it triggers sees it.
  allowClose_.store(true);
  if (requestClose_) requestClose_();
}

bool WindowService::onWindowClosing() {
  if (allowClose_.load()) {
    allowClose_.store(false);
    return true;
  }
  if (hasGuards_.load()) {
    if (events_) events_->emitEvent("window:close-requested", nullptr);
    return false;
  }
  return true;
}

void registerWindowService(MethodRegistry& registry, WindowService& service) {
  registry.add("main.WindowService.SetCloseGuard", 1, [&service](const Json& args) -> Json {
    service.SetCloseGuard(argBool(args, 0));
    return nullptr;
  });
  registry.add("main.WindowService.ForceClose", 0, [&service](const Json&) -> Json {
    service.ForceClose();
    return nullptr;
  });
}

}  // namespace quillan
