// melpe-codec run as a user runs it: the golden speech coded through the
// tool gives the committed frames and decoded speech, bad command lines are
// refused cleanly, and the decoded-speech harness runs on one short file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/AudioSamples.h"
#include "support/TestPaths.h"

namespace {

using libaudiotest::runCommand;

std::string program() {
    return testpaths::kMelpeCodecProgram;
}

std::string golden(const std::string& name) {
    return std::string(testpaths::kMelpeGoldenDir) + "/" + name;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MelpeCodecToolTest, GoldenSpeechGivesTheCommittedFramesAndSpeech) {
    libaudiotest::TempFolder folder;
    const std::string out = folder.file("out.raw"), bits = folder.file("out.bit"), piped = folder.file("piped.raw");
    const auto result = runCommand(program() + " --bits " + bits + " " + golden("speech.raw") + " " + out);
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const std::string input = readFile(golden("speech.raw"));
    const std::string committedBits = readFile(golden("speech-2400.bit"));
    const std::string committedSpeech = readFile(golden("speech-2400.raw"));
    ASSERT_FALSE(committedBits.empty());
    // The committed goldens cover the whole frames; the tool also codes the
    // partial frame at the end, padded with silence.
    const size_t frames = (input.size() / 2 + 179) / 180;
    const std::string coded = readFile(bits), decoded = readFile(out);
    ASSERT_EQ(coded.size(), frames * 7);
    ASSERT_EQ(decoded.size(), frames * 360);
    EXPECT_EQ(coded.substr(0, committedBits.size()), committedBits);
    EXPECT_EQ(decoded.substr(0, committedSpeech.size()), committedSpeech);

    ASSERT_EQ(runCommand("sh -c '" + program() + " - - < " + golden("speech.raw") + " > " + piped + "'").exitCode, 0);
    EXPECT_EQ(readFile(piped), decoded);

    // At 1200 bit/s: 11 bytes per 540-sample superframe, the partial one
    // padded too.
    const std::string bits1200 = folder.file("out-1200.bit"), out1200 = folder.file("out-1200.raw");
    const auto run1200 =
        runCommand(program() + " --rate 1200 --bits " + bits1200 + " " + golden("speech.raw") + " " + out1200);
    ASSERT_EQ(run1200.exitCode, 0) << run1200.output;
    const size_t superframes = (input.size() / 2 + 539) / 540;
    EXPECT_EQ(readFile(bits1200).size(), superframes * 11);
    EXPECT_EQ(readFile(out1200).size(), superframes * 1080);

    const std::string empty = folder.file("empty.raw"), nothing = folder.file("nothing.raw");
    libaudiotest::writeBytes(empty, {});
    const auto emptyRun = runCommand(program() + " " + empty + " " + nothing + " 2>&1");
    EXPECT_EQ(emptyRun.exitCode, 0) << emptyRun.output;
    EXPECT_TRUE(std::ifstream(nothing).good());
    EXPECT_TRUE(readFile(nothing).empty());
}

TEST(MelpeCodecToolTest, RefusesBadCommandLinesAndInputs) {
    libaudiotest::TempFolder folder;
    const std::string odd = folder.file("odd.raw");
    libaudiotest::writeBytes(odd, {1, 2, 3});
    const std::string out = folder.file("never.raw");
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"", "give one input and one output"},
        {golden("speech.raw"), "give one input and one output"},
        {"--frobnicate " + golden("speech.raw") + " " + out, "unknown option --frobnicate"},
        {"--rate 3200 " + golden("speech.raw") + " " + out, "the rate 3200 is not coded"},
        {"--rate 67936 " + golden("speech.raw") + " " + out, "the rate 67936 is not coded"},
        {"--rate abc " + golden("speech.raw") + " " + out, "the rate 0 is not coded"},
        {folder.file("missing.raw") + " " + out, "cannot read"},
        {odd + " " + out, "an odd number of bytes"},
        {golden("speech.raw") + " " + folder.file("no/such/folder.raw"), "cannot write"},
    };
    for (const auto& c : cases) {
        const auto result = runCommand(program() + " " + c.arguments + " 2>&1");
        EXPECT_EQ(result.exitCode, 2) << c.arguments;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.arguments << ": " << result.output;
    }
    EXPECT_FALSE(std::ifstream(out).good()) << "a refused run writes nothing";
    EXPECT_EQ(runCommand(program() + " --help").exitCode, 0);
}

bool qualityHarnessToolsPresent() {
    return runCommand(
               "command -v sptk && command -v sox && command -v c2enc && command -v speexenc && "
               "command -v pocketsphinx_continuous && test -d /usr/share/pocketsphinx/model/en-us && "
               "test -f /usr/share/pocketsphinx/test/data/tidigits/dhd.2934z.raw")
               .exitCode == 0;
}

