// melpe-dump run as a user runs it: espeak-ng speech written as WAVE by
// sox, the same samples as raw input, and bad command lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/AudioSamples.h"
#include "support/TestPaths.h"

namespace {

using libaudiotest::runCommand;

// The first line goes into *header unparsed, so header must not be null; each later line becomes a
// row of integers. A field that is no number makes std::stol throw, which fails the test. Rows may
// differ in length, so the caller checks a row's size before indexing into it.
std::vector<std::vector<long>> parseCsv(const std::string& text, std::string* header) {
    std::istringstream in(text);
    std::getline(in, *header);
    std::vector<std::vector<long>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<long> row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ','))
            row.push_back(std::stol(field));
        rows.push_back(row);
    }
    return rows;
}

TEST(MelpeDumpTest, DumpsOneRowPerBaseFrameFromWaveAndRaw) {
    if (runCommand("command -v sox && command -v espeak-ng").exitCode != 0) {
        GTEST_SKIP() << "sox or espeak-ng is missing";
    }
    libaudiotest::TempFolder folder;
    const std::string speech = folder.file("speech.wav"), wav = folder.file("speech8k.wav"),
                      raw = folder.file("speech8k.raw");
    ASSERT_EQ(runCommand("espeak-ng -w " + speech + " 'seven voices hum a melody over the quiet harbour'").exitCode, 0);
    // With -R sox seeds its dither the same way each time, so the samples do not change from run
    // to run.
    ASSERT_EQ(runCommand("sox -R " + speech + " -r 8000 -c 1 -b 16 -e signed-integer " + wav).exitCode, 0);
    // Made from the finished WAVE and not from the speech again, so both files hold the same
    // samples and their dumps can be compared as text.
    ASSERT_EQ(runCommand("sox " + wav + " -t raw " + raw).exitCode, 0);
    const size_t samples = libaudiotest::readSamples(raw).size();

    for (int rate : {2400, 1200, 600}) {
        const auto fromWave = runCommand(std::string(testpaths::kMelpeDumpProgram) + " --rate " + std::to_string(rate) +
                                         " " + wav + " 2>/dev/null");
        ASSERT_EQ(fromWave.exitCode, 0) << fromWave.output;
        const auto fromRaw = runCommand(std::string(testpaths::kMelpeDumpProgram) + " --raw --rate " +
                                        std::to_string(rate) + " " + raw + " 2>/dev/null");
        ASSERT_EQ(fromRaw.exitCode, 0);
        EXPECT_EQ(fromWave.output, fromRaw.output) << rate;
        if (rate == 2400) {
            // No --rate is given here, so the comparison also holds the default rate to 2400
            // bit/s.
            const auto fromStdin =
                runCommand("sh -c '" + std::string(testpaths::kMelpeDumpProgram) + " - < " + wav + "'");
            EXPECT_EQ(fromStdin.output, fromWave.output);
        }

        std::string header;
        const auto rows = parseCsv(fromWave.output, &header);
        // Input is consumed in whole coded frames of one, three or four base frames of 180
        // samples. The division below comes first because it drops an unfinished frame: 2000
        // samples give 11 rows at 2400 bit/s, 2000 / 540 * 3 = 9 at 1200 and 2000 / 720 * 4 = 8 at
        // 600.
        const size_t perFrame = rate == 2400 ? 180 : (rate == 1200 ? 540 : 720);
        EXPECT_EQ(rows.size(), samples / perFrame * (perFrame / 180)) << rate;
        EXPECT_EQ(header.rfind("frame,pitch_q7,lsf0_q15", 0), 0u) << header;
        // At 2400 bit/s the ten quantised LSFs follow the unquantised ones.
        const size_t quantised = rate == 2400 ? 10 : 0;
        EXPECT_EQ(header.find(",qlsf0_q15") != std::string::npos, quantised != 0) << header;
        int voiced = 0;
        double lsfError = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            // 51 columns at 2400 bit/s, 41 otherwise. A row of another length has to end the test
            // here, as the fixed column numbers below could read past it.
            ASSERT_EQ(rows[i].size(), 41u + quantised);
            EXPECT_EQ(rows[i][0], static_cast<long>(i));
            // The pitch bounds are 20 and 160 in Q7: 20 * 128 = 2560 and 160 * 128 = 20480.
            EXPECT_GE(rows[i][1], 2560);
            EXPECT_LE(rows[i][1], 20480);
            for (int k = 2; k < 11; ++k)
                EXPECT_LE(rows[i][k], rows[i][k + 1]) << "row " << i;
            // Columns 12 to 21 hold the quantised LSFs, each ten columns after its unquantised
            // partner in 2 to 11.
            for (size_t k = 12; k < 12 + quantised; ++k) {
                if (k > 12) {
                    EXPECT_GE(rows[i][k] - rows[i][k - 1], 400) << "quantised LSFs spaced, row " << i;
                }
                lsfError += std::abs(rows[i][k] - rows[i][k - 10]);
            }
            // The ten extra columns push this one from 15 to 25 at 2400 bit/s. 9830 is 0.3 *
            // 32768, rounded down.
            voiced += rows[i][15 + quantised] > 9830;  // bpvc0
        }
        EXPECT_GT(voiced, static_cast<int>(rows.size()) / 4) << rate;
        if (quantised != 0) {
            // About 50 Hz (410 in Q15) or less from the unquantised LSFs on average.
            EXPECT_LT(lsfError / (10.0 * rows.size()), 410.0);
        }
    }
    // Without the pre-processor the output differs, deterministically.
    const auto a = runCommand(std::string(testpaths::kMelpeDumpProgram) + " --no-preprocess " + wav);
    const auto b = runCommand(std::string(testpaths::kMelpeDumpProgram) + " --no-preprocess " + wav);
    EXPECT_EQ(a.output, b.output);
    EXPECT_NE(a.output, runCommand(std::string(testpaths::kMelpeDumpProgram) + " " + wav).output);
}

