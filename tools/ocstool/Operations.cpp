/*
 * Carries out the one query or edit an ocstool run asks for and turns its outcome into an exit
 * code. Queries take the store's JSON descriptor or an element's PEM from the library, parse it
 * and print the result. Edits that need files check them before they call the library, so a bad
 * argument leaves the store as it was. The two edits that load certificates from files hold a
 * LibraryLines around the call and look in the log for the reason when it fails. Creating a store
 * works on the file system first: it claims the name, then lets the library write there.
 */
#include "Operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "DescriptorReader.h"
#include "FileReading.h"
#include "LibraryLines.h"
#include "ondrix/ondrix.h"

namespace ocstool {
namespace {

// How the store's line on a certificate, key or PKCS#12 bundle that did not
// load begins; the reason follows in brackets.
constexpr const char* kNotLoaded = "Certificate and/or keys could not be loaded";
// How the reason begins when it is the key that was refused.
constexpr const char* kKeyRefused = "the private key is ";

// Copies the library's text and turns null into an empty string, so that callers have one case to
// test: cmdShow takes empty as "not found".
std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The open store's descriptor; false, with "Store appears corrupted.", when
// its text does not read.
bool readOpenStore(StoreDescriptor& descriptor, const Console& console) {
    if (!readStoreDescriptor(textOf(ondrixGetCertStoreDescriptor()), descriptor)) {
        console.say("Store appears corrupted.");
        return false;
    }
    return true;
}

// Uses the static Console functions, not the caller's console object, which is the one that
// carries the quiet flag.
ExitCode missingArgument(const char* message) {
    Console::always(message);
    Console::printUsage();
    return kExitMissingFileArgument;
}

// Shared ending of the edits. Callers build `success` before the outcome is known, so everything
// they put into it must be valid on failure too.
ExitCode reportSaved(bool saved, const std::string& success, const Console& console) {
    if (!saved) {
        console.say("ERROR: failed to save data");
        return kExitNotSaved;
    }
    console.say(success);
    return kExitOk;
}

void printCertificate(std::size_t index, const char* id, const CertificateSummary& summary) {
    // The labels end with the opening bracket and this adds the closing one, so an empty value
    // still shows as "[]".
    const auto field = [](const char* label, const std::string& value) {
        Console::always(std::string(label) + value + "]");
    };
    field("index............: [", std::to_string(index));
    field("id...............: [", id);
    field("serial...........: [", summary.serial);
    field("subject..........: [", summary.subject);
    field("issuer...........: [", summary.issuer);
    field("selfSigned.......: [", summary.selfSigned ? "1" : "0");
    field("version..........: [", std::to_string(summary.version));
    field("notBefore........: [", summary.notBefore);
    field("notAfter.........: [", summary.notAfter);
}

// The file `path` names once the symbolic links of its last component are
// followed (a relative target read from the link's folder); `path` itself
// when it is no link, and the last link when the chain cannot be followed.
std::string linkedFile(std::string path) {
    // The bound ends a cycle such as a -> b -> a, which would otherwise loop for good; the result
    // is then still a link.
    for (int links = 0; links < 40; ++links) {
        struct stat status {};
        char target[PATH_MAX];
        // A path that does not exist ends the walk too. For a link to a missing file that is the
        // wanted answer: the name at which the file is to be created.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            break;
        }
        const ssize_t length = ::readlink(path.c_str(), target, sizeof(target));
        // readlink cuts a long target without an error and adds no terminating zero. A result that
        // fills the buffer may therefore be cut, and is not used.
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof(target)) {
            break;
        }
        const std::string text(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        // For the link "/srv/a/store" the target "../b/real" gives "/srv/a/../b/real", while
        // "/b/real" replaces the whole path. A link named without a slash lies in the working
        // folder, so its target already reads correctly from there.
        path = text[0] == '/' || slash == std::string::npos ? text : path.substr(0, slash + 1) + text;
    }
    return path;
}

}  // namespace

