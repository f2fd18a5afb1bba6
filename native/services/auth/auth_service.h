#pragma once

#include "services/auth/loopback.h"
#include "shell/method_registry.h"

namespace quillan {

// The browser sign-in (logic in loopback).
class AuthService {
 public:
  explicit AuthService(EventSink& events) : events_(events) {}

  // Start-up work, run by the shell before the window is shown; throws on failure.
  void start() {}

  EventSink& events() { return events_; }

  // Opens the browser at `authUrl` and returns once it has delivered the sign-in.
  void loginWithGoogle(const std::string& authUrl);

 private:
  EventSink& events_;
};

void registerAuthService(MethodRegistry& registry, AuthService& service);

}  // namespace quillan
