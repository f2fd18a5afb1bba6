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

  // Opens the browser at the hosted backend's authorize address `authUrl` and returns once the
  // browser's return has been turned into a session (or a refusal) for the page.
  void loginWithGoogle(const std::string& authUrl);

  // Ends every LoginWithGoogle still waiting for the browser; each then fails with
  // "sign-in cancelled". With none waiting nothing happens.
  void cancelLoginWithGoogle() { canceller_.cancelAll(); }

 private:
  EventSink& events_;
  auth::SignInCanceller canceller_;
};

void registerAuthService(MethodRegistry& registry, AuthService& service);

}  // namespace quillan
