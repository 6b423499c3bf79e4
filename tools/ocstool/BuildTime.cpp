/*
 * Joins the compiler's date and time macros into one literal.
 */
#include "BuildTime.h"

namespace ocstool {

const char* buildTime() {
    return __DATE__ " @ " __TIME__;
}

}  // namespace ocstool
