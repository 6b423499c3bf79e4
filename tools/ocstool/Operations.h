// The operations of ocstool other than validate. Each runs on the process
// certificate store through the C interface and returns the exit code; the
// store is saved by the edit itself. All but create expect the store to be
// open already.
#pragma once

#include "CommandLine.h"
#include "Console.h"
#include "ExitCode.h"

namespace ocstool {

// Creates an empty store at the command line's file name. Refuses to replace
// an existing file (or anything else at that path).
ExitCode cmdCreate(const CommandLine& commandLine, const Console& console);

// Store summary: id, file name, version and one line per element.
ExitCode cmdList(const Console& console);
// The descriptor's JSON text as the library returns it.
ExitCode cmdDescriptor(const Console& console);
// The certificate PEM of element `id`.
ExitCode cmdPem(const char* id, const Console& console);
// The details of every certificate in element `id`'s certificate text.
ExitCode cmdShow(const char* id, const Console& console);

ExitCode cmdTagset(const CommandLine& commandLine, const Console& console);
// Element from a certificate PEM file (a1) and, optionally, a key file (a2);
// without a key file the element keeps no key.
ExitCode cmdAdd(const CommandLine& commandLine, const Console& console);
// Element from a PKCS#12 file (a1) opened with the password a2.
ExitCode cmdAddP12(const CommandLine& commandLine, const Console& console);
// Element a1 of the store file a2 (password a3) copied as element id.
ExitCode cmdImport(const CommandLine& commandLine, const Console& console);
ExitCode cmdDel(const char* id, const Console& console);

}  // namespace ocstool
