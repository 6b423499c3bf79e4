// Result codes, run states and the log tag of the C interface.
#pragma once

#include <cstdint>

// Every ondrix* export that returns an integer returns one of these.
enum ApiResult : std::int32_t {
    arOk = 0,
    arGeneralFailure = -1,
    arNotInitialized = -2,
    arAlreadyInitialized = -3,
    arRequestFailed = -4,
    arNotStarted = -5,
    arAlreadyStarted = -6,
    arCryptoModuleFailed = -8,
    arAlreadyRegistered = -9,
};

// The run state of the C interface, kept in the process globals.
enum RunState : std::uint32_t {
    rsStopped = 0,
    rsStarting = 1,
    rsStarted = 2,
    rsStopping = 3,
};

// "rsStopped", "rsStarting", "rsStarted", "rsStopping", or "***UNKNOWN***".
const char* runStateName(std::uint32_t state);

namespace OndrixApi {

// Tag of every line the exports log.
inline constexpr char kInterfaceTag[] = "====OndrixInterface====";

}  // namespace OndrixApi
