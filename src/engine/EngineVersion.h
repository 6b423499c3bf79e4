// The engine's version text, as the version line, the status report and the
// discovery tool text show it.
#pragma once

inline constexpr const char* kEngineVersion = "1.264.9125";
