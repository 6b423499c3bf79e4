// When and where this build was made, for the engine's version line.
//
// BuildStamp.cpp is the library's only file that expands __DATE__ and
// __TIME__ and names the build host: text that changes with every build or
// machine would keep any file holding it out of the compiler cache, so it
// stays in one file that takes no time to compile.
#pragma once

namespace BuildStamp {

// Compiler's date of the build, "Mmm dd yyyy".
const char* date();
// Compiler's time of the build, "hh:mm:ss".
const char* time();
// Name of the machine that configured the library's build; "unknown" in a
// program that compiles this file without it.
const char* host();

}  // namespace BuildStamp
