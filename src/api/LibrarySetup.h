// Process-wide library set-up: builds the globals once, before anything logs.
#pragma once

// Runs once per process (until the tear-down): creates the process logger and
// reads the environment switches. True when the globals exist.
bool initGlobals();
