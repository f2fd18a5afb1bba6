#include "services/auth/auth_service.h"

#include "services/app/desktop.h"

namespace quillan {

void AuthService::loginWithGoogle(const std::string& authUrl) {
  // The same hand-off as OpenBrowser, with the same refusal of anything but web addresses.
  auth::signInWithBrowser(
      authUrl, events_, [](const std::string& url) { desktop::openUrl(url); }, {}, &canceller_);
}

void registerAuthService(MethodRegistry& registry, AuthService& service) {
  registry.add("main.AuthService.LoginWithGoogle", 1, [&service](const Json& args) -> Json {
    service.loginWithGoogle(argString(args, 0));
    return nullptr;
  });
  registry.add("main.AuthService.CancelLoginWithGoogle", 0, [&service](const Json&) -> Json {
    service.cancelLoginWithGoogle();
    return nullptr;
  });
}

}  // namespace quillan
