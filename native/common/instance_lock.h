// Where the lock that keeps one copy of the program running per user lives:
// "<local app data>/quillan/app.lock".
#pragma once

#include <string>

namespace quillan {

// The lock file's path below `localAppData` (the user's own folder for local program data),
// making "quillan" there with mode 0700 when it is missing. "" with the cause in `error` when
// there is no such folder or it cannot be made: the lock is then never looked for in a folder
// other users can write (such as /tmp), where one of them could take it first and keep the
// program from starting, or put a link in its place.
std::string instanceLockPath(const std::string& localAppData, std::string* error);

}  // namespace quillan
