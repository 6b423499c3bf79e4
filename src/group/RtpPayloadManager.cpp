#include "group/RtpPayloadManager.h"

#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <string_view>

#include "audio/AmrNbCodec.h"
#include "audio/CvsdCodec.h"
#include "audio/ExternalDecoder.h"
#include "audio/ExternalEncoder.h"
#include "audio/G711Codec.h"
#include "audio/G729Codec.h"
#include "audio/GsmCodec.h"
#include "audio/LoadableModule.h"
#include "audio/OpusCodec.h"
#include "audio/PcmCodec.h"
#include "audio/SpeexNbCodec.h"
#include "config/ExternalCodecDescriptor.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "RtpPayloadManager";

using CodecDefinition = RtpPayloadManager::CodecDefinition;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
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

bool startsWithIgnoringCase(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && equalsIgnoringCase(name.substr(0, prefix.size()), prefix);
}

// The decimal number that follows `prefix` in `name` (0 when none does).
std::int32_t numberAfter(std::string_view name, std::string_view prefix) {
    const std::string_view rest = name.substr(prefix.size());
    std::int32_t number = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), number).ec != std::errc()) {
        return 0;
    }
    return number;
}

// The AMR-NB mode of an encoder name; -1 for a name of the family that is
// none of the eight modes.
std::int32_t amrNbMode(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kModeNames = {
        "ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
        "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200",
    };
    for (std::size_t mode = 0; mode < kModeNames.size(); ++mode) {
        if (equalsIgnoringCase(name, kModeNames[mode])) {
            return static_cast<std::int32_t>(mode);
        }
    }
    return -1;
}

// MELPe has no codec classes on this build.
bool isMelpe(std::string_view name) {
    return startsWithIgnoringCase(name, "ctMelpe");
}

bool hasLoadedModule(const CodecDefinition& definition) {
    return definition.module != nullptr && definition.module->isLoaded();
}

std::unique_ptr<IEncoder> makeEncoder(const CodecDefinition& definition, bool dtx) {
    // A module codec never falls back to a built-in class, and without a
    // loaded module there is nothing to call.
    if (!definition.builtIn) {
        return hasLoadedModule(definition) ? std::make_unique<ExternalEncoder>(definition.module) : nullptr;
    }
    const std::string_view name = definition.name;
    if (equalsIgnoringCase(name, "ctPcm")) {
        return std::make_unique<PcmEncoder>();
    }
    if (equalsIgnoringCase(name, "ctG711ulaw")) {
        return std::make_unique<G711Encoder>(G711Law::kUlaw);
    }
    if (equalsIgnoringCase(name, "ctG711alaw")) {
        return std::make_unique<G711Encoder>(G711Law::kAlaw);
    }
    if (equalsIgnoringCase(name, "ctGsm610")) {
        return std::make_unique<GsmEncoder>();
    }
    if (startsWithIgnoringCase(name, "ctAmrNb")) {
        const std::int32_t mode = amrNbMode(name);
        return mode >= 0 ? std::make_unique<AmrNbEncoder>(dtx, mode) : nullptr;
    }
    if (startsWithIgnoringCase(name, "ctOpus")) {
        return std::make_unique<OpusCodecEncoder>(numberAfter(name, "ctOpus"));
    }
    if (startsWithIgnoringCase(name, "ctSpxNb")) {
        return std::make_unique<SpeexNbEncoder>(dtx, false, numberAfter(name, "ctSpxNb"));
    }
    if (startsWithIgnoringCase(name, "ctCvsd")) {
        return std::make_unique<CVSDEncoder>();
    }
    if (equalsIgnoringCase(name, "ctG729a")) {
        return std::make_unique<G729Encoder>();
    }
    return nullptr;
}

std::unique_ptr<IDecoder> makeDecoder(const CodecDefinition& definition) {
    if (!definition.builtIn) {
        return hasLoadedModule(definition) ? std::make_unique<ExternalDecoder>(definition.module) : nullptr;
    }
    const std::string_view name = definition.name;
    if (equalsIgnoringCase(name, "ctPcm")) {
        return std::make_unique<PcmDecoder>();
    }
    if (equalsIgnoringCase(name, "ctG711ulaw")) {
        return std::make_unique<G711Decoder>(G711Law::kUlaw);
    }
    if (equalsIgnoringCase(name, "ctG711alaw")) {
        return std::make_unique<G711Decoder>(G711Law::kAlaw);
    }
    if (equalsIgnoringCase(name, "ctGsm610")) {
        return std::make_unique<GsmDecoder>();
    }
    if (startsWithIgnoringCase(name, "ctAmrNb")) {
        return std::make_unique<AmrNbDecoder>();
    }
    if (startsWithIgnoringCase(name, "ctOpus")) {
        return std::make_unique<OpusCodecDecoder>();
    }
    if (startsWithIgnoringCase(name, "ctSpxNb")) {
        return std::make_unique<SpeexNbDecoder>();
    }
    if (startsWithIgnoringCase(name, "ctCvsd")) {
        return std::make_unique<CVSDDecoder>();
    }
    if (equalsIgnoringCase(name, "ctG729a")) {
        return std::make_unique<G729Decoder>();
    }
    return nullptr;
}

}  // namespace

