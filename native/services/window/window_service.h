#pragma once

#include <atomic>
#include <functional>

#include "shell/method_registry.h"

namespace quillan {

// The native half of the close guard: the page tells it whether a guard is active, and the
// window's closing hook asks it whether a close may proceed.
class WindowService {
 public:
  void start() {}

  // How ForceClose asks the shell to close the main window (set once the window exists).
  void setCloseRequester(std::function<void()> requestClose) { requestClose_ = std::move(requestClose); }
  void setEventSink(EventSink* events) { events_ = events; }

  void SetCloseGuard(bool enabled) { hasGuards_.store(enabled); }
  void ForceClose();

  // The closing hook: true lets the close proceed. A refused close is reported to the page.
  bool onWindowClosing();

  bool hasGuards() const { return hasGuards_.load(); }
  bool allowClose() const { return allowClose_.load(); }

 private:
  std::atomic<bool> hasGuards_{false};
  std::atomic<bool> allowClose_{false};
  std::function<void()> requestClose_;
  EventSink* events_ = nullptr;
};

void registerWindowService(MethodRegistry& registry, WindowService& service);

}  // namespace quillan
