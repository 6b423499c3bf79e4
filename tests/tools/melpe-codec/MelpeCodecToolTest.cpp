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

// The harness is the lead's to run on the whole held-out set; here it runs
// on the held-out digit string alone, which exercises every codec and judge,
// at 2400 bit/s and at 1200 bit/s (with its own codecs and gap line).
TEST(MelpeCodecToolTest, QualityHarnessJudgesOneShortRecording) {
    if (runCommand("command -v sptk && command -v sox && command -v c2enc && command -v speexenc && "
                   "command -v pocketsphinx_continuous && test -d /usr/share/pocketsphinx/model/en-us && "
                   "test -f /usr/share/pocketsphinx/test/data/tidigits/dhd.2934z.raw")
            .exitCode != 0) {
        GTEST_SKIP() << "the harness needs sptk, sox, codec2, speex, pocketsphinx, pocketsphinx-en-us and "
                        "pocketsphinx-testdata (scripts/install-deps.sh --quality)";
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
        const std::string report = folder.file("report.md");
        const auto result =
            runCommand(std::string(testpaths::kMelpeQualityScript) + " --decoded --rate " + run.rate + " --codec " +
                       program() + " --speaker ps-tidigits --jobs 1 --out " + report + " 2>&1");
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const std::string text = readFile(report);
        EXPECT_NE(text.find(std::string("# MELPe ") + run.rate + " bit/s: decoded-speech quality"), std::string::npos);
        // The uncoded row is the judges checking themselves: the speech against
        // itself has no delay and no distortion, and its digits are recognised.
        EXPECT_NE(text.find("| uncoded 8 kHz | 128000 | 0.0 | 0.00 | 0.0 | 0.0 | 100.0 | 5 |"), std::string::npos)
            << text;
        for (const std::string& codec : run.rows) {
            const size_t at = text.find(codec);
            ASSERT_NE(at, std::string::npos) << codec << "\n" << text;
            // The columns after the bit rate: delay ms | MCD dB | ...
            std::istringstream cells(text.substr(at + codec.size()));
            double delayMs = 0, mcd = 0;
            char bar = 0;
            ASSERT_TRUE(cells >> delayMs >> bar >> mcd) << codec;
            EXPECT_GE(delayMs, 0.0) << codec;
            EXPECT_LT(delayMs, 100.0) << codec;
            EXPECT_GT(mcd, 0.5) << codec;
            EXPECT_LT(mcd, 15.0) << codec;
        }
        EXPECT_NE(text.find(run.gap), std::string::npos);
    }
}

}  // namespace
