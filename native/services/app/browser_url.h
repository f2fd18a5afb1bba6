// Which addresses may be handed to the system's default handler.
#pragma once

#include <string_view>

namespace quillan::desktop {

// Throws NativeError unless `url` is an http, https or mailto address, the only kinds handed to
// the system: a path or another scheme could start a program.
void checkBrowserUrl(std::string_view url);

}  // namespace quillan::desktop
