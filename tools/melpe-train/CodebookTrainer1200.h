// CodebookTrainer1200: trains the 1200 bit/s codebooks of the MELPe encoder
// from superframe records (SuperframeFeatures), with the integer Lloyd
// machinery of the 2400 bit/s trainer: fixed iteration counts, the
// trainer's own random numbers, the given first rows loaded first and never
// moved, and every nearest-neighbour step one of the encoder's own searches,
// so the bytes depend on the data and the schedule alone.
//
// Gains: Lloyd on the six gains of a superframe. Pitch: Lloyd on the log
// pitches of the three-voiced and the two-voiced superframes (a codeword's
// value for an unvoiced frame is not trained), first with the previous
// superframe's coded pitch taken as unquantised, then rounds with it from a
// re-run of the encoder's pitch quantiser. Unvoiced LSFs: weighted Lloyd.
// Voiced LSFs: stage by stage, then all four stages jointly. Interpolation
// weights and residual: rounds of the encoder's joint search, weighted least
// squares per weight row and coefficient, and Lloyd on the residual stages;
// the previous superframe's frame 2 comes from a re-run of the encoder's LSF
// quantiser with the codebooks of the round before (the analysed LSFs in the
// first round). The README of this tool lists the rules that pick the
// training vectors of each codebook.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CodebookTrainer.h"
#include "SuperframeFeatures.h"
#include "codecs/melpe/quantiser_1200.h"

// A superframe of one of the analysed streams, and one frame of it.
struct SuperframeRef {
    uint32_t stream;
    uint32_t superframe;
};
struct FrameRef {
    uint32_t stream;
    uint32_t superframe;
    uint32_t frame;
};

// The full schedule at this rate: fewer iterations than at 2400 bit/s, as
// each pass searches far more (seven codebooks, two of twenty values).
extern const Schedule kFullSchedule1200;

using Streams1200 = std::vector<std::vector<SuperframeRecord>>;

// What the encoder's quantisers make of one superframe.
struct CodedSuperframe {
    int16_t lsf[3][10];  // Q15, as the decoder rebuilds them
    int16_t pitch[3];    // Q7 (6400 for unvoiced frames of two- and three-voiced patterns)
    int16_t gain[6];     // dB Q8
};

// Runs the encoder's LSF, pitch and gain quantisers over a stream in order,
// from a fresh encoder state.
std::vector<CodedSuperframe> codeStream(const std::vector<SuperframeRecord>& stream, const melpe_tables_1200& tables);

class CodebookTrainer1200 {
public:
    CodebookTrainer1200(int threads, const Schedule& schedule, std::string* report, const Streams1200& streams);

    void trainGain(const std::vector<SuperframeRef>& samples);
    // three: VVV superframes; two: superframes with two voiced frames.
    void trainPitch(const std::vector<SuperframeRef>& three, const std::vector<SuperframeRef>& two);
    void trainUnvoicedLsf(const std::vector<FrameRef>& samples);
    void trainVoicedLsf(const std::vector<FrameRef>& samples);
    // Superframes with two or three voiced frames; needs both LSF codebooks.
    void trainInterpolation(const std::vector<SuperframeRef>& samples);

    // The codebooks as the encoder takes them (views into this object; the
    // Fourier-magnitude codebook is the built-in 2400 bit/s one).
    const melpe_tables_1200& tables() const { return tables_; }

    const std::vector<int16_t>& pitch3() const { return pitch3_; }
    const std::vector<int16_t>& pitch2() const { return pitch2_; }
    const std::vector<int16_t>& unvoiced() const { return unvoiced_; }
    const std::vector<int16_t>& voiced() const { return voiced_; }
    const std::vector<int16_t>& interp() const { return interp_; }
    const std::vector<int16_t>& residual() const { return residual_; }
    const std::vector<int16_t>& gain() const { return gain_; }

private:
    const SuperframeRecord& at(const SuperframeRef& r) const { return streams_[r.stream][r.superframe]; }

    int threads_;
    Schedule schedule_;
    std::string* report_;
    const Streams1200& streams_;
    std::vector<int16_t> pitch3_, pitch2_, unvoiced_, voiced_, interp_, residual_, gain_;
    int16_t voicedSizes_[4], residualSizes_[4];
    const int16_t* voicedBooks_[4];
    const int16_t* residualBooks_[4];
    melpe_tables_1200 tables_;
};
