/*
 * Maps a run state number to a fixed text; numbers outside the enum also get one.
 */
#include "api/ApiResult.h"

const char* runStateName(std::uint32_t state) {
    switch (state) {
        case rsStopped: return "rsStopped";
        case rsStarting: return "rsStarting";
        case rsStarted: return "rsStarted";
        case rsStopping: return "rsStopping";
        default: return "***UNKNOWN***";
    }
}