TEST(MelpeDumpTest, RefusesBadUsageAndOtherRates) {
    libaudiotest::TempFolder folder;
    const std::string path = std::string(testpaths::kMelpeDumpProgram);
    EXPECT_EQ(runCommand(path).exitCode, 2);
    for (const char* help : {" --help", " -h", " --rate 600 --help"}) {
        // With stderr dropped, the usage text has to come from standard output. Help also wins
        // when it follows another valid option.
        const auto usage = runCommand(path + help + " 2>/dev/null");
        EXPECT_EQ(usage.exitCode, 0) << help;
        EXPECT_EQ(usage.output.rfind("usage: melpe-dump", 0), 0u) << usage.output;
    }
    EXPECT_EQ(runCommand(path + " --rate 4800 x").exitCode, 2);
    EXPECT_EQ(runCommand(path + " --bogus x").exitCode, 2);
    EXPECT_EQ(runCommand(path + " " + folder.file("missing.wav")).exitCode, 2);
    const std::string text = folder.file("text.wav");
    ASSERT_EQ(runCommand("printf 'hello' > " + text).exitCode, 0);
    const auto notWave = runCommand(path + " " + text);
    EXPECT_EQ(notWave.exitCode, 2);
    EXPECT_NE(notWave.output.find("not a RIFF/WAVE file"), std::string::npos);
    if (runCommand("command -v sox").exitCode == 0) {
        const std::string wide = folder.file("wide.wav");
        // A well-formed 16-bit mono file, so that the sample rate alone is left to refuse.
        ASSERT_EQ(runCommand("sox -n -r 16000 -c 1 -b 16 " + wide + " synth 0.2 sine 300").exitCode, 0);
        const auto refused = runCommand(path + " " + wide);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_NE(refused.output.find("not 8000"), std::string::npos) << refused.output;
    }
}

}  // namespace
