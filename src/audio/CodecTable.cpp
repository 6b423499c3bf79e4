/*
 * Maps codec names to the classes that implement them and builds configured encoders and decoders.
 * A name is looked up in one constant table, where an entry matches either the whole name or just
 * its beginning; the number after such a beginning is parsed and handed to the entry's makers.
 * Codecs from a loaded module bypass the table but go through the same last two steps:
 * construction with exceptions turned into null, then setting of payload type and formats. Callers
 * therefore get either a configured codec or null.
 */
#include "audio/CodecTable.h"

#include <array>
#include <cctype>
#include <charconv>
#include <exception>

#include "audio/AmrNbCodec.h"
#include "audio/CvsdCodec.h"
#include "audio/ExternalDecoder.h"
#include "audio/ExternalEncoder.h"
#include "audio/G711Codec.h"
#include "audio/G729Codec.h"
#include "audio/GsmCodec.h"
#include "audio/LoadableModule.h"
#include "audio/MelpeCodec.h"
#include "audio/OpusCodec.h"
#include "audio/PcmCodec.h"
#include "audio/SpeexNbCodec.h"

namespace CodecTable {
namespace {

// The size test comes first so that a name shorter than the prefix is refused instead of being
// compared in part. Case is ignored, as in sameName.
bool startsWith(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && sameName(name.substr(0, prefix.size()), prefix);
}

// The decimal number that follows `prefix` in `name` (0 when none does).
std::int32_t numberAfter(std::string_view name, std::string_view prefix) {
    // The name must be at least as long as the prefix, or substr throws; takingEntry calls this
    // only after the prefix has matched.
    const std::string_view rest = name.substr(prefix.size());
    std::int32_t number = 0;
    // Reading stops at the first character that is not a digit: "ctOpus16000" gives 16000, and so
    // would "ctOpus16000x". A bare "ctOpus" or a number too large for 32 bits reports an error and
    // gives 0.
    if (std::from_chars(rest.data(), rest.data() + rest.size(), number).ec != std::errc()) {
        return 0;
    }
    return number;
}

// The AMR-NB mode a name selects; -1 for a name of the prefix that is none
// of the eight modes.
std::int32_t amrNbMode(std::string_view name) {
    // The position in this array is the mode handed to the encoder, so the order must stay:
    // "ctAmrNb4750" gives 0 and "ctAmrNb12200" gives 7.
    static constexpr std::array<std::string_view, 8> kModeNames = {
        "ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
        "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200",
    };
    for (std::size_t mode = 0; mode < kModeNames.size(); ++mode) {
        if (sameName(name, kModeNames[mode])) {
            return static_cast<std::int32_t>(mode);
        }
    }
    return -1;
}

// The RTP timestamp multiplier of every entry below except ctOpus, which brings its own.
constexpr std::uint16_t kEightKhz = IEncoder::kDefaultRtpTsMultiplier;

// clang-format off
constexpr std::array<Entry, 10> kEntries = {{
    {"ctPcm", false, "", kEightKhz,
     [](const Name&, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<PcmEncoder>(); },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<PcmDecoder>(); }},
    {"ctG711ulaw", false, "", kEightKhz,
     [](const Name&, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<G711Encoder>(G711Law::kUlaw); },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<G711Decoder>(G711Law::kUlaw); }},
    {"ctG711alaw", false, "", kEightKhz,
     [](const Name&, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<G711Encoder>(G711Law::kAlaw); },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<G711Decoder>(G711Law::kAlaw); }},
    {"ctGsm610", false, "libgsm", kEightKhz,
     [](const Name&, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<GsmEncoder>(); },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<GsmDecoder>(); }},
    {"ctAmrNb", true, "opencore-amrnb", kEightKhz,
     [](const Name& name, bool dtx) -> std::unique_ptr<IEncoder> {
         // The whole name is compared here, not the parsed number, so "ctAmrNb9999" matches the
         // prefix yet makes no encoder. The decoder maker ignores the name and takes any with this
         // prefix.
         const std::int32_t mode = amrNbMode(name.text);
         return mode >= 0 ? std::make_unique<AmrNbEncoder>(dtx, mode) : nullptr;
     },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<AmrNbDecoder>(); }},
    {"ctOpus", true, "libopus", OpusCodecEncoder::kRtpTsMultiplier,
     [](const Name& name, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<OpusCodecEncoder>(name.number); },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<OpusCodecDecoder>(); }},
    {"ctSpxNb", true, "libspeex", kEightKhz,
     [](const Name& name, bool dtx) -> std::unique_ptr<IEncoder> {
         return std::make_unique<SpeexNbEncoder>(dtx, false, name.number);
     },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<SpeexNbDecoder>(); }},
    {"ctCvsd", true, "", kEightKhz,
     [](const Name&, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<CVSDEncoder>(); },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<CVSDDecoder>(); }},
    {"ctG729a", false, "bcg729", kEightKhz,
     [](const Name&, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<G729Encoder>(); },
     [](const Name&) -> std::unique_ptr<IDecoder> { return std::make_unique<G729Decoder>(); }},
    {"ctMelpe", true, "", kEightKhz,
     [](const Name& name, bool) -> std::unique_ptr<IEncoder> { return std::make_unique<MelpeEncoder>(name.number); },
     [](const Name& name) -> std::unique_ptr<IDecoder> { return std::make_unique<MelpeDecoder>(name.number); },
     [](const Name& name) { return Melpe::codesRate(name.number); }},
}};
// clang-format on