RtpPayloadManager::RtpPayloadManager(std::int32_t internalRate, std::int32_t internalChannels)
    : internalRate_(internalRate), internalChannels_(internalChannels) {
    LOGD(kTag, "created rtp payload manager");
}

RtpPayloadManager::~RtpPayloadManager() = default;

void RtpPayloadManager::setInternalFormat(std::int32_t rate, std::int32_t channels) {
    internalRate_ = rate;
    internalChannels_ = channels;
}

std::uint32_t RtpPayloadManager::nextId(std::int32_t ondrixType) {
    ++sequence_;
    return sequence_ | (ondrixType == -1 ? kExternalBit : 0u);
}

void RtpPayloadManager::loadCodecDefinitions(const std::vector<ConfigurationObjects::RtpMapEntry>& entries) {
    definitions_.clear();
    payloadTypes_.clear();
    sequence_ = 0;
    for (const ConfigurationObjects::RtpMapEntry& entry : entries) {
        const std::uint32_t id = nextId(entry.ondrixType);
        CodecDefinition& definition = definitions_[id];
        definition.ondrixType = entry.ondrixType;
        definition.rtpPayloadType = entry.rtpPayloadType;
        definition.name = entry.name;
        definition.builtIn = entry.ondrixType != -1;
        definition.module = nullptr;
        payloadTypes_[static_cast<std::uint16_t>(entry.rtpPayloadType)] = id;
    }
}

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
    payloadTypes_[static_cast<std::uint16_t>(payloadType)] = id;
    return true;
}

std::uint32_t RtpPayloadManager::resolveEncoderId(std::int32_t type, const std::string& name) const {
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
        if (equalsIgnoringCase(definition.name, name)) {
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
    if (found->builtIn && isMelpe(found->name)) {
        LOGD(kTag, "isSupportedEncoder: encoder %d (%s) is not supported on this build", type, found->name.c_str());
        return false;
    }
    return true;
}

bool RtpPayloadManager::isKnownPayloadType(std::uint16_t payloadType) const {
    const auto it = payloadTypes_.find(payloadType);
    return it != payloadTypes_.end() && it->second != 0;
}

template <typename Codec>
void RtpPayloadManager::configure(Codec& codec, const CodecDefinition& definition) const {
    codec.setRtpPayloadType(static_cast<std::uint16_t>(definition.rtpPayloadType));
    codec.setSamplingRate(internalRate_);
    codec.setChannels(internalChannels_);
    codec.setInternalRate(internalRate_);
    codec.setInternalChannels(internalChannels_);
}

std::unique_ptr<IEncoder> RtpPayloadManager::createEncoder(std::uint32_t id, bool dtx) const {
    const CodecDefinition* found = definition(id);
    if (found == nullptr) {
        return nullptr;
    }
    std::unique_ptr<IEncoder> encoder;
    try {
        encoder = makeEncoder(*found, dtx);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (encoder != nullptr) {
        configure(*encoder, *found);
    }
    return encoder;
}

std::unique_ptr<IDecoder> RtpPayloadManager::createDecoder(std::uint32_t id) const {
    const CodecDefinition* found = definition(id);
    if (found == nullptr) {
        return nullptr;
    }
    std::unique_ptr<IDecoder> decoder;
    try {
        decoder = makeDecoder(*found);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (decoder != nullptr) {
        configure(*decoder, *found);
    }
    return decoder;
}

std::unique_ptr<IDecoder> RtpPayloadManager::createDecoderForPayloadType(std::uint16_t payloadType) const {
    const auto it = payloadTypes_.find(payloadType);
    return createDecoder(it != payloadTypes_.end() ? it->second : 0);
}

const RtpPayloadManager::CodecDefinition* RtpPayloadManager::definition(std::uint32_t id) const {
    if (id == 0) {
        return nullptr;
    }
    const auto it = definitions_.find(id);
    return it != definitions_.end() ? &it->second : nullptr;
}
