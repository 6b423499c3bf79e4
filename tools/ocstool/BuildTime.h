// When this program was compiled, for its banner.
//
// BuildTime.cpp is the only file of the program that expands __DATE__ and
// __TIME__: text that changes with every build keeps the file holding it out
// of the compiler cache, so it stays in one file that takes no time to compile.
#pragma once

namespace ocstool {

// Compiler's date and time of the build, "Mmm dd yyyy @ hh:mm:ss".
const char* buildTime();

}  // namespace ocstool