constexpr const char* kQualityHarnessPackages =
    "the harness needs sptk, sox, codec2, speex, pocketsphinx, pocketsphinx-en-us and pocketsphinx-testdata "
    "(scripts/install-deps.sh --quality)";

// The harness's report at `rate` on the held-out digit string, with `codec`
// standing for melpe-codec; empty (and a failure recorded) when it fails.
std::string judgeDigitString(const std::string& rate, const std::string& codec, libaudiotest::TempFolder& folder) {
    const std::string report = folder.file("report-" + rate + ".md");
    const auto result = runCommand(std::string(testpaths::kMelpeQualityScript) + " --decoded --rate " + rate +
                                   " --codec " + codec + " --speaker ps-tidigits --jobs 1 --out " + report + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.exitCode == 0 ? readFile(report) : std::string();
}

// The delay and MCD columns of the table row that starts with `row`.
bool delayAndMcd(const std::string& text, const std::string& row, double& delayMs, double& mcd) {
    const size_t at = text.find(row);
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream cells(text.substr(at + row.size()));
    char bar = 0;
    return static_cast<bool>(cells >> delayMs >> bar >> mcd);
}

// The harness is the lead's to run on the whole held-out set; here it runs
// on the held-out digit string alone, which exercises every codec and judge,
// at 2400 bit/s and at 1200 bit/s (with its own codecs and gap line).
TEST(MelpeCodecToolTest, QualityHarnessJudgesOneShortRecording) {
    if (!qualityHarnessToolsPresent()) {
        GTEST_SKIP() << kQualityHarnessPackages;
    }
    const struct {
        const char* rate;
        std::vector<std::string> rows;
        const char* gap;
    } runs[] = {
        {"2400",
         {"| MELPe 2400 | 2400 |", "| codec2 2400 | 2400 |", "| Speex q0 | 2150 |", "| GSM FR | 13200 |"},
         "Word accuracy of MELPe 2400 minus codec2 2400"},
        {"1200",
         {"| MELPe 1200 | 1200 |", "| MELPe 2400 | 2400 |", "| codec2 1200 | 1200 |"},
         "Word accuracy of MELPe 1200 minus codec2 1200"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.rate);
        libaudiotest::TempFolder folder;
        const std::string text = judgeDigitString(run.rate, program(), folder);
        EXPECT_NE(text.find(std::string("# MELPe ") + run.rate + " bit/s: decoded-speech quality"), std::string::npos);
        // The uncoded row is the judges checking themselves: the speech against
        // itself has no delay and no distortion, and its digits are recognised.
        EXPECT_NE(text.find("| uncoded 8 kHz | 128000 | 0.0 | 0.00 | 0.0 | 0.0 | 100.0 | 5 |"), std::string::npos)
            << text;
        for (const std::string& codec : run.rows) {
            double delayMs = 0, mcd = 0;
            ASSERT_TRUE(delayAndMcd(text, codec, delayMs, mcd)) << codec << "\n" << text;
            EXPECT_GE(delayMs, 0.0) << codec;
            EXPECT_LT(delayMs, 100.0) << codec;
            EXPECT_GT(mcd, 0.5) << codec;
            EXPECT_LT(mcd, 15.0) << codec;
        }
        EXPECT_NE(text.find(run.gap), std::string::npos);
    }
}

// MELPe's input filter removes the band below 100 Hz by design; the cepstral
// judge leaves that band out, so a stand-in codec that does nothing but cut
// it (sox's steep high-pass) scores next to the uncoded speech.
TEST(MelpeCodecToolTest, QualityHarnessLeavesTheBandBelow100HzOut) {
    if (!qualityHarnessToolsPresent()) {
        GTEST_SKIP() << kQualityHarnessPackages;
    }
    libaudiotest::TempFolder folder;
    const std::string codec = folder.file("cut-below-100hz");
    {
        std::ofstream script(codec);
        // Called as melpe-codec is: --rate R input output.
        script << "#!/bin/sh\nexec sox -V1 -t raw -r 8000 -e signed-integer -b 16 -c 1 \"$3\" -t raw \"$4\" "
                  "sinc -t 20 100\n";
    }
    ASSERT_EQ(runCommand("chmod +x " + codec).exitCode, 0);
    const std::string text = judgeDigitString("2400", codec, folder);
    double delayMs = -1, mcd = -1;
    ASSERT_TRUE(delayAndMcd(text, "| MELPe 2400 | 2400 |", delayMs, mcd)) << text;
    EXPECT_EQ(delayMs, 0.0) << text;
    EXPECT_LT(mcd, 1.0) << text;
}

}  // namespace
