// record-docs: the host documentation that comes from the code.
//
//   record-docs write DOCS_FOLDER   rewrites records.md and the generated
//                                   tables of host-guide.md
//   record-docs check DOCS_FOLDER   exits 1 naming each file that differs
//                                   from what `write` would make
//
// records.md comes whole from the records' schema tables (what each reader
// and writer runs); host-guide.md is written by hand around its generated
// parts, each between the lines "<!-- generated: NAME -->" and
// "<!-- end generated -->".
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio/CodecTable.h"
#include "audio/IEncoder.h"
#include "config/EnginePolicyNetworking.h"
#include "config/RecordCatalog.h"

namespace {

using namespace ConfigurationObjects;

// Must match the guide's text exactly. It is copied to the new guide along with the hand-written
// text, so the next run finds it again.
const char* const kEndMarker = "<!-- end generated -->";

// Escapes the bar, which would otherwise end the table cell early: "a|b" becomes "a\|b".
std::string cell(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    return out;
}

// The anchor a Markdown renderer gives a heading: lower case, spaces as
// hyphens, other punctuation dropped.
std::string anchorOf(const std::string& heading) {
    // "Call events (v2)" becomes "call-events-v2". Letters are compared as ASCII ranges, so the
    // bytes of any other letter are dropped, whatever the locale.
    std::string anchor;
    for (const char c : heading) {
        if (c >= 'A' && c <= 'Z') {
            anchor += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            anchor += c;
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

std::string keyType(const std::vector<RecordSection>& sections, const KeyDescription& key) {
    if (key.record == nullptr) {
        return key.type;
    }
    // A nested record links to its own heading: type "object" and name "Call info" give "object
    // [Call info](#call-info)". Without a name there is no heading to point to, and the plain type
    // is used.
    const std::string name = recordNameOf(sections, *key.record);
    return name.empty() ? key.type : key.type + " [" + name + "](#" + anchorOf(name) + ")";
}

// How the key is read comes before its default value, so a default set on a required key or on one
// that is not read does not show. A defaulted key with no value leaves its cell empty.
std::string keyDefault(const KeyDescription& key) {
    switch (key.reading) {
        case KeyDescription::Reading::kRequired:
            return "required";
        case KeyDescription::Reading::kNotRead:
            return "(not read)";
        case KeyDescription::Reading::kDefaulted:
            break;
    }
    return key.defaultValue.empty() ? std::string() : "`" + key.defaultValue + "`";
}

// The key's meaning, with the write rule unless the meaning gives it.
std::string keyMeaning(const KeyDescription& key) {
    std::string meaning = key.meaning;
    // Without its first letter the word matches as "Written" and as "written" in one search. Any
    // meaning that contains it is taken to state its own write rule, so a schema text that uses
    // the word for something else loses the note below.
    if (meaning.find("ritten") != std::string::npos) {
        return meaning;
    }
    const auto add = [&](const char* note) { meaning += meaning.empty() ? note : std::string(" ") + note; };
    switch (key.writing) {
        case KeyDescription::Writing::kSometimes:
            add("Written only when it applies.");
            break;
        case KeyDescription::Writing::kNever:
            add("Read, never written.");
            break;
        // Adds nothing, because the introduction in recordsDocument already says that every key is
        // written unless its meaning says otherwise.
        case KeyDescription::Writing::kAlways:
            break;
    }
    return meaning;
}

// Builds the whole document in memory from one copy of the catalog: the introduction, an index,
// then the sections with a table per record. Index and headings use the same titles and names, and
// the links go through anchorOf, so renaming a record in the catalog changes both together.
std::string recordsDocument() {
    const std::vector<RecordSection> sections = recordCatalog();
    std::ostringstream out;
    out << "# JSON records\n\n"
           "<!-- Written by tools/record-docs from the records' schema tables: change the tables, then run\n"
           "     `cmake --build <build folder> --target docs`. The test docs_generated fails while this file\n"
           "     differs from what the tool writes. -->\n\n"
           "Every JSON text the C interface (`include/ondrix/ondrix.h`) reads or writes is one of these records.\n"
           "How to read the tables:\n\n"
           "- A text is one JSON object. Keys the table does not list are ignored.\n"
           "- A key that is absent, null or of another kind takes the default shown; a nested record that is\n"
           "  absent keeps the defaults of its own keys. A *required* key that is missing or of another kind makes\n"
           "  the whole text unreadable, and the call or event that carried it fails.\n"
           "- Integer keys also accept `true` (1) and `false` (0) when they hold at most 32 bits. A value beyond\n"
           "  the limits keeps its low bits (65537 in a key of 0 to 65535 gives 1); a fraction is cut off.\n"
           "  Enumerations take their numbers, listed in the meaning.\n"
           "- Keys marked *(not read)* appear only in what the engine writes.\n"
           "- The engine writes every key of a record unless the meaning says otherwise.\n\n";
    for (const RecordSection& section : sections) {
        out << "- [" << section.title << "](#" << anchorOf(section.title) << ")";
        for (std::size_t i = 0; i < section.records.size(); ++i) {
            // The first record follows a colon and later ones a comma, as in "- [Calls](#calls):
            // [A](#a), [B](#b)"; a section without records ends after its link.
            out << (i == 0 ? ": " : ", ") << "[" << section.records[i].name << "](#"
                << anchorOf(section.records[i].name) << ")";
        }
        out << "\n";
    }
    for (const RecordSection& section : sections) {
        out << "\n## " << section.title << "\n\n" << section.summary << "\n";
        for (const RecordDescription& record : section.records) {
            out << "\n### " << record.name << "\n\n";
            // Without a summary its blank line is left out too, so the table still follows the
            // heading after exactly one.
            if (!record.summary.empty()) {
                out << record.summary << "\n\n";
            }
            out << "| Key | Type | Default | Limits | Meaning |\n|---|---|---|---|---|\n";
            for (const KeyDescription& key : record.keys) {
                out << "| `" << key.key << "` | " << cell(keyType(sections, key)) << " | " << cell(keyDefault(key))
                    << " | " << cell(key.limits) << " | " << cell(keyMeaning(key)) << " |\n";
            }
        }
    }
    return out.str();
}

// The packet length (ms) of an encoder started with `blocks` coded frames
// per packet; 0 when it does not start.
double packetMsOf(const std::string& name, const CodecTable::Setup& setup, std::uint16_t blocks) {
    std::unique_ptr<IEncoder> encoder = CodecTable::createEncoder(name, false, setup);
    if (encoder == nullptr) {
        return 0;
    }
    // The count is set before the start and the length read before the stop, so the value is that
    // of a running encoder with this count.
    encoder->setBlockCount(blocks);
    if (!encoder->start()) {
        return 0;
    }
    const double ms = encoder->getPacketMs();
    encoder->stop();
    return ms;
}

// The framings (ms) an encoder takes as asked, of the usual ones; for a
// codec whose packets are counted in coded frames (two frames make a packet
// twice as long), the frame's length.
std::string framingsOf(const std::string& name, const CodecTable::Setup& setup) {
    const double frameMs = packetMsOf(name, setup, 1);
    // An encoder that gives 20 ms for one block and 40 ms for two is counted in frames and yields
    // "`blockCount` frames of 20"; one that gives 20 ms both times goes on to the loop below. The
    // test for more than 0 is needed because an encoder that does not start gives 0 twice, and 0
    // equals 2 * 0. Comparing doubles exactly works here, since doubling adds no rounding.
    if (frameMs > 0 && packetMsOf(name, setup, 2) == 2 * frameMs) {
        std::ostringstream text;
        text << "`blockCount` frames of " << frameMs;
        return text.str();
    }
    std::string framings;
    for (std::uint16_t ms = 10; ms <= 120; ms += 10) {
        // Each length gets a new encoder, so a length that was refused or started before cannot
        // influence the next one.
        std::unique_ptr<IEncoder> encoder = CodecTable::createEncoder(name, false, setup);
        if (encoder == nullptr) {
            return {};
        }
        encoder->setFramingMs(ms);
        // The length is read back because an encoder may settle on another one than asked: if 30
        // turns into 20, then 30 is not listed. It must also start with that length. The result
        // reads like "10, 20, 30".
        if (encoder->getFramingMs() == ms && encoder->start()) {
            encoder->stop();
            framings += (framings.empty() ? "" : ", ") + std::to_string(ms);
        }
    }
    return framings;
}

std::string codecTable() {
    std::ostringstream out;
    out << "| Type | Name | Payload type | RTP clock | Framings (ms) | Library | In this build |\n"
           "|---|---|---|---|---|---|---|\n";
    for (const RtpMapEntry& codec : builtInRtpMap()) {
        const CodecTable::Entry* entry = CodecTable::find(codec.name);
        CodecTable::Setup setup;
        setup.rtpPayloadType = static_cast<std::uint16_t>(codec.rtpPayloadType);
        // Every codec is probed with the same internal rate and channel count; only the payload
        // type differs, so the rows can be compared.
        setup.internalRate = 16000;
        setup.internalChannels = 2;
        const std::string framings = framingsOf(codec.name, setup);
        // An encoder that cannot be created or started with any length tried leaves the framings
        // empty, and this is what the table shows as not in this build. The table therefore
        // depends on the codecs of the build that runs the tool.
        const bool built = !framings.empty();
        const std::string library = !built ? "-" : entry->library[0] == '\0' ? "own code" : entry->library;
        // The multiplier counts clock ticks per millisecond, hence the factor 1000 for Hz: 8 ticks
        // give 8000 Hz.
        out << "| " << codec.ondrixType << " | `" << codec.name << "` | " << codec.rtpPayloadType << " | "
            << (entry == nullptr ? std::string("-") : std::to_string(entry->rtpTsMultiplier * 1000) + " Hz") << " | "
            << (built ? framings : "-") << " | " << library << " | " << (built ? "yes" : "no") << " |\n";
    }
    return out.str();
}

// The key is the NAME in the guide's opening marker. A new part needs an entry here and a marker
// pair in host-guide.md in the same change, since regenerateGuide refuses a guide that has one
// without the other.
std::map<std::string, std::string> generatedParts() {
    return {{"codecs", codecTable()}};
}

bool readFile(const std::string& path, std::string& text) {
    // Binary mode keeps line endings as they are, so that check compares exact bytes. An empty
    // file counts as read and gives an empty text.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// `guide` with each generated part replaced by what the tool makes now;
// false (with a message) when a part's markers are missing or unknown.
bool regenerateGuide(const std::string& guide, std::string& out) {
    const std::map<std::string, std::string> parts = generatedParts();
    const std::string begin = "<!-- generated: ";
    // Everything in `guide` before this position has been copied to `out` or replaced.
    std::size_t done = 0;
    std::size_t found = 0;
    out.clear();
    // The search goes on from the last end marker, so the old content of a part is not scanned for
    // markers.
    for (std::size_t at = guide.find(begin); at != std::string::npos; at = guide.find(begin, done)) {
        // The line break belongs to the pattern, so an opening marker counts only when its line
        // ends right after "-->".
        const std::size_t nameEnd = guide.find(" -->\n", at);
        const std::size_t end = nameEnd == std::string::npos ? nameEnd : guide.find(kEndMarker, nameEnd);
        if (end == std::string::npos) {
            std::fprintf(stderr, "record-docs: a generated part of host-guide.md has no end marker\n");
            return false;
        }
        const std::string name = guide.substr(at + begin.size(), nameEnd - at - begin.size());
        const auto part = parts.find(name);
        if (part == parts.end()) {
            std::fprintf(stderr, "record-docs: host-guide.md names an unknown generated part '%s'\n", name.c_str());
            return false;
        }
        // The 5 is the length of " -->" with its line break. This appends the hand-written text
        // since the last part, the opening marker's line and the new content; setting `done` to
        // the end marker then skips the old content. The marker itself is copied with the next
        // stretch of text. The new content has to end with a line break, as codecTable's does, or
        // the end marker would not start its own line.
        out += guide.substr(done, nameEnd + 5 - done) + part->second;
        done = end;
        ++found;
    }
    out += guide.substr(done);
    // Catches a part whose markers were deleted from the guide, which the loop cannot notice and
    // which would otherwise just vanish from the documentation.
    if (found != parts.size()) {
        std::fprintf(stderr, "record-docs: host-guide.md holds %zu of the %zu generated parts\n", found, parts.size());
        return false;
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: record-docs write|check DOCS_FOLDER\n");
    // Differs from the 1 of a failed run, so a script can tell a wrong call from documentation
    // that is out of date.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return usage();
    }
    const std::string mode = argv[1];
    if (mode != "write" && mode != "check") {
        return usage();
    }
    const std::string folder = argv[2];
    std::string guide;
    // Needed in both modes: the hand-written text exists only in the guide, so the new guide is
    // made from the old one.
    if (!readFile(folder + "/host-guide.md", guide)) {
        std::fprintf(stderr, "record-docs: cannot read %s/host-guide.md\n", folder.c_str());
        return 1;
    }
    std::string newGuide;
    // Both texts are complete before the loop below writes anything, so a guide with bad markers
    // leaves records.md untouched as well.
    if (!regenerateGuide(guide, newGuide)) {
        return 1;
    }
    const std::vector<std::pair<std::string, std::string>> files = {{"records.md", recordsDocument()},
                                                                    {"host-guide.md", newGuide}};
    int status = 0;
    // A failure sets the status but does not end the loop, so one check names both files when both
    // differ.
    for (const auto& [name, text] : files) {
        const std::string path = folder + "/" + name;
        if (mode == "check") {
            std::string committed;
            // A file that cannot be read counts as different, so check also fails when records.md
            // has not been made yet.
            if (!readFile(path, committed) || committed != text) {
                std::fprintf(stderr,
                             "record-docs: %s is not what the code makes; run `cmake --build <build folder> "
                             "--target docs` and commit the result\n",
                             path.c_str());
                status = 1;
            }
            continue;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // The stream buffers its output, so a full disk may show only when the buffer is written
        // out. Without the flush that would happen in the destructor, which reports nothing. A
        // file that did not open fails here too.
        if (!out.flush()) {
            std::fprintf(stderr, "record-docs: cannot write %s\n", path.c_str());
            status = 1;
        }
    }
    return status;
}
