// The log tag of the engine core's lines.
#pragma once

inline constexpr const char* kEngineTag = "Engine";
