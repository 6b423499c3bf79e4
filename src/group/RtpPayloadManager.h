// RtpPayloadManager: the engine's registry of codec definitions, through
// which its users make every encoder and decoder.
//
// It holds the codec definitions (codec type number, RTP payload type and
// codec type name belonging together), numbers them with internal codec ids
// and maps RTP payload types back to ids. A codec id's low 16 bits are the
// sequence number its definition got when it was added (1, 2, ...); bit 16
// (kExternalBit) marks definitions whose type number is -1. Id 0 means
// "none" everywhere.
//
// Codecs are made by the audio layer's CodecTable: a built-in definition by
// its name, a module codec (not built in) over its module, which must be
// loaded; a module codec never falls back to a built-in class.
//
// Every codec made here gets the definition's payload type and the engine's
// internal format as its own format and as its internal format.
//
// No lock: the maps are written while the engine applies its policy and loads
// its modules, before groups exist, and only read afterwards (on
// "engineMainQ").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/CodecTable.h"
#include "config/EnginePolicyNetworking.h"

class IDecoder;
class IEncoder;
class LoadableModule;

class RtpPayloadManager {
public:
    static constexpr std::uint32_t kExternalBit = 0x10000;

    struct CodecDefinition {
        // The codec type number of groups and the C interface; -1 for a codec
        // that comes from a module.
        std::int32_t ondrixType = -1;
        // Written into packets and given to the codecs as 16 bits.
        std::int32_t rtpPayloadType = -1;
        std::string name;
        // Whether ondrixType was not -1 when the definition was loaded; a
        // registered module turns it off.
        bool builtIn = false;
        // The module implementing a module codec; not owned, null otherwise.
        LoadableModule* module = nullptr;
    };

    // The engine's internal format, given to every codec made here.
    RtpPayloadManager(std::int32_t internalRate, std::int32_t internalChannels);
    virtual ~RtpPayloadManager();

    RtpPayloadManager(const RtpPayloadManager&) = delete;
    RtpPayloadManager& operator=(const RtpPayloadManager&) = delete;

    void setInternalFormat(std::int32_t rate, std::int32_t channels);

    // Rebuilds both maps from `entries` in order, numbering from 1 again; a
    // payload type shared by several entries maps to the last of them. Module
    // codecs registered before are forgotten.
    void loadCodecDefinitions(const std::vector<ConfigurationObjects::RtpMapEntry>& entries);

    // Adds (or takes over, when its name is already defined) the definition
    // of a loaded module's codec, named by the module's entry name, with the
    // payload type of its descriptor, and maps that payload type to it. False
    // when the module is null, not loaded or has no descriptor. The module
    // must stay loaded while this manager or codecs made over it exist.
    bool registerExternalCodec(LoadableModule* module);

    // findEncoderIdByType(type) when the type is not -1 and known, else
    // findEncoderIdByName(name).
    std::uint32_t resolveEncoderId(std::int32_t type, const std::string& name) const;
    // The first id (in id order) with that type number or (without regard to
    // case) that name; 0 when none.
    std::uint32_t findEncoderIdByType(std::int32_t type) const;
    std::uint32_t findEncoderIdByName(const std::string& name) const;

    // Whether groups may transmit with codec type `type` on this build: false
    // when no definition has the type, or when its name is one the codec
    // table knows without a class for it on this build (MELPe at a rate the
    // vocoder does not code). Each refusal is a debug line.
    bool isSupportedEncoder(std::int32_t type) const;
    // Whether groups may transmit with codec `id` on this build: it has a
    // definition, and a class for its name when the codec table knows it.
    bool isSupportedEncoderId(std::uint32_t id) const;
    // Whether the payload-type map holds `payloadType` with a non-zero id.
    bool isKnownPayloadType(std::uint16_t payloadType) const;

    // A new, configured, not yet started codec for the definition of `id` (or
    // of the id `payloadType` maps to), or null when there is none or no
    // codec class for it. `dtx` is the group's TX audio "dtx" setting.
    std::unique_ptr<IEncoder> createEncoder(std::uint32_t id, bool dtx) const;
    std::unique_ptr<IDecoder> createDecoder(std::uint32_t id) const;
    std::unique_ptr<IDecoder> createDecoderForPayloadType(std::uint16_t payloadType) const;

    // RTP timestamp units per ms of the codec `payloadType` maps to (its RTP
    // clock / 1000); 0 when the type is unknown or the codec table has no
    // entry for its name (module codecs).
    std::uint16_t rtpTsMultiplierForPayloadType(std::uint16_t payloadType) const;

    // The definition of `id`, or null.
    const CodecDefinition* definition(std::uint32_t id) const;
    const std::map<std::uint32_t, CodecDefinition>& definitions() const { return definitions_; }

private:
    std::uint32_t nextId(std::int32_t ondrixType);
    // What a codec made for `definition` is configured with.
    CodecTable::Setup setupFor(const CodecDefinition& definition) const;

    std::int32_t internalRate_;
    std::int32_t internalChannels_;
    std::map<std::uint32_t, CodecDefinition> definitions_;
    std::map<std::uint16_t, std::uint32_t> payloadTypes_;
    std::uint16_t sequence_ = 0;
};
