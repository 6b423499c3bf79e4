/*
 * Writes the tool's text by length, since a string_view need not end in a null character. Lines
 * that quiet mode may drop go through say(), which hands the rest to always(); usage text goes to
 * always() directly, and warnings go to standard error. Text for standard output is flushed after
 * its line end.
 */
#include "Console.h"

#include <cstdio>
#include <string>

#include "BuildTime.h"

namespace ocstool {
namespace {

constexpr std::string_view kEngineVersion = "1.264.9125";
constexpr std::string_view kBuildFlavour = "[RELEASE]";
constexpr std::string_view kPlatformName = "linux_x64";
constexpr std::string_view kNotice = "Ondrix group voice-and-data communication engine - certificate store tool";

constexpr std::string_view kUsage[] = {
    "usage: ocstool <file_name> [--pass:<passwordHexString>] [--tags:<tags>] [--quiet] <operation> ...",
    "\tOperations:",
    "\t\tcreate",
    "\t\tlist",
    "\t\tdescriptor",
    "\t\tpem <id>",
    "\t\tadd <id> <certificate_pem_file> [<private_key_pem_file>]",
    "\t\taddp12 <id> <p12_or_pfx_file> [p12_export_password]",
    "\t\timport <id> <srcId> <srcFile> [srcPasswordHexString]",
    "\t\t  (--tags: overrides tags; if omitted, tags are copied from the source element)",
    "\t\tdel <id>",
    "\t\tshow <id>",
    "\t\ttagset <id>",
    "\t\tvalidate",
    "",
    "\tValidate exit codes:",
    "\t\t0  OK",
    "\t\t3  file not found",
    "\t\t9  file read error or file too small",
    "\t\t8  corrupted certstore (digest or contents)",
    "\t\t11 cannot open certstore",
    "\t\t12 not an Ondrix certstore",
    "\t\t13 unsupported certstore version",
    "\t\t14 wrong password",
};

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void Console::say(std::string_view line) const {
    if (!quiet_) {
        always(line);
    }
}

void Console::always(std::string_view line) {
    writeOut(line);
    writeOut("\n");
    std::fflush(stdout);
}

// Standard output is flushed first, so that earlier output appears before the warning when both
// streams go to one terminal.
void Console::warn(std::string_view line) {
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

void Console::alwaysText(std::string_view text) {
    writeOut(text);
    // The empty test comes first because back() on an empty view is undefined; empty text thus
    // prints one line end.
    if (text.empty() || text.back() != '\n') {
        writeOut("\n");
    }
    std::fflush(stdout);
}

void Console::printUsage() {
    for (const std::string_view line : kUsage) {
        always(line);
    }
}

// Goes through say() line by line, so quiet mode drops the whole banner, rules included.
void Console::printBanner() const {
    // The parentheses matter: braces would build a two-character string from 81 and '-'.
    const std::string rule(81, '-');
    say(rule);
    say(std::string("Ondrix Certstore Tool version ")
            .append(kEngineVersion)
            .append(" ")
            .append(kBuildFlavour)
            .append(" for ")
            .append(kPlatformName));
    say(kNotice);
    say(std::string("Build time: ") + buildTime());
    say(std::string("Revision: ") + ONDRIX_TOOL_REVISION);
    say(rule);
}

}  // namespace ocstool