ExitCode cmdCreate(const CommandLine& commandLine, const Console& console) {
    const std::string fileName = commandLine.fileName();
    // Claiming the name first makes the refusal to replace a file exact,
    // also against another ocstool creating the same file meanwhile; the
    // library's save then renames the new store over this empty claim. A
    // name that is a symbolic link is followed, as the library's save
    // follows it: the claim is the file the link names.
    const std::string claimed = linkedFile(fileName);
    // O_EXCL makes the test for an existing file and its creation one step in the kernel; a
    // separate test beforehand would leave a gap between the two. Mode 0600 keeps the claim to its
    // owner.
    const int claim = ::open(claimed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Other failures, such as a missing folder or no permission, are not reported here: `claim`
    // stays negative and the library's own attempt decides the outcome.
    if (claim < 0 && errno == EEXIST) {
        console.say("ERROR: certstore file '" + fileName + "' already exists; it is not replaced");
        console.say("ERROR: failed to create certstore");
        return kExitNotCreated;
    }
    // Only the file's presence holds the name, so the descriptor is not needed any longer.
    if (claim >= 0) {
        ::close(claim);
    }
    if (ondrixCreateCertStore(fileName.c_str(), commandLine.passwordOrNull()) != 0) {
        // Only a file this call made is removed. Left behind, the empty claim would make the next
        // create fail with "already exists".
        if (claim >= 0) {
            ::unlink(claimed.c_str());
        }
        console.say("ERROR: failed to create certstore");
        return kExitNotCreated;
    }
    console.say("Created certstore " + fileName);
    return kExitOk;
}

ExitCode cmdList(const Console& console) {
    StoreDescriptor descriptor;
    if (!readOpenStore(descriptor, console)) {
        return kExitCorrupted;
    }
    Console::always("id................: " + descriptor.id);
    Console::always("fileName..........: " + descriptor.fileName);
    Console::always("version...........: " + std::to_string(descriptor.version));
    Console::always(std::to_string(descriptor.elements.size()) + " CERTIFICATES");
    for (const StoreElement& element : descriptor.elements) {
        // An element "web" with a key and the tags "a" prints as "web  (CERTIFICATE  + PRIVATE
        // KEY) [a]" after a tab.
        Console::always("\t" + element.id + "  (CERTIFICATE" + (element.hasPrivateKey ? "  + PRIVATE KEY)" : " ONLY)") +
                        " [" + element.tags + "]");
    }
    return kExitOk;
}

ExitCode cmdDescriptor(const Console& console) {
    const std::string text = textOf(ondrixGetCertStoreDescriptor());
    StoreDescriptor descriptor;
    // The parsed descriptor is dropped: parsing only makes sure that text which does not read ends
    // in kExitCorrupted instead of being printed as a good result.
    if (!readStoreDescriptor(text, descriptor)) {
        console.say("Store appears corrupted.");
        return kExitCorrupted;
    }
    Console::always(text);
    return kExitOk;
}

// Looks the element up in the parsed descriptor instead of asking the library for it by id as
// cmdShow does. An unknown id is told by the exit code alone, which keeps standard output empty
// for a reader at the end of a pipe.
ExitCode cmdPem(const char* id, const Console& console) {
    StoreDescriptor descriptor;
    if (!readOpenStore(descriptor, console)) {
        return kExitCorrupted;
    }
    for (const StoreElement& element : descriptor.elements) {
        if (element.id == id) {
            Console::alwaysText(element.certificatePem);
            return kExitOk;
        }
    }
    return kExitNoSuchElement;
}

// Works in three steps: the element's PEM from the store, a JSON array with one entry per
// certificate from that PEM, then one printed block per entry. Each step has its own message, so
// the output tells which one failed.
ExitCode cmdShow(const char* id, const Console& console) {
    const std::string pem = textOf(ondrixGetCertStoreCertificatePem(id));
    if (pem.empty()) {
        console.say("ERROR: cannot locate certificate");
        return kExitNoSuchElement;
    }
    const std::string descriptors = textOf(ondrixGetArrayOfCertificateDescriptorsFromPem(pem.c_str()));
    if (descriptors.empty()) {
        console.say("ERROR: invalid PEM");
        return kExitInvalidPem;
    }
    std::vector<nlohmann::json> entries;
    if (!readJsonArray(descriptors, entries)) {
        console.say("ERROR: cannot deserialize");
        return kExitInvalidPem;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        CertificateSummary summary;
        // Entries are converted as they are printed, so when the second of three does not read,
        // the first block is already out and the exit code alone marks the output as incomplete.
        if (!readCertificateSummary(entries[i], summary)) {
            console.say("ERROR: cannot deserialize");
            return kExitInvalidPem;
        }
        // Separates blocks, so one certificate prints no line of asterisks and three print two.
        if (i > 0) {
            Console::always(std::string(28, '*'));
        }
        printCertificate(i, id, summary);
    }
    return kExitOk;
}

ExitCode cmdTagset(const CommandLine& commandLine, const Console& console) {
    // Not null: run() in main.cpp refuses an element operation without an id before it gets here.
    // The messages of the other edits rely on this as well.
    const char* id = commandLine.id();
    return reportSaved(ondrixSetCertStoreCertificateTags(id, commandLine.tagsOrNull()) == 0,
                       std::string("updated certificate tags for ") + id, console);
}

ExitCode cmdAdd(const CommandLine& commandLine, const Console& console) {
    const char* certificateFile = commandLine.a1();
    const char* keyFile = commandLine.a2();
    if (certificateFile == nullptr) {
        return missingArgument("ERROR: no certificate file provided");
    }
    std::string certificate;
    // Tests the text and not the read result, so an empty file, or one that starts with a zero
    // byte, is refused too. The result is then kOk and failureReason adds nothing to the message.
    if (const FileReadResult read = readTextFile(certificateFile, certificate); certificate.empty()) {
        console.say(std::string("ERROR: cannot read certificate from ") + certificateFile + failureReason(read));
        return kExitFileUnreadable;
    }
    // Stays empty without a key file, and the library then receives an empty text, not null.
    std::string key;
    if (keyFile != nullptr) {
        if (const FileReadResult read = readTextFile(keyFile, key); key.empty()) {
            console.say(std::string("ERROR: cannot read private key from ") + keyFile + failureReason(read));
            return kExitFileUnreadable;
        }
    }
    const char* id = commandLine.id();
    // Must exist before the edit: its constructor installs the callback that catches the store's
    // lines, and it drops whatever was kept earlier.
    LibraryLines lines;
    const bool saved =
        ondrixSetCertStoreCertificatePem(id, certificate.c_str(), key.c_str(), commandLine.tagsOrNull()) == 0;
    if (!saved && keyFile != nullptr) {
        // The store says why it refused the key (its numbers past their
        // bounds); any other failure is the store's, said below.
        for (const std::string& line : lines.collectErrors("CertStore")) {
            // A line "Certificate and/or keys could not be loaded [the private key is X]" yields
            // the reason "the private key is X" and prints "... is refused: X". A reason that
            // begins otherwise is passed over, and the general message below is used.
            if (const std::string reason = bracketedReason(line, kNotLoaded); reason.starts_with(kKeyRefused)) {
                console.say(std::string("ERROR: the private key in ") + keyFile +
                            " is refused: " + reason.substr(std::string_view(kKeyRefused).size()));
                return kExitNotSaved;
            }
        }
    }
    const ExitCode result = reportSaved(saved, std::string("added/updated certificate for ") + id, console);
    // The store keeps certificates only in an element's certificate text; the
    // library's warning is below the log level this tool shows.
    if (result == kExitOk && keyFile == nullptr && certificate.find("PRIVATE KEY-----") != std::string::npos) {
        console.say(std::string("WARNING: the private key in ") + certificateFile +
                    " was not stored: a certificate text keeps certificates only. To store the key, name a key file"
                    " (the same file will do): ocstool <file_name> add " +
                    id + " <certificate_pem_file> <private_key_pem_file>");
    }
    return result;
}

ExitCode cmdAddP12(const CommandLine& commandLine, const Console& console) {
    const char* bundleFile = commandLine.a1();
    if (bundleFile == nullptr) {
        return missingArgument("ERROR: no P12 file provided");
    }
    std::vector<std::uint8_t> bundle;
    // A file that cannot be opened has its own exit code; the other read failures share
    // kExitFileTooSmall with an empty file.
    switch (const FileReadResult read = readBinaryFile(bundleFile, bundle)) {
        case FileReadResult::kCannotOpen:
            console.say(std::string("ERROR: cannot open p12 from ") + bundleFile);
            return kExitFileUnreadable;
        case FileReadResult::kNotRegularFile:
        case FileReadResult::kTooLarge:
            console.say(std::string("ERROR: cannot read p12 from ") + bundleFile + failureReason(read));
            return kExitFileTooSmall;
        case FileReadResult::kCannotRead:
            return kExitFileTooSmall;
        case FileReadResult::kOk:
            break;
    }
    // An empty file reads as kOk, so it has to be caught here, before its data pointer, which may
    // be null, goes to the library.
    if (bundle.empty()) {
        return kExitFileTooSmall;
    }
    const char* id = commandLine.id();
    LibraryLines lines;
    // The password a2 is optional: when it is not given, null is passed on, not an empty text.
    if (ondrixSetCertStoreCertificateP12(id, bundle.data(), bundle.size(), commandLine.a2(),
                                         commandLine.tagsOrNull()) == 0) {
        console.say(std::string("added/updated certificate for ") + id);
        return kExitOk;
    }
    // The store says why a bundle did not load; without such a line the
    // bundle loaded and the store was not saved.
    for (const std::string& line : lines.collectErrors("CertStore")) {
        // Takes the first line with any reason at all, whereas cmdAdd accepts only reasons about
        // the key.
        if (const std::string reason = bracketedReason(line, kNotLoaded); !reason.empty()) {
            console.say(std::string("ERROR: cannot load the PKCS#12 bundle ") + bundleFile + ": " + reason);
            return kExitNotSaved;
        }
    }
    console.say("ERROR: failed to save data");
    return kExitNotSaved;
}

ExitCode cmdImport(const CommandLine& commandLine, const Console& console) {
    const char* sourceId = commandLine.a1();
    const char* sourceFile = commandLine.a2();
    // Both arguments are checked before the store is touched. The success text below also appends
    // sourceFile, which must not be null even when the import fails.
    if (sourceId == nullptr) {
        return missingArgument("ERROR: no srcId file provided");
    }
    if (sourceFile == nullptr) {
        return missingArgument("ERROR: no srcFile file provided");
    }
    const char* id = commandLine.id();
    return reportSaved(ondrixImportCertStoreElementFromCertStore(id, sourceId, sourceFile, commandLine.a3(),
                                                                 commandLine.tagsOrNull()) == 0,
                       std::string("added/updated certificate for ") + id + " from " + sourceFile, console);
}

ExitCode cmdDel(const char* id, const Console& console) {
    // Any nonzero result gives the same message and exit code, whatever made the removal fail.
    if (ondrixDeleteCertStoreCertificate(id) != 0) {
        console.say("ERROR: failed to remove data");
        return kExitNotRemoved;
    }
    console.say(std::string("removed certificate and key for ") + id);
    return kExitOk;
}

}  // namespace ocstool
