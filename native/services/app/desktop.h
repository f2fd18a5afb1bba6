// Hand-offs to the desktop: the default handler for an address and the file manager.
#pragma once

#include <functional>
#include <string>

namespace quillan::desktop {

// Runs `fn` on the GUI thread and waits for it; runs it directly when already there or when no
// application object exists.
void onGuiThread(const std::function<void()>& fn);

// Opens an http, https or mailto address with the system's default handler; anything else is
// refused. Throws NativeError.
void openUrl(const std::string& url);

// Shows the file manager with the file selected (Windows: explorer /select; elsewhere the
// desktop's file manager over D-Bus, else the containing folder). `absPath` must be absolute.
// Throws NativeError.
void revealInFileManager(const std::string& absPath);

}  // namespace quillan::desktop
