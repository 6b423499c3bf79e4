// Process-wide library set-up: builds the globals once, before anything logs,
// and tears them down again.
//
// Today the globals are the process logger and the switches read from the
// environment. Set-up and tear-down run on the caller's thread; a mutex keeps
// two set-ups (or a set-up and a tear-down) from overlapping, but no other
// call into the library may overlap the tear-down.
#pragma once

// Runs once per process until the tear-down: creates the process logger (a
// ConsoleLogger with the source name "com.veskalab.ondrix"), publishes and
// enables it, applies ONDRIX_LOG_LEVEL and ONDRIX_LOG_SYSLOG, and reads
// ONDRIX_TRACK_TE_OPERATIONS into the executors' operation-tracking switch.
// True when the globals exist (also when they already did); a failed set-up
// leaves nothing behind and may be tried again.
bool initGlobals();

// Undoes initGlobals: unpublishes the process logger, writes the lines it
// still holds and deletes it. Does nothing when the globals do not exist; a
// later initGlobals builds them afresh.
void deinitGlobals();