// Configures a codec made here: the payload type, and the internal format
// as its own format and as its internal format.
template <typename Codec>
std::unique_ptr<Codec> configured(std::unique_ptr<Codec> codec, const Setup& setup) {
    // Null passes straight through, so callers can hand over a maker's result without testing it.
    if (codec != nullptr) {
        codec->setRtpPayloadType(setup.rtpPayloadType);
        codec->setSamplingRate(setup.internalRate);
        codec->setChannels(setup.internalChannels);
        codec->setInternalRate(setup.internalRate);
        codec->setInternalChannels(setup.internalChannels);
    }
    return codec;
}

// The entry covering `name` when its classes take the name, with the name
// as its makers read it in `parsed`; null otherwise.
const Entry* takingEntry(std::string_view name, Name& parsed) {
    // When no entry covers the name, `parsed` keeps its old content, so it may be read only after
    // a non-null result.
    const Entry* entry = find(name);
    if (entry == nullptr) {
        return nullptr;
    }
    // Entries that match a whole name get the number 0, since nothing can follow it.
    parsed = Name{name, entry->prefix ? numberAfter(name, entry->name) : 0};
    // An entry without hasClassFor takes each name it matches. ctMelpe has one: "ctMelpe2400" is
    // parsed to 2400 and accepted only if Melpe::codesRate agrees to that number.
    return entry->hasClassFor == nullptr || entry->hasClassFor(parsed) ? entry : nullptr;
}

// Runs a maker; a failed allocation makes nothing.
template <typename Make>
auto madeBy(const Make& make) -> decltype(make()) {
    // Catches whatever derives from std::exception, so a codec constructor that throws one also
    // ends as null instead of passing the exception to the caller.
    try {
        return make();
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// Compares byte by byte, ignoring case. The casts to unsigned char are needed because std::tolower
// is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

const Entry* find(std::string_view name) {
    // The first match wins, so a new prefix entry must not stand before an entry whose name begins
    // with that prefix, or it would hide it.
    for (const Entry& entry : kEntries) {
        if (entry.prefix ? startsWith(name, entry.name) : sameName(name, entry.name)) {
            return &entry;
        }
    }
    return nullptr;
}

// Answers from the table alone, without constructing a codec.
bool hasEncoderClass(std::string_view name) {
    Name parsed;
    const Entry* entry = takingEntry(name, parsed);
    return entry != nullptr && entry->makeEncoder != nullptr;
}

std::unique_ptr<IEncoder> createEncoder(std::string_view name, bool option, const Setup& setup) {
    Name parsed;
    const Entry* entry = takingEntry(name, parsed);
    if (entry == nullptr || entry->makeEncoder == nullptr) {
        return nullptr;
    }
    // The parsed name and the option go to the entry's maker, which is free to ignore either; the
    // PCM maker uses neither.
    return configured(madeBy([&] { return entry->makeEncoder(parsed, option); }), setup);
}

std::unique_ptr<IDecoder> createDecoder(std::string_view name, const Setup& setup) {
    Name parsed;
    const Entry* entry = takingEntry(name, parsed);
    if (entry == nullptr || entry->makeDecoder == nullptr) {
        return nullptr;
    }
    return configured(madeBy([&] { return entry->makeDecoder(parsed); }), setup);
}

std::unique_ptr<IEncoder> createEncoder(LoadableModule& module, const Setup& setup) {
    if (!module.isLoaded()) {
        return nullptr;
    }
    // The explicit return type makes the lambda yield the interface pointer, so madeBy and
    // configured work on IEncoder as they do for table codecs.
    return configured(madeBy([&]() -> std::unique_ptr<IEncoder> { return std::make_unique<ExternalEncoder>(&module); }),
                      setup);
}

std::unique_ptr<IDecoder> createDecoder(LoadableModule& module, const Setup& setup) {
    // A module that is not loaded is refused before a decoder is built on it; the encoder overload
    // keeps the same rule.
    if (!module.isLoaded()) {
        return nullptr;
    }
    return configured(madeBy([&]() -> std::unique_ptr<IDecoder> { return std::make_unique<ExternalDecoder>(&module); }),
                      setup);
}

}  // namespace CodecTable
