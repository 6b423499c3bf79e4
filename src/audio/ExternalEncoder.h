// ExternalEncoder: the encoder of a codec that a loaded external module
// provides. Every audio call goes to the module through its function table
// (see CodecModuleTable.h); PCM passes at the engine's internal format, and
// the module produces whole packets on its own framing.
//
// The module record is not owned: the engine keeps the module loaded while
// codecs made over it exist. Each started encoder owns one module handle from
// start to stop. Used on the engine's main executor.
#pragma once

#include <cstdint>

#include "audio/CodecModuleTable.h"
#include "audio/IEncoder.h"

class LoadableModule;

class ExternalEncoder : public IEncoder {
public:
    explicit ExternalEncoder(LoadableModule* module);
    // Destroys the module handle when there is one.
    ~ExternalEncoder() override;

    // Hands the samples to the module; the class keeps none.
    void appendPcm(const std::int16_t* samples, std::uint64_t count, int vad) override;

    // The descriptor's format, or the internal one where the descriptor has
    // no positive value.
    std::int32_t getCodecSamplingRate() const override;
    std::int32_t getCodecChannels() const override;
    // 0: the module decides its own packet timing.
    double getPacketMs() const override;

    bool hasHandle() const { return handle_ != nullptr; }

protected:
    // The module's next packet, or 0 when it has none. A packet larger than
    // kMaxPacketBytes is dropped with an error line.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // Creates the module handle ({"type":"encoder"}), takes the RTP timestamp
    // multiplier from the descriptor, tells the module the framing and starts
    // it (kept when it exists). False (no handle) when the module is not
    // loaded, lacks an entry, or returns no handle.
    bool startCodec() override;
    // Destroys the module handle.
    void stopCodec() override;
    // Resets the module.
    void resetCodec() override;

private:
    const char* moduleName() const;

    LoadableModule* module_;
    CodecModuleTable table_;
    void* handle_ = nullptr;
};
