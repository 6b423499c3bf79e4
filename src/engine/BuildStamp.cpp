/*
 * Hands out the date, time and host name fixed when this file was compiled.
 */
#include "engine/BuildStamp.h"

#ifndef ONDRIX_BUILD_HOST
#define ONDRIX_BUILD_HOST "unknown"
#endif

namespace BuildStamp {

const char* date() {
    return __DATE__;
}

const char* time() {
    return __TIME__;
}

const char* host() {
    return ONDRIX_BUILD_HOST;
}

}  // namespace BuildStamp
