// melpe-train on the committed subset of the corpus, run as the regeneration
// runs it (2400 and 600 bit/s codebooks): any thread count gives the same
// bytes, and those bytes have the committed golden SHA-256 (sha256sum is the
// judge); a corpus file that differs from its manifest is refused. The decimator that brings 16 kHz
// speech to 8 kHz, and the trainer's rounding, against their rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "Decimator.h"
#include "LloydTrainer.h"
#include "support/AudioSamples.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

using libaudiotest::runCommand;

const std::string kSubset = testpaths::kMelpeSubsetDir;
// Three files per rate: the table source, the report and the checksum list. It takes both
// commands, train and train600, to fill a folder with all nine.
const char* kOutputs[] = {"tables_2400.cpp", "training-report-2400.md", "tables.sha256",
                          "tables_1200.cpp", "training-report-1200.md", "tables-1200.sha256",
                          "tables_600.cpp",  "training-report-600.md",  "tables-600.sha256"};

// Runs the trainer with the short schedule, returns what it printed and stores its exit code in
// *exitCode, which must not be null. The output folder is created first; one that already exists
// is fine, so several runs can share it.
std::string train(const std::string& manifest, const std::string& out, int threads, int* exitCode,
                  const char* command = "train") {
    std::filesystem::create_directories(out);
    const auto result = runCommand(std::string(testpaths::kMelpeTrainProgram) + " " + command +
                                   " --schedule short --manifest " + manifest + " --out " + out + " --threads " +
                                   std::to_string(threads));
    *exitCode = result.exitCode;
    return result.output;
}

TEST(MelpeTrainTest, SubsetTrainsToTheGoldenBytesOnAnyThreadCount) {
    libaudiotest::TempFolder folder;
    int code = -1;
    const std::string one = folder.file("one"), three = folder.file("three");
    // The comma operator finishes the call, which sets code, before code is read as the value to
    // compare; the printed text is dropped.
    ASSERT_EQ((train(kSubset + "/subset.manifest", one, 1, &code), code), 0);
    ASSERT_EQ((train(kSubset + "/subset.manifest", three, 3, &code), code), 0);
    // The 600 bit/s run goes into the same folders as the first, so the loop below finds all nine
    // files side by side.
    ASSERT_EQ((train(kSubset + "/subset.manifest", one, 1, &code, "train600"), code), 0);
    ASSERT_EQ((train(kSubset + "/subset.manifest", three, 3, &code, "train600"), code), 0);
    for (const char* name : kOutputs) {
        const std::string a = testsupport::readFile(one + "/" + name);
        // Two empty strings would compare equal, so the comparison below means something only once
        // this holds.
        ASSERT_FALSE(a.empty()) << name;
        EXPECT_EQ(a, testsupport::readFile(three + "/" + name)) << name << " depends on the thread count";
    }
    // sha256sum looks up the listed names from the working directory, hence the cd; kSubset must
    // therefore be an absolute path. --strict also fails on a badly formed line in the list.
    // Checking one folder is enough, as the loop has compared it with the other.
    const auto golden = runCommand("cd " + one + " && sha256sum --check --strict " + kSubset + "/golden.sha256");
    EXPECT_EQ(golden.exitCode, 0) << golden.output
                                  << "\nThe subset no longer trains to the committed bytes: when the front end, the "
                                     "quantisers or the trainer changed on purpose, retrain the full codebooks "
                                     "(scripts/melpe-regen.sh) and update data/melpe/subset/golden.sha256.";

    // The given first rows lead their codebooks, and the table manifests
    // name the files where they are committed.
    const std::string source = testsupport::readFile(one + "/tables_2400.cpp");
    // Searching for both rows as one string, with their index comments, pins their values, their
    // order and their place at the head of a codebook. A trainer that moved a given row, even by
    // one unit, would fail here.
    EXPECT_NE(source.find("124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243,  // 0\n"
                          "    4367, 3798, 905, 4801, 9889, 5920, 3099, 3078, -152, 380,  // 1\n"),
              std::string::npos);
    EXPECT_NE(source.find("7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273,  // 0\n"
                          "    11830, 9319, 4465, 11962, 4813, 4860, 4024, 7128, 4503, 4301,  // 1\n"),
              std::string::npos);
    const std::string sums = testsupport::readFile(one + "/tables.sha256");
    // sha256sum separates digest and name by two spaces. The name is the path in the source tree,
    // not the temporary folder the file was written to.
    EXPECT_NE(sums.find("  src/codecs/melpe/tables_2400.cpp\n"), std::string::npos) << sums;

    // Likewise at 1200 bit/s: the given rows of the pitch, interpolation and
    // gain codebooks stay where they were put.
    const std::string source1200 = testsupport::readFile(one + "/tables_1200.cpp");
    EXPECT_NE(source1200.find("5764, 5782, 6975,  // 0\n    6370, 5389, 7926,  // 1\n"), std::string::npos);
    EXPECT_NE(source1200.find("14503, 16237, 17990, 18726, 18434, 18493, 18534, 17188, 15822, 13680, 9518, 14326, "
                              "18041, 18938, 17702, 17460, 16425, 14729, 11114, 8989,  // 0\n"),
              std::string::npos);
    EXPECT_NE(source1200.find("12002, 8416, 4630, 3423, 3122, 12695,  // 0\n    2689, 2648, 2623, 2664, 2842, 5668,  // 1\n"),
              std::string::npos);
    const std::string sums1200 = testsupport::readFile(one + "/tables-1200.sha256");
    EXPECT_NE(sums1200.find("  src/codecs/melpe/tables_1200.cpp\n"), std::string::npos) << sums1200;

    // And at 600 bit/s: the given class-0 row and gain rows.
    const std::string source600 = testsupport::readFile(one + "/tables_600.cpp");
    // Each string ends in the index comment 0, so it matches only a first row: one of twenty
    // values, then five of eight.
    for (const char* given : {"3638, 10380, 18362, 15688, 11870, 9501, 5118, 2905, 1564, -28, 3994, 10970, 18907, "
                              "15779, 11787, 9371, 4904, 2771, 1628, 61,  // 0\n",
                              "18008, 18302, 18435, 18486, 18482, 18424, 18282, 18007,  // 0\n",
                              "962, -587, -2576, -1787, 4, 781, 428, -82,  // 0\n",
                              "17784, 18094, 18216, 18252, 18237, 18163, 18010, 17719,  // 0\n",
                              "2754, 1475, -182, -729, -289, 277, 483, 470,  // 0\n",
                              "18652, 18851, 18936, 18967, 18957, 18918, 18818, 18611,  // 0\n"}) {
        EXPECT_NE(source600.find(given), std::string::npos) << given;
    }
    const std::string sums600 = testsupport::readFile(one + "/tables-600.sha256");
    EXPECT_NE(sums600.find("  src/codecs/melpe/tables_600.cpp\n"), std::string::npos) << sums600;
}

