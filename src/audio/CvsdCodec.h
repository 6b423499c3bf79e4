// CVSD codec classes: continuously variable slope delta modulation at 8000 Hz
// mono, one bit per sample, most significant bit first within each byte (20
// bytes per 20 ms); a last partial byte has its bits at the top and zeros
// below.
//
// Encoder and decoder run the same integrator and step adaptation on each
// bit, so the decoder follows the encoder while it sees every bit. State
// carries over from packet to packet and is never reset; a lost packet is not
// concealed, and after a loss the two integrators differ until the leak
// brings them together. No output filter.
#pragma once

#include <cstdint>

#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

// The modulator state of one side of a CVSD link, in single-precision floats.
class CvsdState {
public:
    static constexpr float kInitialStep = 2000.0f;
    static constexpr float kMinStep = 50.0f;
    static constexpr float kMaxStep = 16000.0f;
    // Integrator leak per sample.
    static constexpr float kLeak = 0.98f;
    // Step factor while a run of equal bits lasts.
    static constexpr float kStepGrowth = 1.06f;
    // Step factor on a change of bit.
    static constexpr float kStepDecay = 0.98f;
    // Equal bits in a row before the step grows.
    static constexpr std::int32_t kRunLength = 3;
    // Encoder input filter coefficient.
    static constexpr float kInputFilter = 0.995f;

    // Codes `n` samples into (n + 7) / 8 bytes of `out`; returns that count.
    std::uint64_t encode(const std::int16_t* samples, std::uint64_t n, std::uint8_t* out);
    // Decodes the first `bits` bits of `bytes` into one sample each: the
    // integrator limited to the int16 range.
    void decode(const std::uint8_t* bytes, std::uint64_t bits, std::int16_t* out);

    float integrator() const { return integrator_; }
    float step() const { return step_; }

private:
    // Adds the bit's step to the leaking integrator, then adapts the step.
    void integrate(std::int32_t bit);

    float integrator_ = 0.0f;
    float step_ = kInitialStep;
    std::int32_t run_ = 0;
    std::int32_t lastBit_ = 0;
    // Encoder only.
    float previousInput_ = 0.0f;
};

class CVSDEncoder : public IEncoder {
public:
    // 20 ms framing and buffer ms, RTP timestamp multiplier 8.
    CVSDEncoder();
    ~CVSDEncoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    const CvsdState& state() const { return state_; }

protected:
    // Reports the packet's codec samples; returns (samples + 7) / 8 bytes.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // Logs "{%p} created encoder" (the modulator state lives as long as the
    // encoder).
    bool startCodec() override;
    std::optional<std::uint64_t> largestPacketBytes() const override;

private:
    CvsdState state_;
};

class CVSDDecoder : public IDecoder {
public:
    CVSDDecoder();
    ~CVSDDecoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    const CvsdState& state() const { return state_; }

protected:
    // Eight samples per payload byte (before resampling).
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    // Logs "{%p} created decoder".
    bool startCodec() override;

private:
    CvsdState state_;
};
