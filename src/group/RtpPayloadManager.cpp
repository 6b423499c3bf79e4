/*
 * Keeps the table of known codecs and creates encoders and decoders from it. Each definition has
 * an id; payloadTypes_ leads from an RTP payload type to such an id, while encoders are looked up
 * by type or name. loadCodecDefinitions has to run before registerExternalCodec, because it clears
 * both maps. A creation call follows the id to its definition and uses either the module stored
 * there or what CodecTable offers for the name. An id of 0 means that no codec was found.
 */
#include "group/RtpPayloadManager.h"

#include "audio/CodecTable.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"
#include "audio/LoadableModule.h"
#include "config/ExternalCodecDescriptor.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "RtpPayloadManager";

}  // namespace

RtpPayloadManager::RtpPayloadManager(std::int32_t internalRate, std::int32_t internalChannels)
    : internalRate_(internalRate), internalChannels_(internalChannels) {
    LOGD(kTag, "created rtp payload manager");
}

RtpPayloadManager::~RtpPayloadManager() = default;

// Creation calls read these values through setupFor each time, so a change reaches the codecs
// created afterwards.
void RtpPayloadManager::setInternalFormat(std::int32_t rate, std::int32_t channels) {
    internalRate_ = rate;
    internalChannels_ = channels;
}

// Counting up before use makes the first number 1 and leaves 0 free for not found. Type -1 marks
// an external codec, whose id also carries kExternalBit.
std::uint32_t RtpPayloadManager::nextId(std::int32_t ondrixType) {
    ++sequence_;
    return sequence_ | (ondrixType == -1 ? kExternalBit : 0u);
}

void RtpPayloadManager::loadCodecDefinitions(const std::vector<ConfigurationObjects::RtpMapEntry>& entries) {
    definitions_.clear();
    payloadTypes_.clear();
    // Numbering starts again, so an id obtained before a reload may now name another codec and
    // must be resolved anew.
    sequence_ = 0;
    for (const ConfigurationObjects::RtpMapEntry& entry : entries) {
        const std::uint32_t id = nextId(entry.ondrixType);
        CodecDefinition& definition = definitions_[id];
        definition.ondrixType = entry.ondrixType;
        definition.rtpPayloadType = entry.rtpPayloadType;
        definition.name = entry.name;
        definition.builtIn = entry.ondrixType != -1;
        // An entry of type -1 has no codec behind it yet: createEncoder and createDecoder return
        // null for it until registerExternalCodec supplies a module.
        definition.module = nullptr;
        // When two entries share a payload type, both definitions stay but the later one takes the
        // mapping: two entries for 111 leave it pointing at the second.
        payloadTypes_[static_cast<std::uint16_t>(entry.rtpPayloadType)] = id;
    }
}

// Adds a module's codec, or hands an existing definition of the same name over to it. The module
// is kept as a plain pointer and used by later creation calls, so it must outlive its definition
// here.
bool RtpPayloadManager::registerExternalCodec(LoadableModule* module) {
    if (module == nullptr || !module->isLoaded() || module->descriptor() == nullptr) {
        return false;
    }
    const std::string& name = module->entry().name;
    const std::int32_t payloadType = module->descriptor()->rtpPayloadType;
    std::uint32_t id = findEncoderIdByName(name);
    if (id == 0) {
        id = nextId(-1);
        CodecDefinition& definition = definitions_[id];
        definition.ondrixType = -1;
        definition.rtpPayloadType = payloadType;
        definition.name = name;
        definition.builtIn = false;
        definition.module = module;
        payloadTypes_[static_cast<std::uint16_t>(payloadType)] = id;
        return true;
    }
    // The existing definition keeps its id, numbers and name; its codecs now
    // come from this module.
    CodecDefinition& definition = definitions_[id];
    definition.builtIn = false;
    definition.module = module;
    // The mapping is added, not moved: if the definition was loaded with 110 and the module says
    // 120, both numbers now lead to this id.
    payloadTypes_[static_cast<std::uint16_t>(payloadType)] = id;
    return true;
}

std::uint32_t RtpPayloadManager::resolveEncoderId(std::int32_t type, const std::string& name) const {
    // External definitions share the type -1, so a search for it would return whichever came
    // first; the name has to tell them apart. A type that is not found falls back to the name as
    // well.
    if (type != -1) {
        if (const std::uint32_t id = findEncoderIdByType(type); id != 0) {
            return id;
        }
    }
    return findEncoderIdByName(name);
}