TEST(MelpeTrainTest, RefusesCorpusFilesThatDifferFromTheManifest) {
    libaudiotest::TempFolder folder;
    const std::string copy = folder.file("subset");
    // The damage below is done to a copy, so the committed subset stays as it is for the other
    // test.
    std::filesystem::copy(kSubset, copy);
    const std::string victim = copy + "/ru-nsh-ru_0274.wav";
    {
        // Opening for both reading and writing keeps the old contents, where writing alone would
        // truncate the file. One byte is replaced and the length stays the same, so only a check
        // of the contents can notice. The block closes the stream, and so flushes the byte, before
        // the trainer reads the file.
        std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.put('\x55');
    }
    int code = -1;
    std::string output = train(copy + "/subset.manifest", folder.file("out"), 2, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(output.find("differs from the manifest: " + victim), std::string::npos) << output;
    // The folder itself exists, since train() creates it, so the absence of the tables is what
    // shows that the refusal came before they were written.
    EXPECT_FALSE(std::filesystem::exists(folder.file("out") + "/tables_2400.cpp"));

    std::filesystem::remove(victim);
    output = train(copy + "/subset.manifest", folder.file("out"), 2, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(output.find("corpus file missing: " + victim), std::string::npos) << output;

    // Called directly because train() passes no --rate. The train command turns 600 down; that
    // rate has its own command, train600.
    output = runCommand(std::string(testpaths::kMelpeTrainProgram) + " train --rate 600 --manifest " +
                        kSubset + "/subset.manifest --out " + folder.file("out")).output;
    EXPECT_NE(output.find("the rate is 2400, 1200 or all"), std::string::npos) << output;

    // The temporary stream is destroyed at the end of the statement, so the manifest is complete
    // on disk before the next line runs the trainer.
    std::ofstream(copy + "/bad.manifest") << "speaker x female train nowhere\n";
    output = train(copy + "/bad.manifest", folder.file("out"), 2, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(output.find("bad.manifest:1: speaker x names the undeclared package nowhere"), std::string::npos) << output;

    std::ofstream(copy + "/flag.manifest") << "package p 1 MIT\nspeaker x female train p tts\n";
    output = train(copy + "/flag.manifest", folder.file("out"), 2, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(output.find("flag.manifest:2: a speaker line is: speaker <id> <female|male> <train|heldout> <package> "
                          "[prompt]"),
              std::string::npos)
        << output;
}

// Returns the amplitude of the tone at hz. A sine of amplitude A correlates to A * N / 2 over N
// samples, which the factor 2 / N undoes; hypot makes the result independent of phase, so a filter
// delay does not matter. x must hold more than 400 samples, as the unsigned size - 400 would
// otherwise be zero or wrap.
double toneLevel(const std::vector<int16_t>& x, double hz, double rate) {
    // Goertzel-free: correlate with the tone over whole samples, skipping
    // the filter's edges.
    double re = 0, im = 0;
    for (size_t n = 200; n + 200 < x.size(); ++n) {
        re += x[n] * std::cos(2 * std::numbers::pi * hz * n / rate);
        im += x[n] * std::sin(2 * std::numbers::pi * hz * n / rate);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(x.size() - 400);
}

TEST(MelpeTrainTest, DecimatorKeepsTheSpeechBandAndStopsWhatWouldFoldIntoIt) {
    struct Case {
        double hz;
        double minDb, maxDb;  // output level against the input's
    };
    // Up to 3300 Hz the level may move by a tenth of a decibel at most. From 4300 Hz up it must
    // fall by 60 dB, which leaves at most 10 of the input's amplitude of 10000.
    const Case cases[] = {{300, -0.05, 0.05}, {1000, -0.05, 0.05}, {3000, -0.05, 0.05}, {3300, -0.1, 0.05},
                          {4300, -200, -60},  {5000, -200, -60},   {7000, -200, -60}};
    for (const Case& c : cases) {
        std::vector<int16_t> in(16000);
        for (size_t n = 0; n < in.size(); ++n) {
            in[n] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * c.hz * n / 16000)));
        }
        const std::vector<int16_t> out = Decimator::halve(in);
        ASSERT_EQ(out.size(), 8000u);
        // What lies above 4 kHz is judged where it would fold to.
        const double seen = c.hz < 4000 ? c.hz : 8000 - c.hz;
        // The floor of 1e-9 keeps the logarithm finite if the correlation comes out as zero.
        const double db = 20 * std::log10(std::max(toneLevel(out, seen, 8000), 1e-9) / 10000);
        EXPECT_GE(db, c.minDb) << c.hz;
        EXPECT_LE(db, c.maxDb) << c.hz;
    }
    const std::vector<int16_t> same = {1, -2, 3};
    EXPECT_EQ(Decimator::to8k(same, 8000), same);
    // Halving an odd count rounds down: three samples give one.
    EXPECT_EQ(Decimator::to8k(same, 16000)->size(), 1u);
    EXPECT_FALSE(Decimator::to8k(same, 44100).has_value());
}

TEST(MelpeTrainTest, CentroidsOfShortVectorsLeaveUnweightedValuesAlone) {
    // Three values per row, the last one unweighted for the first two
    // vectors (as an unvoiced frame's pitch is): it keeps the codeword's
    // value while the others move to their weighted means.
    std::vector<int16_t> book = {10, 20, 30, 40, 50, 60};
    // The trainer works on book's own storage, so update() changes the vector that is compared at
    // the end.
    LloydTrainer trainer(book.data(), 2, 0, 2, 1, 3);
    const int32_t targets[3][3] = {{100, 200, 999}, {300, 400, 999}, {7, 8, 9}};
    const PassResult r = trainer.pass(3, [&](size_t i, Assignment* a) {
        a->cell = i < 2 ? 0 : 1;
        for (int k = 0; k < 3; ++k) {
            a->target[k] = targets[i][k];
            a->weight[k] = i < 2 && k == 2 ? 0 : 1;
        }
        a->distortion = 1;
    }, 2);
    EXPECT_EQ(trainer.update(r, 2), 0);
    // Cell 0 takes (100 + 300) / 2 = 200 and (200 + 400) / 2 = 300, while its third value has a
    // total weight of 0 and stays 30, untouched by the 999s. Cell 1 has a single vector with full
    // weights and becomes 7, 8, 9.
    EXPECT_EQ(book, (std::vector<int16_t>{200, 300, 30, 7, 8, 9}));
}

TEST(MelpeTrainTest, CentroidsRoundHalfAwayFromZeroAndClamp) {
    const struct {
        int64_t num, den;
        int16_t expected;
    } cases[] = {{5, 2, 3},      {-5, 2, -3},    {7, 3, 2},     {-7, 3, -2},         {8, 3, 3},
                 {-8, 3, -3},    {5, -2, -3},    {0, 9, 0},     {int64_t{1} << 40, 1, 32767},
                 {-(int64_t{1} << 40), 1, -32768}, {-65535, 2, -32768}, {65533, 2, 32767}};
    // 5 / 2 = 2.5 goes to 3 and -2.5 to -3, also when the minus sign is in the denominator. -65535
    // / 2 = -32767.5 and 65533 / 2 = 32766.5 round exactly onto the int16_t limits, while 2^40
    // lies far outside and has to be clamped, not cut to its low 16 bits, which are zero.
    for (const auto& c : cases) {
        EXPECT_EQ(roundedQuotient(c.num, c.den), c.expected) << c.num << " / " << c.den;
    }
}

}  // namespace
