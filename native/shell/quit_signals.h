// SIGTERM and SIGINT close the window the normal way, so the web view writes out what it keeps
// (Chromium writes local storage lazily and loses recent writes on a hard kill).
#pragma once

#include <functional>

class QObject;

namespace quillan {

// From the first such signal on, `close` runs once on the GUI thread. Does nothing on Windows.
void closeOnTerminationSignals(QObject* owner, std::function<void()> close);

}  // namespace quillan
