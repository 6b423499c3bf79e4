// Signed WAVE files, in MB/s of file:
// - BM_WriteSignedWave: RiffUtils::writeWaveFile with an EventSigner, beside
//   BM_WriteBaseline, what a signed write cannot avoid: one SHA-256
//   signature over the same bytes plus a crash-safe write of them
//   (platform::writeFileAtomically: temporary file, fsync, rename). Both
//   load the key from PEM each time, as a writer does per file.
// - BM_VerifyWave: RiffUtils::readWaveFile with a verifier, beside
//   BM_VerifyBaseline: a whole-file read plus one SHA-256 verification.
// - BM_WriteUnsignedWave and BM_PlainWrite: the same without signatures.
// Target: each WAVE form within 1.3x of its baseline's time.
// Args: seconds of 16000 Hz stereo audio (64000 bytes a second); key
// (1 RSA-2048, 0 P-256).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "BenchIdentity.h"
#include "crypto/Signer.h"
#include "crypto/Verifier.h"
#include "platform/AtomicFile.h"
#include "platform/Files.h"
#include "timeline/EventSigner.h"
#include "timeline/RiffUtils.h"

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr int kChannels = 2;

// A folder for the files, removed at exit.
const std::string& folder() { return bench::folder("riff-bench"); }

// Fills range(0) seconds of interleaved stereo: 1 s gives 1 * 16000 * 2 = 32000 samples, 60 s
// gives 1920000. Callers build it before their timed loop, so making the audio costs them nothing.
std::vector<std::int16_t> audio(benchmark::State& state) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(state.range(0)) * kRate * kChannels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A repeatable pattern, the same in every run, so that a form and its baseline handle
        // equal samples. The mask keeps values within 0 to 32767, which the cast to 16 bits holds
        // unchanged: i = 5 gives 39595, masked to 6827.
        samples[i] = static_cast<std::int16_t>((i * 7919) & 0x7FFF);
    }
    return samples;
}

// Called after the loop, when iterations() holds the final count. The byte total takes it that
// each iteration handled one whole file of fileBytes.
void label(benchmark::State& state, std::uint64_t fileBytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
    // Args of 10 and 1 read "10 s rsa2048". The -1 of plainArgs matches neither key and leaves
    // just the seconds.
    state.SetLabel(std::to_string(state.range(0)) + " s" +
                   (state.range(1) == 1   ? " rsa2048"
                    : state.range(1) == 0 ? " p256"
                                          : ""));
}

// The error_code overload reports a failure as the largest uintmax_t value instead of throwing out
// of the benchmark.
std::uint64_t fileSize(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::file_size(path, ignored);
}

