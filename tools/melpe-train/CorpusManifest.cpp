/*
 * Reads a line-based manifest into packages and speakers with their files, and later checks those
 * files against the digests it recorded. Parsing makes a single pass, so a package must be
 * declared before the speakers that name it, and a speaker before its files. The first malformed
 * line ends the parse with an error that carries its line number. Checking is a separate step on
 * the parsed result: it reads the files again from their resolved paths and compares SHA-256
 * strings, so parsing alone says nothing about the audio being present.
 */
#include "CorpusManifest.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Capitals are refused because verify compares digests as strings and sha256Hex writes lower case;
// an upper-case digest could never match.
bool isHex64(const std::string& s) {
    if (s.size() != 64) {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// "corpus/list.txt" gives "corpus" and "list.txt" gives ".". For "/list.txt" the result is empty,
// which still works because read puts a '/' between folder and file.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// Returns an empty string when the digest fails. In verify that counts as a mismatch, since a
// digest from the manifest has 64 digits.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0x3f becomes "3f".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::optional<std::string> readFile(const std::string& path) {
    // Binary mode keeps line endings untranslated, so the digest covers the bytes as stored.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<CorpusManifest> CorpusManifest::read(const std::string& path, std::string* error) {
    const std::optional<std::string> text = readFile(path);
    if (!text) {
        *error = "cannot read the manifest " + path;
        return std::nullopt;
    }
    CorpusManifest manifest;
    // Taken over the raw text, so even an edited '#' comment gives the manifest another digest.
    manifest.digest_ = sha256Hex(*text);
    const std::string base = folderOf(path);
    std::istringstream lines(*text);
    std::string line;
    int number = 0;
    // Captures the line counter by reference, so the message names the line being parsed when it
    // is called.
    auto fail = [&](const std::string& why) {
        *error = path + ":" + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream words(line);
        std::string kind;
        // Extraction fails on a line that is empty or only blanks; on success the word has at
        // least one character, so kind[0] exists.
        if (!(words >> kind) || kind[0] == '#') {
            continue;
        }
        if (kind == "package") {
            CorpusPackage p;
            if (!(words >> p.name >> p.version >> p.licence)) {
                return fail("a package line is: package <name> <version> <licence>");
            }
            manifest.packages_.push_back(p);
        } else if (kind == "speaker") {
            CorpusSpeaker s;
            std::string flag;
            // The fifth word is optional: if there is none, flag stays empty and the speaker is
            // not a prompt voice. If there is one, it must be "prompt".
            if (!(words >> s.id >> s.gender >> s.role >> s.package) || (s.gender != "female" && s.gender != "male") ||
                (s.role != "train" && s.role != "heldout") || ((words >> flag) && flag != "prompt")) {
                return fail("a speaker line is: speaker <id> <female|male> <train|heldout> <package> [prompt]");
            }
            s.prompt = flag == "prompt";
            bool known = false;
            for (const CorpusPackage& p : manifest.packages_) known = known || p.name == s.package;
            if (!known) {
                return fail("speaker " + s.id + " names the undeclared package " + s.package);
            }
            // Ids must be unique because file lines find their speaker by id alone.
            for (const CorpusSpeaker& other : manifest.speakers_) {
                if (other.id == s.id) {
                    return fail("speaker " + s.id + " is declared twice");
                }
            }
            manifest.speakers_.push_back(s);
        } else if (kind == "file") {
            std::string speaker;
            CorpusFile f;
            if (!(words >> speaker >> f.format >> f.sha256 >> f.path) || !isHex64(f.sha256) ||
                (f.format != "wav" && f.format != "raw8k" && f.format != "raw16k")) {
                return fail("a file line is: file <speaker> <wav|raw8k|raw16k> <sha256> <path>");
            }
            // With the manifest at "corpus/list.txt", "a.wav" becomes "corpus/a.wav"; a path that
            // starts with '/' stays as written.
            if (f.path[0] != '/') {
                f.path = base + "/" + f.path;
            }
            // The pointer goes into the speakers_ vector, which may move its elements when it
            // grows, so it is used at once and not kept for a later line.
            CorpusSpeaker* owner = nullptr;
            for (CorpusSpeaker& s : manifest.speakers_) owner = s.id == speaker ? &s : owner;
            if (owner == nullptr) {
                return fail("file of the undeclared speaker " + speaker);
            }
            owner->files.push_back(f);
        } else if (kind == "decoded") {
            // The values are parsed only to check the form and are then dropped, as for exclude
            // below, where one word of reason is enough.
            std::string decodedPath, sourceSha, sourcePath;
            if (!(words >> decodedPath >> sourceSha >> sourcePath) || !isHex64(sourceSha)) {
                return fail("a decoded line is: decoded <path> <source sha256> <source path>");
            }
        } else if (kind == "exclude") {
            std::string package, excluded, reason;
            if (!(words >> package >> excluded >> reason)) {
                return fail("an exclude line is: exclude <package> <path> <reason>");
            }
        } else {
            // An unknown kind is an error, so a misspelt keyword cannot silently drop a speaker or
            // a file.
            return fail("unknown line kind '" + kind + "'");
        }
    }
    // Can only be checked after the last line, because a speaker's files may come anywhere after
    // its own line. The message has no line number for the same reason.
    for (const CorpusSpeaker& s : manifest.speakers_) {
        if (s.files.empty()) {
            *error = path + ": speaker " + s.id + " has no files";
            return std::nullopt;
        }
    }
    return manifest;
}

// Stops at the first file that is missing or differs. Files are loaded whole, one at a time, so
// memory use follows the largest file and not the corpus.
bool CorpusManifest::verify(const std::string& role, std::string* error) const {
    for (const CorpusSpeaker& s : speakers_) {
        if (role != "all" && s.role != role) {
            continue;
        }
        for (const CorpusFile& f : s.files) {
            const std::optional<std::string> bytes = readFile(f.path);
            if (!bytes) {
                *error = "corpus file missing: " + f.path + " (speaker " + s.id + ", package " + s.package +
                         "; install the package at the manifest's version; a decoded file comes from "
                         "scripts/melpe-corpus.py decode)";
                return false;
            }
            const std::string digest = sha256Hex(*bytes);
            if (digest != f.sha256) {
                *error = "corpus file differs from the manifest: " + f.path + " has SHA-256 " + digest + ", expected " +
                         f.sha256 + " (speaker " + s.id + ", package " + s.package + ")";
                return false;
            }
        }
    }
    return true;
}
