// What the library set-up and the logging exports need of the engine
// lifecycle: the two executors of the C-interface layer ("apiCallQ",
// "apiNotificationQ") and the stop sequence run at de-initialisation.
// They answer from the layer's state in ApiLayer.h, which the lifecycle
// exports create and destroy.
#pragma once

#include "foundation/UniqueFunction.h"

namespace OndrixApi {

// True when "apiCallQ" and "apiNotificationQ" both exist.
bool apiExecutorsExist();

// Posts `task` as `taskName` (a literal) to "apiNotificationQ". False, and
// `task` destroyed unrun, when that executor does not exist. Runs under the
// process logger's mutex (from the logger's output hook), so it must not log.
bool postToApiNotificationQueue(const char* taskName, UniqueFunction<void()> task);

// The engine part of the process-detach step: stops a running engine and
// waits for rsStopped (_internal_ondrixStop with wait). The engine and the
// executors stay; the detach step's ondrixShutdown calls are refused anyway
// while the busy flag is set.
void stopEngineForDeinit();

}  // namespace OndrixApi