void BM_WriteSignedWave(benchmark::State& state) {
    // Fetched ahead of the loop, so that whatever the identity costs to make is not timed.
    const bench::Identity& id = bench::identity(state.range(1) != 0);
    const std::vector<std::int16_t> samples = audio(state);
    const std::string path = folder() + "/signed.wav";
    for (auto _ : state) {
        // Made anew inside the loop, as in the baseline. Hoisting it out of one of the two would
        // drop the key load from that side only and spoil the ratio.
        EventSigner signer;
        signer.init(id.certificate.c_str(), id.privateKey.c_str());
        // The length is a count of samples over both channels, not bytes or frames. Each pass
        // writes the same path again, so one file is left to be measured below.
        if (!RiffUtils::writeWaveFile(path, kChannels, kRate, samples.data(), samples.size(), "{}", &signer)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // Taken from the finished file, so the rate counts what the writer adds around the samples;
    // the baseline counts the samples' bytes alone.
    label(state, fileSize(path));
}

void BM_WriteBaseline(benchmark::State& state) {
    const bench::Identity& id = bench::identity(state.range(1) != 0);
    const std::vector<std::int16_t> samples = audio(state);
    // Two bytes a sample: 10 s is 320000 samples, so 640000 bytes.
    const std::size_t bytes = samples.size() * 2;
    const std::string path = folder() + "/baseline.raw";
    for (auto _ : state) {
        Crypto::Signer signer;
        signer.init(id.certificate, id.privateKey);
        signer.update(samples.data(), bytes);
        // The signature is made for its cost alone and goes nowhere: the file written next holds
        // just the samples.
        benchmark::DoNotOptimize(signer.finish());
        if (!platform::writeFileAtomically(path, samples.data(), bytes, 0644)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    label(state, bytes);
}

void BM_VerifyWave(benchmark::State& state) {
    const bench::Identity& id = bench::identity(state.range(1) != 0);
    const std::vector<std::int16_t> samples = audio(state);
    const std::string path = folder() + "/verify.wav";
    // One signed file is made before the timing starts, and every pass reads that same file.
    EventSigner signer;
    signer.init(id.certificate.c_str(), id.privateKey.c_str());
    RiffUtils::writeWaveFile(path, kChannels, kRate, samples.data(), samples.size(), "{}", &signer);
    for (auto _ : state) {
        Crypto::SignatureVerifier verifier;
        // The return value is the only result looked at here; a false one ends the run as an
        // error, so no rate is reported for a file that did not verify.
        if (!RiffUtils::readWaveFile(path, nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr,
                                     nullptr)) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    label(state, fileSize(path));
}

void BM_VerifyBaseline(benchmark::State& state) {
    const bench::Identity& id = bench::identity(state.range(1) != 0);
    const std::vector<std::int16_t> samples = audio(state);
    const std::size_t bytes = samples.size() * 2;
    std::vector<std::uint8_t> signature;
    std::string error;
    // Signed once, untimed, over exactly the bytes written to the file below. The two must stay
    // the same, or finish() in the loop would have nothing it can match.
    signUsingCertificate(samples.data(), bytes, id.x509, id.key, signature, error);
    const std::string path = folder() + "/verify.raw";
    platform::writeFileAtomically(path, samples.data(), bytes, 0644);
    std::string contents;
    for (auto _ : state) {
        Crypto::Verifier verifier;
        // The || chain fixes the order (read, init with the certificate, update, finish) and stops
        // at the first step that fails.
        if (!platform::readWholeFile(path.c_str(), contents, bytes) || !verifier.init(id.certificate) ||
            !verifier.update(contents.data(), contents.size()) ||
            !verifier.finish(signature.data(), signature.size())) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    label(state, bytes);
}

void BM_WriteUnsignedWave(benchmark::State& state) {
    const std::vector<std::int16_t> samples = audio(state);
    const std::string path = folder() + "/unsigned.wav";
    for (auto _ : state) {
        // Null stands where the signed form passes "{}" and its signer. No identity is fetched
        // either, as range(1) is -1 here.
        benchmark::DoNotOptimize(
            RiffUtils::writeWaveFile(path, kChannels, kRate, samples.data(), samples.size(), nullptr, nullptr));
    }
    label(state, fileSize(path));
}

void BM_PlainWrite(benchmark::State& state) {
    const std::vector<std::int16_t> samples = audio(state);
    const std::string path = folder() + "/plain.raw";
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::writeFileAtomically(path, samples.data(), samples.size() * 2, 0644));
    }
    label(state, samples.size() * 2);
}

// Six runs for each benchmark, three lengths times two keys. A form and its baseline share this
// list, so their rows can be compared one to one.
void signedArgs(benchmark::internal::Benchmark* b) {
    for (const int seconds : {1, 10, 60}) {
        for (const int rsa : {0, 1}) {
            b->Args({seconds, rsa});
        }
    }
    // Wall time, because a write that waits for fsync uses little CPU time, and the rate would
    // otherwise look far too high.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void plainArgs(benchmark::internal::Benchmark* b) {
    for (const int seconds : {1, 10, 60}) {
        // label() reads range(1), so a second argument has to be there even without a key.
        b->Args({seconds, -1});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_WriteSignedWave)->Apply(signedArgs);
BENCHMARK(BM_WriteBaseline)->Apply(signedArgs);
BENCHMARK(BM_VerifyWave)->Apply(signedArgs);
BENCHMARK(BM_VerifyBaseline)->Apply(signedArgs);
BENCHMARK(BM_WriteUnsignedWave)->Apply(plainArgs);
BENCHMARK(BM_PlainWrite)->Apply(plainArgs);

}  // namespace

// Outside the unnamed namespace because it defines main().
BENCHMARK_MAIN();
