// The checks every engine export makes first, in this order, and the
// refusal of exports whose engine part is not in this build. Each logs under
// "====OndrixInterface====" and names the export.
#pragma once

#include <string>

#include "api/ApiResult.h"

namespace OndrixApi {

// The layer is initialised; otherwise the warning "not initialized in %s"
// (not while the library is being torn down) and false: the export returns
// -2.
bool checkInitialized(const char* exportName);

// The run state is rsStarted; otherwise the warning "not started in %s" and
// false: the export returns -5.
bool checkStarted(const char* exportName);

// Check 1 and, when `needsStarted`, check 2: arOk, or the code the export
// returns at once (-2 or -5).
ApiResult checkExport(const char* exportName, bool needsStarted);

// An export's copy of a C text argument: null is the empty text.
inline std::string copyArgument(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace OndrixApi
