// Process, thread and echo-cancellation hooks that a host or the library
// set-up calls at fixed moments. Linux needs none of them (thread names are
// forgotten by the thread-name registry itself when a thread exits), so each
// is an empty body.
#include <ondrix/ondrix.h>

extern "C" ONDRIX_API void PlatformOnThreadStarted(void) {}
extern "C" ONDRIX_API void PlatformOnProcessStarted(void) {}
extern "C" ONDRIX_API void PlatformOnProcessEnded(void) {}
extern "C" ONDRIX_API void PlatformEnableAec(void) {}
extern "C" ONDRIX_API void PlatformDisableAec(void) {}
