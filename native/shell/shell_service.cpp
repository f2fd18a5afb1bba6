/*
 * Holds files handed over from outside until the page collects them, and exposes desktop settings
 * to the page. handOver merges new PDF and image paths into pending_ under mutex_ and then emits
 * kFilesHandedOverEvent; the page answers by calling TakeHandedOverFiles, which returns the lists
 * and empties them. Each registered method captures the service by reference, so the service must
 * outlive every call through the registry.
 */
#include "shell/shell_service.h"

#include <algorithm>

#include "services/app/autostart.h"

namespace quillan {

namespace {

// A non-array is ignored; non-text entries and paths already listed are skipped, so list ["a"]
// with ["a","b",3] becomes ["a","b"].
void appendNew(Json& list, const Json& more) {
  if (!more.is_array()) return;
  for (const Json& path : more) {
    if (path.is_string() && std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  }
}

}  // namespace

void ShellService::handOver(const Json& dropped) {
  {
    std::lock_guard lock(mutex_);
    appendNew(pending_["pdf"], dropped.value("pdf", Json::array()));
    appendNew(pending_["images"], dropped.value("images", Json::array()));
    // The event fires whenever anything is pending, even if this call added nothing new.
    if (pending_["pdf"].empty() && pending_["images"].empty()) return;
  }
  // Emitted after the lock is released, so the sink runs without holding mutex_.
  if (events_) events_->emitEvent(kFilesHandedOverEvent, nullptr);
}

Json ShellService::takeHandedOver() {
  std::lock_guard lock(mutex_);
  Json out = std::move(pending_);
  // Reset to two empty arrays so the next take returns empty lists, not null.
  pending_ = Json{{"pdf", Json::array()}, {"images", Json::array()}};
  return out;
}

Json ShellService::desktopSettings() const {
  const autostart::State state = autostart::read();
  // startHidden reads true only while autostart is enabled.
  return Json{{"trayAvailable", trayShown ? trayShown() : false},
              {"keepInTray", keepInTray()},
              {"autostart", state.enabled},
              {"startHidden", state.enabled && state.hidden}};
}

Json ShellService::setAutostart(bool enabled, bool hidden) {
  std::string error;
  // Hidden is forced off when autostart is disabled; on failure the error text reaches the page as
  // the call's message.
  if (!autostart::write(autostart::State{enabled, enabled && hidden}, &error)) throw NativeError(error);
  return desktopSettings();
}

void registerShellService(MethodRegistry& registry, ShellService& service) {
  registry.add("main.ShellService.TakeHandedOverFiles", 0, [&service](const Json&) -> Json { return service.takeHandedOver(); });
  registry.add("main.ShellService.GetDesktopSettings", 0, [&service](const Json&) -> Json { return service.desktopSettings(); },
               CallThread::Gui);
  registry.add("main.ShellService.SetKeepInTray", 1, [&service](const Json& args) -> Json {
    service.setKeepInTray(argBool(args, 0));
    return nullptr;
  });
  registry.add(
      "main.ShellService.SetAutostart", 2,
      [&service](const Json& args) -> Json { return service.setAutostart(argBool(args, 0), argBool(args, 1)); },
      CallThread::Gui);
  registry.add(
      "main.ShellService.SetTrayTexts", 1,
      [&service](const Json& args) -> Json {
        // The tray callback is optional; without one the texts are checked and then dropped.
        if (!args[0].is_object()) throw NativeError("argument 1: expected an object");
        if (service.onTrayTexts) service.onTrayTexts(args[0]);
        return nullptr;
      },
      CallThread::Gui);
}

}  // namespace quillan
