#include <gtest/gtest.h>

#include <vector>

#include "services/window/window_service.h"

namespace quillan {
namespace {

struct Recorder : EventSink {
  std::vector<std::string> names;
  void emitEvent(const std::string& name, const Json& data) override {
    EXPECT_TRUE(data.is_null());
    names.push_back(name);
  }
};

TEST(CloseGuard, HookFollowsTheFlags) {
  Recorder events;
  WindowService w;
  int closeRequests = 0;
  w.setEventSink(&events);
  w.setCloseRequester([&] {
    ++closeRequests;
    EXPECT_TRUE(w.allowClose());  // the permission is visible before the close is requested
  });

  EXPECT_TRUE(w.onWindowClosing());  // unguarded: proceeds, no event
  EXPECT_TRUE(events.names.empty());

  w.SetCloseGuard(true);
  EXPECT_FALSE(w.onWindowClosing());  // refused and reported, every time
  EXPECT_FALSE(w.onWindowClosing());
  EXPECT_EQ(events.names, (std::vector<std::string>{"window:close-requested", "window:close-requested"}));

  w.ForceClose();  // permitted while still guarded
  EXPECT_EQ(closeRequests, 1);
  EXPECT_TRUE(w.onWindowClosing());
  EXPECT_FALSE(w.allowClose());       // the permission is one-shot
  EXPECT_FALSE(w.onWindowClosing());  // guarded again

  w.SetCloseGuard(false);
  EXPECT_TRUE(w.onWindowClosing());
}

}  // namespace
}  // namespace quillan
