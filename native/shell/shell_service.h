// What the page asks of the program's place on the desktop: the files a second start (or the
// command line) handed over, the tray's texts and state, keeping running in the tray, and
// starting with the system.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "shell/method_registry.h"

namespace quillan {

inline constexpr const char* kFilesHandedOverEvent = "files:handed-over";
// The tray's "Paste image" (its "Capture screen area" sends the capture shortcut's own event).
inline constexpr const char* kTrayPasteEvent = "tray:paste";

class ShellService {
 public:
  void setEventSink(EventSink* events) { events_ = events; }

  // Files taken like a drop ({"pdf": [...], "images": [...]}), held until the page takes them;
  // the page is told that some wait.
  void handOver(const Json& dropped);
  // What waits, emptied; {"pdf": [], "images": []} when nothing does.
  Json takeHandedOver();

  // The tray's menu labels and tooltip from the page (its language, a run's figure). GUI thread.
  std::function<void(const Json& texts)> onTrayTexts;
  // Whether a tray icon is shown now.
  std::function<bool()> trayShown;

  void setKeepInTray(bool on) { keepInTray_.store(on); }
  bool keepInTray() const { return keepInTray_.load(); }

  // {"trayAvailable", "keepInTray", "autostart", "startHidden"}
  Json desktopSettings() const;
  Json setAutostart(bool enabled, bool hidden);

 private:
  EventSink* events_ = nullptr;
  std::mutex mutex_;
  Json pending_ = Json{{"pdf", Json::array()}, {"images", Json::array()}};
  std::atomic<bool> keepInTray_{false};
};

void registerShellService(MethodRegistry& registry, ShellService& service);

}  // namespace quillan
