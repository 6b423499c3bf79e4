// ExternalDecoder: the decoder of a codec that a loaded external module
// provides; decode goes to the module through its function table (see
// CodecModuleTable.h) and yields PCM at the engine's internal format. No loss
// concealment.
//
// The module record is not owned (see ExternalEncoder.h). Each started
// decoder owns one module handle from start to stop. Used on one thread at a
// time.
#pragma once

#include <cstdint>

#include "audio/CodecModuleTable.h"
#include "audio/IDecoder.h"

class LoadableModule;

class ExternalDecoder : public IDecoder {
public:
    explicit ExternalDecoder(LoadableModule* module);
    // Destroys the module handle when there is one.
    ~ExternalDecoder() override;

    std::int32_t getCodecSamplingRate() const override;
    std::int32_t getCodecChannels() const override;

    bool hasHandle() const { return handle_ != nullptr; }

protected:
    // The module's samples for one payload, at the internal format. Without a
    // handle: 0 with decodeStatus 1. A module that reports more samples than
    // `capacity` gets its output dropped with an error line.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    // Creates the module handle ({"type":"decoder"}) and starts it (kept when
    // it exists). False (no handle) when the module is not loaded, lacks an
    // entry, or returns no handle.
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
