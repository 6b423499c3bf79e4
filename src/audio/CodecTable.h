// CodecTable: the codecs this build can make, by codec type name, and the
// one place encoders and decoders are made.
//
// An entry names a codec (a whole name, or a prefix followed by a decimal
// number: a bitrate, a mode or a rate), the library behind it, its RTP clock
// and its two makers.
// Names compare without regard to case; entries are tried in this order:
//   "ctPcm"               PcmEncoder / PcmDecoder
//   "ctG711ulaw"          G711Encoder / G711Decoder, mu-law
//   "ctG711alaw"          G711Encoder / G711Decoder, A-law
//   "ctGsm610"            GsmEncoder / GsmDecoder
//   "ctAmrNb..."          AmrNbEncoder (option as DTX, mode 0 to 7) for the
//                         eight mode names "ctAmrNb4750" ... "ctAmrNb12200"
//                         only; AmrNbDecoder for every name of the prefix
//   "ctOpus<bitrate>"     OpusCodecEncoder (bitrate) / OpusCodecDecoder
//   "ctSpxNb<bitrate>"    SpeexNbEncoder (option as DTX, no VBR, bitrate) /
//                         SpeexNbDecoder
//   "ctCvsd..."           CVSDEncoder / CVSDDecoder
//   "ctG729a"             G729Encoder / G729Decoder
//   "ctMelpe<rate>"       MelpeEncoder (rate) / MelpeDecoder (rate), for the
//                         rates the MELPe classes code (Melpe::codesRate);
//                         other rates are known without a class
// A codec that an external module implements is made over its loaded
// LoadableModule instead: ExternalEncoder / ExternalDecoder.
//
// Every codec made here is configured as its users expect (Setup): the RTP
// payload type, and the engine's internal format both as its own format and
// as its internal format. It is not started.
//
// The table is constant; its functions may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

class IDecoder;
class IEncoder;
class LoadableModule;

namespace CodecTable {

// A codec type name as an entry's makers read it.
struct Name {
    // The whole name.
    std::string_view text;
    // The decimal number after the entry's prefix; 0 when none follows.
    std::int32_t number = 0;
};

using EncoderMaker = std::unique_ptr<IEncoder> (*)(const Name& name, bool option);
using DecoderMaker = std::unique_ptr<IDecoder> (*)(const Name& name);

struct Entry {
    // The codec type name, or with `prefix` the start of every name the
    // entry covers.
    const char* name;
    bool prefix;
    // The codec library the entry's classes wrap; empty when the engine
    // codes it itself.
    const char* library;
    // RTP timestamp units per ms of audio (the RTP clock rate / 1000).
    std::uint16_t rtpTsMultiplier;
    // Null when this build has no codec class; a maker may also return null
    // for a name of its prefix that selects nothing.
    EncoderMaker makeEncoder;
    DecoderMaker makeDecoder;
    // The names of the entry its classes take (both makers'); null: all.
    bool (*hasClassFor)(const Name& name) = nullptr;
};

// What a codec made here is configured with.
struct Setup {
    std::uint16_t rtpPayloadType = 0;
    // The engine's internal format.
    std::int32_t internalRate = 0;
    std::int32_t internalChannels = 0;
};

// The first entry covering `name`, or null.
const Entry* find(std::string_view name);

// Whether the entry covering `name` has an encoder class on this build that
// takes the name (a maker may still make nothing for it, as for an AMR-NB
// name that is none of the modes). False when no entry covers it.
bool hasEncoderClass(std::string_view name);

// A new, configured codec for `name`, or null when no entry covers it, the
// build has no class for it, or it cannot be allocated. `option` is the
// encoder option of its user (DTX for the codecs that have it).
std::unique_ptr<IEncoder> createEncoder(std::string_view name, bool option, const Setup& setup);
std::unique_ptr<IDecoder> createDecoder(std::string_view name, const Setup& setup);

// A new, configured codec over an external module, or null when the module
// is not loaded. The module must stay loaded while the codec exists.
std::unique_ptr<IEncoder> createEncoder(LoadableModule& module, const Setup& setup);
std::unique_ptr<IDecoder> createDecoder(LoadableModule& module, const Setup& setup);

// Whether two codec type names are equal without regard to case.
bool sameName(std::string_view a, std::string_view b);

}  // namespace CodecTable
