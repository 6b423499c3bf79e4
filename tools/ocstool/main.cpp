// ocstool: administers certificate-store files through libondrix.so.
//
//   ocstool <file_name> [--pass:<hex>] [--tags:<tags>] [--quiet] <operation> ...
//
// Its own output goes to standard output; the library's log lines (errors
// and worse) go to standard error, so the output of list, descriptor, pem and
// show can be piped. The store password is never printed.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CommandLine.h"
#include "Console.h"
#include "ExitCode.h"
#include "Operations.h"
#include "StoreValidation.h"
#include "ondrix/ondrix.h"

namespace ocstool {
namespace {

constexpr std::int32_t kLogLevelError = 1;
// The largest store file ondrixOpenCertStore (and so an engine) opens.
constexpr std::uint64_t kLibraryStoreBound = std::uint64_t{16} << 20;

ExitCode usage() {
    Console::printUsage();
    return kExitUsage;
}

// Operations that act on an element; `id` is known to be present.
ExitCode runElementOperation(std::string_view operation, const CommandLine& commandLine, const Console& console) {
    const char* id = commandLine.id();
    if (operation == "pem") {
        return cmdPem(id, console);
    }
    if (operation == "tagset") {
        return cmdTagset(commandLine, console);
    }
    if (operation == "add") {
        return cmdAdd(commandLine, console);
    }
    if (operation == "addp12") {
        return cmdAddP12(commandLine, console);
    }
    if (operation == "import") {
        return cmdImport(commandLine, console);
    }
    if (operation == "del") {
        return cmdDel(id, console);
    }
    return cmdShow(id, console);
}

bool isElementOperation(std::string_view operation) {
    for (const std::string_view known : {"pem", "tagset", "add", "addp12", "import", "del", "show"}) {
        if (operation == known) {
            return true;
        }
    }
    return false;
}

// A store above the library's bound (written by a build without it) opens
// here so that it can be listed, exported and shrunk, but no engine opens
// it: the administrator is told so.
void warnWhenAboveTheLibraryBound(const char* fileName) {
    struct stat status {};
    if (::stat(fileName, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > kLibraryStoreBound) {
        Console::warn("WARNING: the certstore is " + std::to_string(status.st_size) +
                      " bytes, above the bound of " + std::to_string(kLibraryStoreBound) +
                      " bytes for a store the library opens: list, descriptor, pem, show and del work, an edit may not "
                      "make it larger; remove elements until it is below the bound");
    }
}

ExitCode run(int argc, const char* const* argv) {
    if (argc < 2) {
        return usage();
    }
    CommandLine commandLine;
    if (parseCommandLine(argc, argv, commandLine) != ParseOutcome::kOk) {
        return usage();
    }
    if (commandLine.fileName() == nullptr || commandLine.operation() == nullptr) {
        return usage();
    }
    const Console console(commandLine.quiet);
    const std::string_view operation = commandLine.operation();
    if (operation == "validate") {
        return validateStoreFile(commandLine.fileName(), commandLine.passwordOrNull(), console);
    }
    console.printBanner();
    if (operation == "create") {
        return cmdCreate(commandLine, console);
    }
    warnWhenAboveTheLibraryBound(commandLine.fileName());
    if (ondrixOpenCertStoreForAdministration(commandLine.fileName(), commandLine.passwordOrNull()) != 0) {
        console.say("ERROR: failed to open certstore");
        return kExitNotOpened;
    }
    if (operation == "list") {
        return cmdList(console);
    }
    if (operation == "descriptor") {
        return cmdDescriptor(console);
    }
    if (!isElementOperation(operation)) {
        Console::always("ERROR: unknown operation");
        return usage();
    }
    if (commandLine.id() == nullptr) {
        Console::always("ERROR: no ID provided");
        return usage();
    }
    return runElementOperation(operation, commandLine, console);
}

}  // namespace
}  // namespace ocstool

int main(int argc, char** argv) {
    // The library is released however the program ends after this point,
    // which closes the store and writes the log lines still queued.
    std::atexit([] { ondrixWin32LibraryDeinit(); });
    ondrixWin32LibraryInit();
    ondrixSetLogLevel(ocstool::kLogLevelError);
    return ocstool::run(argc, argv);
}