std::uint32_t RtpPayloadManager::findEncoderIdByType(std::int32_t type) const {
    for (const auto& [id, definition] : definitions_) {
        if (definition.ondrixType == type) {
            return id;
        }
    }
    return 0;
}

std::uint32_t RtpPayloadManager::findEncoderIdByName(const std::string& name) const {
    for (const auto& [id, definition] : definitions_) {
        if (CodecTable::sameName(definition.name, name)) {
            return id;
        }
    }
    return 0;
}

bool RtpPayloadManager::isSupportedEncoder(std::int32_t type) const {
    const std::uint32_t id = findEncoderIdByType(type);
    if (id == 0) {
        LOGD(kTag, "isSupportedEncoder could not find a keyed entry for encoder %d", type);
        return false;
    }
    const CodecDefinition* found = definition(id);
    if (found == nullptr) {
        LOGD(kTag, "isSupportedEncoder could not find the map entry for key %u, encoder is %d", id, type);
        return false;
    }
    if (!isSupportedEncoderId(id)) {
        LOGD(kTag, "isSupportedEncoder: encoder %d (%s) is not supported on this build", type, found->name.c_str());
        return false;
    }
    return true;
}

// A definition whose builtIn is false passes without a look at the codec table. True is therefore
// no promise that createEncoder returns an encoder.
bool RtpPayloadManager::isSupportedEncoderId(std::uint32_t id) const {
    const CodecDefinition* found = definition(id);
    // A codec the table knows without a class for this name on this build
    // (MELPe at a rate not coded); names it does not know are left to the
    // factory (which makes nothing for them).
    return found != nullptr &&
           !(found->builtIn && CodecTable::find(found->name) != nullptr && !CodecTable::hasEncoderClass(found->name));
}

bool RtpPayloadManager::isKnownPayloadType(std::uint16_t payloadType) const {
    const auto it = payloadTypes_.find(payloadType);
    return it != payloadTypes_.end() && it->second != 0;
}

CodecTable::Setup RtpPayloadManager::setupFor(const CodecDefinition& definition) const {
    CodecTable::Setup setup;
    setup.rtpPayloadType = static_cast<std::uint16_t>(definition.rtpPayloadType);
    setup.internalRate = internalRate_;
    setup.internalChannels = internalChannels_;
    return setup;
}

std::unique_ptr<IEncoder> RtpPayloadManager::createEncoder(std::uint32_t id, bool dtx) const {
    const CodecDefinition* found = definition(id);
    if (found == nullptr) {
        return nullptr;
    }
    // A module codec never falls back to a built-in class.
    if (!found->builtIn) {
        return found->module != nullptr ? CodecTable::createEncoder(*found->module, setupFor(*found)) : nullptr;
    }
    return CodecTable::createEncoder(found->name, dtx, setupFor(*found));
}

std::unique_ptr<IDecoder> RtpPayloadManager::createDecoder(std::uint32_t id) const {
    const CodecDefinition* found = definition(id);
    if (found == nullptr) {
        return nullptr;
    }
    if (!found->builtIn) {
        return found->module != nullptr ? CodecTable::createDecoder(*found->module, setupFor(*found)) : nullptr;
    }
    return CodecTable::createDecoder(found->name, setupFor(*found));
}

std::unique_ptr<IDecoder> RtpPayloadManager::createDecoderForPayloadType(std::uint16_t payloadType) const {
    const auto it = payloadTypes_.find(payloadType);
    // An unknown payload type becomes id 0, for which createDecoder finds no definition and
    // returns null.
    return createDecoder(it != payloadTypes_.end() ? it->second : 0);
}

// The multiplier comes from the codec table by name, for module codecs too. An unknown payload
// type or a name the table lacks gives 0, so callers must test for that before they multiply or
// divide by it.
std::uint16_t RtpPayloadManager::rtpTsMultiplierForPayloadType(std::uint16_t payloadType) const {
    const auto it = payloadTypes_.find(payloadType);
    const CodecDefinition* found = definition(it != payloadTypes_.end() ? it->second : 0);
    if (found == nullptr) {
        return 0;
    }
    const CodecTable::Entry* entry = CodecTable::find(found->name);
    return entry != nullptr ? entry->rtpTsMultiplier : 0;
}

// The result points into definitions_, so it must not be kept across loadCodecDefinitions, which
// clears that map.
const RtpPayloadManager::CodecDefinition* RtpPayloadManager::definition(std::uint32_t id) const {
    if (id == 0) {
        return nullptr;
    }
    const auto it = definitions_.find(id);
    return it != definitions_.end() ? &it->second : nullptr;
}
