/*
 * Drives a real test codec library through loading, initialising, encoding, decoding and
 * unloading, and checks both the return values and the log lines it leaves. Test flow: a logger is
 * installed as the process logger, a module is loaded with a JSON configuration that picks its
 * behaviour, then codecs are built over that module. The logger has to exist before the module
 * loads, because the initialisation lines are part of what is checked. The module's own count of
 * live handles shows whether starting and stopping codecs stays balanced.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/CodecModuleTable.h"
#include "audio/ExternalDecoder.h"
#include "audio/ExternalEncoder.h"
#include "audio/LoadableModule.h"
#include "config/ExternalCodecDescriptor.h"
#include "foundation/Logger.h"
#include "platform/DynamicLibrary.h"
#include "support/TestPaths.h"

namespace {

// Records every line whole, however long (the module host log cuts at 32767
// characters; this logger must not cut earlier).
class WholeLineLogger : public ILogger {
public:
    struct Line {
        std::int32_t level;
        std::string tag;
        std::string message;
    };

    // The logger in place is remembered before this one replaces it, so the destructor can put it
    // back. Instances must therefore end in the reverse order of their creation, which plain
    // scoping gives.
    WholeLineLogger() : previous_(processLogger()) {
        setLevel(kDebug);
        setProcessLogger(this);
    }
    ~WholeLineLogger() override { setProcessLogger(previous_); }

// A C variadic call cannot pass its arguments on directly, so each level's override opens a
// va_list and hands that to record.
#define ONDRIX_TEST_RECORD(method, level)                            \
    void method(const char* tag, const char* format, ...) override { \
        va_list args;                                                \
        va_start(args, format);                                      \
        record(level, tag, format, args);                            \
        va_end(args);                                                \
    }
    ONDRIX_TEST_RECORD(d, kDebug)
    ONDRIX_TEST_RECORD(i, kInfo)
    ONDRIX_TEST_RECORD(w, kWarning)
    ONDRIX_TEST_RECORD(e, kError)
    ONDRIX_TEST_RECORD(f, kFatal)
#undef ONDRIX_TEST_RECORD

    std::vector<Line> lines() const {
        // Returns a copy taken under the lock, so callers walk it without holding the mutex while
        // other lines may still arrive.
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }
    // Level, tag and message must all match exactly; a message that is cut short or has extra text
    // does not count.
    bool has(std::int32_t level, const std::string& tag, const std::string& message) const {
        for (const Line& line : lines()) {
            if (line.level == level && line.tag == tag && line.message == message) {
                return true;
            }
        }
        return false;
    }
    int count(std::int32_t level) const {
        int n = 0;
        for (const Line& line : lines()) {
            n += line.level == level ? 1 : 0;
        }
        return n;
    }

private:
    void record(std::int32_t level, const char* tag, const char* format, va_list args) {
        // Formatting runs twice, first to measure and then to write. The first pass uses up the
        // list it is given, so it gets a copy and args stays usable for the second.
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        // One extra byte makes room for the terminator vsnprintf writes, and pop_back removes it
        // again. "abc" measures 3, is formatted into 4 bytes and is stored as 3. A negative
        // length, which reports a formatting error, is treated as 0.
        std::string message(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format, args);
        message.pop_back();
        std::lock_guard<std::mutex> lock(linesMutex_);
        // A null tag is stored as empty text, since building a std::string from a null pointer is
        // undefined.
        lines_.push_back(Line{level, tag != nullptr ? tag : "", message});
    }

    ILogger* previous_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex linesMutex_;
    std::vector<Line> lines_;
};

bool isMapped(const std::string& path) {
    // Linux lists the process's mapped files here, one mapping per line with its path, so a
    // library that is still loaded shows up by its path.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Handles the test module holds right now, asked through a second reference
// to the loaded library.
int liveModuleHandles() {
    platform::DynamicLibrary library;
    // The same path gives the image that is already loaded, so the count comes from the state the
    // codecs under test use. A failed open or a missing symbol gives -1, which no test can mistake
    // for "no handles left".
    if (!library.open(testpaths::kTestCodecModule)) {
        return -1;
    }
    auto count = reinterpret_cast<int (*)()>(library.symbol("testModuleLiveHandles"));
    return count != nullptr ? count() : -1;
}

// A loaded, initialised test module with its descriptor attached, as the
// engine's loader leaves it.
class LoadedModule {
public:
    // The steps depend on each other: the function table can only be read from a loaded module,
    // and the descriptor comes from a table function. Each step sets its own flag and does not
    // throw, so a test can assert just the step it needs; after a failed load the other two flags
    // stay false.
    explicit LoadedModule(const std::string& configuration = "{}") {
        module.entry().name = "testcodec";
        module.entry().file = testpaths::kTestCodecModule;
        loaded = module.load();
        if (!loaded) {
            return;
        }
        const CodecModuleTable table = CodecModuleTable::read(&module);
        // The module reports success as 0. The null check comes first, so an absent function
        // leaves the flag false instead of being called.
        initialized = table.initializeModule != nullptr && table.initializeModule(configuration.c_str()) == 0;
        described = table.getModuleDescriptor != nullptr && descriptor.deserialize(table.getModuleDescriptor());
        module.setDescriptor(&descriptor);
    }

    LoadableModule module;
    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    bool loaded = false;
    bool initialized = false;
    bool described = false;
};

template <typename Codec>
void configureAsFactory(Codec& codec, std::int32_t rate, std::int32_t channels) {
    // Codec and internal formats are set equal, which leaves nothing to convert; the encoding test
    // relies on this when it expects no resampler. Framing is left out because only the encoder is
    // given one.
    codec.setRtpPayloadType(101);
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.setInternalRate(rate);
    codec.setInternalChannels(channels);
}

std::vector<std::int16_t> ramp(std::size_t n, int start) {
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The remainder keeps values within 16 bits for the non-negative starts used here. With
        // start 1000 the samples run 1000, 1097, 1194, so neighbours differ and a shifted or
        // repeated sample would show.
        samples[i] = static_cast<std::int16_t>((start + static_cast<int>(i) * 97) % 30000);
    }
    return samples;
}

TEST(LoadableModule, LoadsInitialisesAndDescribesItsCodec) {
    WholeLineLogger logger;
    LoadedModule loaded("{\"gain\":1}");
    ASSERT_TRUE(loaded.loaded);
    EXPECT_TRUE(loaded.module.isLoaded());
    EXPECT_TRUE(loaded.initialized);
    ASSERT_TRUE(loaded.described);
    EXPECT_EQ(loaded.descriptor.rtpPayloadType, 101);
    EXPECT_EQ(loaded.descriptor.samplingRate, 8000);
    EXPECT_EQ(loaded.descriptor.channels, 1);
    EXPECT_EQ(loaded.descriptor.rtpTsMultiplier, 8);
    // Module lines: level 2 at debug, level 0 at error, under the module's tag.
    EXPECT_TRUE(logger.has(ILogger::kDebug, "TestCodec", "initialize {\"gain\":1}"));
    EXPECT_TRUE(logger.has(ILogger::kError, "TestCodec", "level zero"));
    EXPECT_EQ(logger.count(ILogger::kFatal), 0);
    EXPECT_EQ(loaded.module.tableFunction(3), nullptr);
    EXPECT_EQ(loaded.module.tableFunction(44), nullptr);  // a slot the module left empty
    EXPECT_EQ(loaded.module.tableFunction(512), nullptr);

    EXPECT_EQ(loaded.module.unload(), 0);
    EXPECT_FALSE(loaded.module.isLoaded());
    EXPECT_EQ(loaded.module.descriptor(), nullptr);
    EXPECT_EQ(loaded.module.tableFunction(4), nullptr);
    // Loading again after an unload works.
    EXPECT_TRUE(loaded.module.load());
}

TEST(LoadableModule, HostLogCutsLongMessages) {
    WholeLineLogger logger;
    LoadedModule loaded("{\"longLog\":true}");
    ASSERT_TRUE(loaded.initialized);
    // One byte of the host's buffer goes to the terminator, so the longest message is one
    // character shorter than the buffer. The exact match fails if the cut falls anywhere else.
    EXPECT_TRUE(logger.has(ILogger::kInfo, "TestCodec", std::string(LoadableModule::kHostLogBufferBytes - 1, 'x')));
}

TEST(LoadableModule, BadModulesGiveOneFatalLineAndAreUnloaded) {
    const std::string missing = std::string(testpaths::kTestCodecModule) + ".missing";
    const std::string notALibrary = std::string(testpaths::kTestCodecModuleDir) + "/not-a-library.so";
    { std::ofstream(notALibrary) << "this is text\n"; }
    struct Case {
        const char* name;
        std::string file;
        std::string fatalPrefix;
    };
    // Each prefix stops before the errno value, which depends on the system.
    const std::vector<Case> cases = {
        {"missing file", missing, "LoadLibrary('" + missing + "') failed, errno="},
        {"not a library", notALibrary, "LoadLibrary('" + notALibrary + "') failed, errno="},
        {"missing entry point", testpaths::kTestModuleNoEntry, "cannot load symbol 'OndrixLM_XVT', errno="},
        {"entry point fails", testpaths::kTestModuleEntryFails,
         std::string("OndrixLM_XVT() failed in '") + testpaths::kTestModuleEntryFails + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logger for each case keeps the fatal count from including lines of the case
        // before.
        WholeLineLogger logger;
        auto module = std::make_unique<LoadableModule>();
        module->entry().file = c.file;
        EXPECT_FALSE(module->load());
        EXPECT_FALSE(module->isLoaded());
        // Matters most for the two entry point cases: there the library did open, so a failed load
        // has to close it again.
        EXPECT_FALSE(isMapped(c.file));
        const std::vector<WholeLineLogger::Line> lines = logger.lines();
        int fatal = 0;
        for (const WholeLineLogger::Line& line : lines) {
            if (line.level == ILogger::kFatal) {
                ++fatal;
                EXPECT_EQ(line.tag, "Lm");
                // Searching backwards from position 0 can only match at the very start, so this is
                // a prefix test.
                EXPECT_EQ(line.message.rfind(c.fatalPrefix, 0), 0u) << line.message;
            }
        }
        EXPECT_EQ(fatal, 1);
        // Reading the table of a module that failed to load is allowed and yields empty entries.
        EXPECT_EQ(CodecModuleTable::read(module.get()).create, nullptr);
        module.reset();
    }
    std::remove(notALibrary.c_str());
}

TEST(ExternalCodec, EncodesAndDecodesThroughTheModule) {
    WholeLineLogger logger;
    LoadedModule loaded;
    ASSERT_TRUE(loaded.described);

    ExternalEncoder encoder(&loaded.module);
    configureAsFactory(encoder, 8000, 1);
    encoder.setFramingMs(20);
    ASSERT_TRUE(encoder.start());
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);
    EXPECT_EQ(encoder.getCodecSamplingRate(), 8000);
    EXPECT_EQ(encoder.getPacketMs(), 0.0);
    EXPECT_EQ(encoder.resampler(), nullptr);

    ExternalDecoder decoder(&loaded.module);
    configureAsFactory(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    EXPECT_FALSE(decoder.hasPlc());
    EXPECT_EQ(liveModuleHandles(), 2);

    const std::vector<std::int16_t> input = ramp(200, 1000);
    std::uint8_t packet[IEncoder::kMaxPacketBytes];
    // A value other than 0, so the next check proves that encode writes the count even when it
    // produces no packet.
    std::uint64_t samples = 99;
    // At 8000 Hz a 20 ms frame is 160 samples. The first 100 are too few; 200 make one frame and
    // leave 40 waiting in the module.
    encoder.appendPcm(input.data(), 100, 0);
    EXPECT_EQ(encoder.encode(packet, samples), 0u);
    EXPECT_EQ(samples, 0u);
    encoder.appendPcm(input.data() + 100, 100, 0);
    ASSERT_EQ(encoder.encode(packet, samples), 160u);
    EXPECT_EQ(samples, 160u);
    EXPECT_EQ(encoder.encode(packet, samples), 0u);
    // The class keeps no PCM of its own: the module holds it.
    EXPECT_EQ(encoder.pendingSamples(), 0u);

    std::vector<std::int16_t> output(400, 0);
    ASSERT_EQ(decoder.decode(packet, 160, output.data(), output.size()), 160);
    EXPECT_EQ(decoder.getDecodeStatus(), 0);
    for (std::size_t i = 0; i < 160; ++i) {
        // The test codec sends one byte per sample, the upper one, so the lower byte comes back as
        // zero: 1097 (0x0449) returns as 1024 (0x0400).
        ASSERT_EQ(output[i], static_cast<std::int16_t>(input[i] & 0xFF00)) << i;
    }
    // The module bounds its output by the room it is given.
    EXPECT_EQ(decoder.decode(packet, 160, output.data(), 50), 50);

    // reset reaches the module: the 40 samples it held are gone.
    encoder.reset();
    // 150 samples alone are short of a frame, but together with 40 left over they would make 190
    // and a packet. Getting none proves the leftovers are gone; 10 more then complete exactly 160.
    encoder.appendPcm(input.data(), 150, 0);
    EXPECT_EQ(encoder.encode(packet, samples), 0u);
    encoder.appendPcm(input.data(), 10, 0);
    EXPECT_EQ(encoder.encode(packet, samples), 160u);

    encoder.stop();
    decoder.stop();
    EXPECT_EQ(liveModuleHandles(), 0);
    // The log lines name the codec by its address, so the expected text is built from the same
    // pointer. %p requires a void pointer.
    void* self = &encoder;
    char created[128];
    std::snprintf(created, sizeof(created), "{%p} created encoder 'testcodec'", self);
    EXPECT_TRUE(logger.has(ILogger::kDebug, "ExternalEncoder", created));
    std::snprintf(created, sizeof(created), "{%p} destroyed encoder 'testcodec'", self);
    EXPECT_TRUE(logger.has(ILogger::kDebug, "ExternalEncoder", created));
}

TEST(ExternalCodec, EachEncoderGetsItsOwnHandleAndFraming) {
    LoadedModule loaded;
    ASSERT_TRUE(loaded.described);
    ExternalEncoder short20(&loaded.module);
    ExternalEncoder long40(&loaded.module);
    configureAsFactory(short20, 8000, 1);
    configureAsFactory(long40, 8000, 1);
    short20.setFramingMs(20);
    long40.setFramingMs(40);
    ASSERT_TRUE(short20.start());
    ASSERT_TRUE(long40.start());
    EXPECT_EQ(liveModuleHandles(), 2);
    // 320 samples are two frames at 20 ms but just one at 40 ms, so the same input gives 160 and
    // 320 bytes if each handle kept its own framing.
    const std::vector<std::int16_t> input = ramp(320, 5);
    short20.appendPcm(input.data(), input.size(), 2);
    long40.appendPcm(input.data(), input.size(), 2);
    std::uint8_t packet[IEncoder::kMaxPacketBytes];
    std::uint64_t samples = 0;
    EXPECT_EQ(short20.encode(packet, samples), 160u);
    EXPECT_EQ(long40.encode(packet, samples), 320u);
}

TEST(ExternalCodec, ModuleFailuresAreContained) {
    WholeLineLogger logger;
    {
        // Only creating a codec fails here; the module still loads and describes itself, so the
        // failure first appears in start.
        LoadedModule loaded("{\"failCreate\":true}");
        ASSERT_TRUE(loaded.described);
        ExternalEncoder encoder(&loaded.module);
        configureAsFactory(encoder, 8000, 1);
        encoder.setFramingMs(20);
        EXPECT_FALSE(encoder.start());
        std::uint8_t packet[IEncoder::kMaxPacketBytes];
        std::uint64_t samples = 0;
        const std::vector<std::int16_t> input = ramp(400, 0);
        // PCM given to an encoder that did not start is dropped, not stored for later.
        encoder.appendPcm(input.data(), input.size(), 0);
        EXPECT_EQ(encoder.encode(packet, samples), 0u);
        EXPECT_EQ(encoder.pendingSamples(), 0u);

        ExternalDecoder decoder(&loaded.module);
        configureAsFactory(decoder, 8000, 1);
        EXPECT_FALSE(decoder.start());
        std::int16_t out[16];
        EXPECT_EQ(decoder.decode(packet, 10, out, 16), 0);
        // The status tells a failed decode from one that merely produced no samples, since both
        // return 0.
        EXPECT_EQ(decoder.getDecodeStatus(), IDecoder::kDecodeFailed);
    }
    {
        // A module that claims more than the room: the output is dropped.
        LoadedModule loaded("{\"oversize\":true}");
        ExternalEncoder encoder(&loaded.module);
        configureAsFactory(encoder, 8000, 1);
        encoder.setFramingMs(20);
        ASSERT_TRUE(encoder.start());
        const std::vector<std::int16_t> input = ramp(160, 0);
        encoder.appendPcm(input.data(), input.size(), 0);
        std::vector<std::uint8_t> packet(8192);
        std::uint64_t samples = 0;
        EXPECT_EQ(encoder.encode(packet.data(), samples), 0u);
        EXPECT_EQ(samples, 0u);

        ExternalDecoder decoder(&loaded.module);
        configureAsFactory(decoder, 8000, 1);
        ASSERT_TRUE(decoder.start());
        // The buffer is twice the 32 samples that decode is told about.
        std::vector<std::int16_t> out(64);
        EXPECT_EQ(decoder.decode(packet.data(), 10, out.data(), 32), 0);
    }
    {
        // Codecs over a module that is not loaded make nothing.
        LoadableModule unloaded;
        // Two ways of having no module are covered: the encoder gets one that was never loaded,
        // the decoder a null pointer.
        ExternalEncoder encoder(&unloaded);
        configureAsFactory(encoder, 8000, 1);
        EXPECT_FALSE(encoder.start());
        ExternalDecoder decoder(nullptr);
        configureAsFactory(decoder, 8000, 1);
        EXPECT_FALSE(decoder.start());
    }
    // The logger outlives all three blocks, so this is the total: one "level zero" line from each
    // of the two loaded modules, and one dropped output each from the oversize encoder and
    // decoder.
    EXPECT_EQ(logger.count(ILogger::kError), 2 + 2);  // two "level zero" lines and two dropped outputs
}

}  // namespace
