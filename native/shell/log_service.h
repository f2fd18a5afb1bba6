#pragma once

#include "shell/method_registry.h"

namespace quillan {

// The page logger's native end: four entry points whose records are accepted and discarded
// (minimum level Info, output to a null sink). The native half keeps no log; with
// QUILLAN_PAGE_LOG=1 in the environment the lines are copied to standard error.
void registerLogService(MethodRegistry& registry);

}  // namespace quillan
