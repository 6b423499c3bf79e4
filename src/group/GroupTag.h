// The log tag of every group line.
#pragma once

inline constexpr const char kGroupTag[] = "Group";
