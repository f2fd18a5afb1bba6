// Ending the program from outside closes the window the normal way, so the web view writes out
// what it keeps (Chromium writes local storage lazily and loses recent writes on a hard kill):
// SIGTERM and SIGINT elsewhere, the end of the user's session (log-off, shut-down) on Windows.
#pragma once

#include <functional>

class QObject;

namespace quillan {

// POSIX: from the first SIGTERM or SIGINT on, `close` runs once on the GUI thread.
// Windows: when the session ends, the program's windows are closed as if the user had closed
// them: the window's closing hook decides, so a close it refuses (a run is going on, and the page
// says so) keeps the session from ending, and the system lists the program as the one that
// prevents it. `close` is not used there.
void closeOnTerminationSignals(QObject* owner, std::function<void()> close);

}  // namespace quillan
