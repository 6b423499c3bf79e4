/*
 * Checks how a payload manager numbers codec definitions, finds them by type, name or RTP payload
 * type, and makes encoders and decoders from them. Definitions are loaded first; a lookup then
 * yields an id, with 0 meaning no match, and that id goes to the create calls, while the receiving
 * side starts from a payload type instead. Built-in codecs are run on generated audio through a
 * shared encode and decode loop. External codecs need a loaded and described module before they
 * can be registered, and they can no longer be made once it is unloaded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "audio/AmrNbCodec.h"
#include "audio/CodecModuleTable.h"
#include "audio/CvsdCodec.h"
#include "audio/ExternalDecoder.h"
#include "audio/ExternalEncoder.h"
#include "audio/G711Codec.h"
#include "audio/G729Codec.h"
#include "audio/GsmCodec.h"
#include "audio/LoadableModule.h"
#include "audio/OpusCodec.h"
#include "audio/PcmCodec.h"
#include "audio/SpeexNbCodec.h"
#include "config/EnginePolicyNetworking.h"
#include "config/ExternalCodecDescriptor.h"
#include "foundation/RecordingLogger.h"
#include "group/RtpPayloadManager.h"
#include "support/TestPaths.h"

namespace {

using ConfigurationObjects::RtpMapEntry;

// Builds one row of an RTP map for a hand-made policy; any field other than these three keeps its
// RtpMapEntry default.
RtpMapEntry entry(const std::string& name, std::int32_t type, std::int32_t payloadType) {
    RtpMapEntry e;
    e.name = name;
    e.ondrixType = type;
    e.rtpPayloadType = payloadType;
    return e;
}

class DefaultTable : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture for each test, so a test that changes the definitions
    // cannot affect the next one. The arguments are the internal format: 8000 Hz, one channel.
    DefaultTable() : manager(8000, 1) { manager.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap()); }

    RtpPayloadManager manager;
};

// Ids follow the order of the map and start at 1, which leaves 0 free to mean not found.
TEST_F(DefaultTable, NumbersTheThirtyFiveCodecsInOrder) {
    ASSERT_EQ(manager.definitions().size(), 35u);
    EXPECT_EQ(manager.definitions().begin()->first, 1u);
    EXPECT_EQ(manager.definitions().rbegin()->first, 35u);
    EXPECT_EQ(manager.findEncoderIdByType(21), 15u);
    EXPECT_EQ(manager.definition(15)->name, "ctOpus8000");
    EXPECT_EQ(manager.findEncoderIdByType(0), 0u);
    // Names are matched without regard to case: CTPCM finds ctPcm.
    EXPECT_EQ(manager.findEncoderIdByName("CTPCM"), 5u);
    EXPECT_EQ(manager.findEncoderIdByName("ctNothing"), 0u);
    // A matching type is enough even with an empty name (21 gives 15). When the type matches
    // nothing, as with 999, the name decides, and when neither matches the result is 0.
    EXPECT_EQ(manager.resolveEncoderId(21, ""), 15u);
    EXPECT_EQ(manager.resolveEncoderId(-1, "ctOpus8000"), 15u);
    EXPECT_EQ(manager.resolveEncoderId(999, "ctcvsd"), 35u);
    EXPECT_EQ(manager.resolveEncoderId(999, "nope"), 0u);
    EXPECT_TRUE(manager.definition(1)->builtIn);
    // 0 and 36 lie just outside the ids 1 to 35, and both must give null.
    EXPECT_EQ(manager.definition(0), nullptr);
    EXPECT_EQ(manager.definition(36), nullptr);
}

TEST_F(DefaultTable, SharedPayloadTypesMapToTheLastDefinition) {
    struct Case {
        std::uint16_t payloadType;
        bool known;
    };
    for (const Case c : {Case{0, true}, Case{8, true}, Case{122, true}, Case{118, true}, Case{97, true}, Case{77, true},
                         Case{100, false}, Case{96, false}}) {
        EXPECT_EQ(manager.isKnownPayloadType(c.payloadType), c.known) << c.payloadType;
    }
    // dynamic_cast gives null for a decoder of another class as well as for a missing one, so one
    // check covers both.
    auto amr = manager.createDecoderForPayloadType(122);
    EXPECT_NE(dynamic_cast<AmrNbDecoder*>(amr.get()), nullptr);
    auto speex = manager.createDecoderForPayloadType(97);
    EXPECT_NE(dynamic_cast<SpeexNbDecoder*>(speex.get()), nullptr);
    auto opus = manager.createDecoderForPayloadType(118);
    EXPECT_NE(dynamic_cast<OpusCodecDecoder*>(opus.get()), nullptr);
    EXPECT_EQ(manager.createDecoderForPayloadType(100), nullptr);
}

TEST_F(DefaultTable, SupportedEncodersAndMelpeOnThisBuild) {
    // Must exist before the lookups below, because the message logged for encoder 0 is read back
    // from it.
    testsupport::RecordingLogger logger;
    // The argument is a codec type, not an id: 60 is accepted although the ids end at 35.
    EXPECT_TRUE(manager.isSupportedEncoder(60));
    EXPECT_TRUE(manager.isSupportedEncoder(1));
    EXPECT_FALSE(manager.isSupportedEncoder(0));
    EXPECT_TRUE(logger.has(ILogger::kDebug, "RtpPayloadManager",
                           "isSupportedEncoder could not find a keyed entry for encoder 0"));
    // MELPe at 2400, 1200 and 600 bit/s (52, 51 and 50, payload types 77,
    // 78 and 79) has its classes.
    const struct {
        std::int32_t type;
        std::uint16_t payloadType;
    } melpes[] = {{52, 77}, {51, 78}, {50, 79}};
    for (const auto& melpe : melpes) {
        SCOPED_TRACE(melpe.type);
        EXPECT_TRUE(manager.isSupportedEncoder(melpe.type));
        const std::uint32_t id = manager.findEncoderIdByType(melpe.type);
        // Ends the test before definition(id) is dereferenced, since id 0 has no definition.
        ASSERT_NE(id, 0u);
        EXPECT_EQ(manager.definition(id)->rtpPayloadType, melpe.payloadType);
        EXPECT_NE(manager.createEncoder(id, false), nullptr);
        EXPECT_NE(manager.createDecoder(id), nullptr);
        EXPECT_NE(manager.createDecoderForPayloadType(melpe.payloadType), nullptr);
        EXPECT_EQ(manager.rtpTsMultiplierForPayloadType(melpe.payloadType), 8);
    }
}

// A 1 kHz tone at the internal format.
std::vector<std::int16_t> tone(std::size_t samples, std::int32_t rate, std::int32_t channels) {
    // The count covers all channels together, so a stereo caller passes twice the number of
    // frames.
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // Integer division turns the sample index into a frame index, so interleaved samples of
        // one frame share the same time. With two channels, samples 6 and 7 both belong to frame
        // 3.
        const double t = static_cast<double>(i / static_cast<std::size_t>(channels)) / rate;
        // At 8000 Hz one cycle takes 8 samples: sample 2 is at 0.25 ms, where the sine peaks and
        // gives about 8000, well inside the 16-bit range.
        out[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * t));
    }
    return out;
}

// Types firstType to lastType, both included, are expected to use the same two classes. The
// type_info members are references because type_info cannot be copied; the objects they name live
// until the program ends.
struct CodecCase {
    std::int32_t firstType;
    std::int32_t lastType;
    const std::type_info& encoder;
    const std::type_info& decoder;
};

// Encodes 100 ms of a tone and decodes every packet; returns the packets and
// keeps the first one.
int roundTrip(IEncoder& encoder, IDecoder& decoder, std::vector<std::uint8_t>& firstPacket) {
    // 8000 / 10 is 800 samples, which is 100 ms of mono audio and holds five 20 ms frames.
    const std::vector<std::int16_t> pcm = tone(8000 / 10, 8000, 1);
    encoder.appendPcm(pcm.data(), pcm.size(), 2);
    std::uint8_t packet[IEncoder::kMaxPacketBytes];
    std::vector<std::int16_t> out(40000);
    int packets = 0;
    // Ten is an upper bound; the loop normally ends earlier, when encode returns 0 because too
    // little audio is left for another packet.
    for (int i = 0; i < 10; ++i) {
        std::uint64_t samples = 0;
        const std::uint64_t bytes = encoder.encode(packet, samples);
        if (bytes == 0) {
            break;
        }
        if (packets++ == 0) {
            firstPacket.assign(packet, packet + bytes);
        }
        // EXPECT is used rather than ASSERT, because ASSERT macros need a function returning void
        // and this one returns the packet count.
        EXPECT_GT(decoder.decode(packet, bytes, out.data(), out.size()), 0);
    }
    return packets;
}

TEST_F(DefaultTable, EveryCodecTypeFromItsTypeAndPayloadTypeEncodesAndDecodes) {
    const std::vector<CodecCase> cases = {
        {1, 2, typeid(G711Encoder), typeid(G711Decoder)},
        {3, 3, typeid(GsmEncoder), typeid(GsmDecoder)},
        {4, 4, typeid(G729Encoder), typeid(G729Decoder)},
        {5, 5, typeid(PcmEncoder), typeid(PcmDecoder)},
        {10, 17, typeid(AmrNbEncoder), typeid(AmrNbDecoder)},
        {20, 29, typeid(OpusCodecEncoder), typeid(OpusCodecDecoder)},
        {30, 37, typeid(SpeexNbEncoder), typeid(SpeexNbDecoder)},
        {60, 60, typeid(CVSDEncoder), typeid(CVSDDecoder)},
    };
    // Raised at the end of a pass, so it counts the types that got through all the steps.
    int made = 0;
    for (const CodecCase& c : cases) {
        for (std::int32_t type = c.firstType; type <= c.lastType; ++type) {
            const std::uint32_t id = manager.findEncoderIdByType(type);
            const RtpPayloadManager::CodecDefinition* definition = manager.definition(id);
            // An unlisted type gives id 0 and so a null definition, which is caught here before
            // its name is read.
            ASSERT_NE(definition, nullptr) << type;
            SCOPED_TRACE(definition->name);
            EXPECT_TRUE(manager.isSupportedEncoder(type));

            std::unique_ptr<IEncoder> encoder = manager.createEncoder(id, false);
            ASSERT_NE(encoder, nullptr);
            // typeid of the dereferenced pointer compares the exact dynamic class, while
            // dynamic_cast would also accept a derived one.
            EXPECT_TRUE(typeid(*encoder) == c.encoder) << typeid(*encoder).name();
            EXPECT_EQ(encoder->getRtpPayloadType(), definition->rtpPayloadType);
            EXPECT_EQ(encoder->getSamplingRate(), 8000);
            EXPECT_EQ(encoder->getChannels(), 1);
            EXPECT_EQ(encoder->getInternalRate(), 8000);
            EXPECT_EQ(encoder->getInternalChannels(), 1);

            // The decoder comes from the payload type, as on the receive
            // path; families sharing a payload type decode alike.
            std::unique_ptr<IDecoder> decoder =
                manager.createDecoderForPayloadType(static_cast<std::uint16_t>(definition->rtpPayloadType));
            ASSERT_NE(decoder, nullptr);
            EXPECT_TRUE(typeid(*decoder) == c.decoder) << typeid(*decoder).name();
            EXPECT_EQ(decoder->getRtpPayloadType(), definition->rtpPayloadType);
            EXPECT_EQ(decoder->getInternalRate(), 8000);
            const std::unique_ptr<IDecoder> byId = manager.createDecoder(id);
            ASSERT_NE(byId, nullptr);
            EXPECT_TRUE(typeid(*byId) == c.decoder);

            // Framing is set before start, so that the encoder knows its packet size when audio
            // arrives.
            encoder->setFramingMs(20);
            ASSERT_TRUE(encoder->start());
            ASSERT_TRUE(decoder->start());
            std::vector<std::uint8_t> first;
            EXPECT_GT(roundTrip(*encoder, *decoder, first), 0);
            ASSERT_FALSE(first.empty());
            if (c.firstType == 10) {
                // The table-of-contents byte after the mode request carries
                // the mode the name selects.
                ASSERT_GE(first.size(), 2u);
                // Bits 3 to 6 hold the mode, and types 10 to 17 stand for modes 0 to 7. For type
                // 17, a byte of 0x3C shifted right by 3 gives 7, which equals 17 - 10.
                EXPECT_EQ((first[1] >> 3) & 0x0F, type - 10);
            }
            encoder->stop();
            decoder->stop();
            ++made;
        }
    }
    // The ranges add up to 2 + 1 + 1 + 1 + 8 + 10 + 8 + 1 = 32. With the three MELPe types tested
    // above, that makes the 35 definitions of the table.
    EXPECT_EQ(made, 32);
}

TEST_F(DefaultTable, G711TypesSelectTheirLaw) {
    struct Case {
        std::int32_t type;
        std::uint8_t silence;
    };
    // A zero sample encodes to 0xFF in mu-law and 0xD5 in A-law, so the first byte of a silent
    // packet tells which law was chosen.
    for (const Case c : {Case{1, 0xFF}, Case{2, 0xD5}}) {
        std::unique_ptr<IEncoder> encoder = manager.createEncoder(manager.findEncoderIdByType(c.type), false);
        ASSERT_NE(encoder, nullptr);
        encoder->setFramingMs(20);
        ASSERT_TRUE(encoder->start());
        const std::vector<std::int16_t> silence(160, 0);
        encoder->appendPcm(silence.data(), silence.size(), 3);
        std::uint8_t packet[IEncoder::kMaxPacketBytes];
        std::uint64_t samples = 0;
        // 20 ms at 8000 Hz is 160 samples, and G.711 uses one byte per sample.
        ASSERT_EQ(encoder->encode(packet, samples), 160u);
        EXPECT_EQ(packet[0], c.silence) << c.type;
    }
}

TEST(RtpPayloadManager, PolicyEntriesWithoutACodecClassMakeNothing) {
    // A format other than the fixture's 8000 Hz mono, so the PCM check further down shows that
    // these arguments were passed on.
    RtpPayloadManager manager(16000, 2);
    // The order fixes the ids: these entries are numbered 1 to 4.
    manager.loadCodecDefinitions({entry("ctAmrNb9999", 90, 123), entry("myModuleCodec", -1, 124),
                                  entry("ctFoo", 91, 125), entry("ctPcm", 5, 99)});
    const std::uint32_t amr = manager.findEncoderIdByType(90);
    EXPECT_EQ(manager.createEncoder(amr, false), nullptr);
    // The two directions are decided separately: this entry has a decoder although its encoder is
    // null.
    EXPECT_NE(dynamic_cast<AmrNbDecoder*>(manager.createDecoder(amr).get()), nullptr);

    // No built-in codec and no module: nothing, not an external codec over a
    // missing module.
    const std::uint32_t external = manager.findEncoderIdByName("myModuleCodec");
    // The entry keeps its position, 2, and the external bit is added to it; lookups take the
    // combined value.
    EXPECT_EQ(external, 2u | RtpPayloadManager::kExternalBit);
    EXPECT_FALSE(manager.definition(external)->builtIn);
    EXPECT_EQ(manager.createEncoder(external, false), nullptr);
    EXPECT_EQ(manager.createDecoder(external), nullptr);
    EXPECT_TRUE(manager.isKnownPayloadType(124));
    EXPECT_EQ(manager.createDecoderForPayloadType(124), nullptr);

    // Supported here means that the type has a definition. Creating the encoder can still give
    // null, so callers have to check the result.
    EXPECT_TRUE(manager.isSupportedEncoder(91));
    EXPECT_EQ(manager.createEncoder(manager.findEncoderIdByType(91), false), nullptr);
    EXPECT_EQ(manager.createEncoder(0, false), nullptr);
    EXPECT_EQ(manager.createEncoder(77, false), nullptr);

    // The internal format reaches every codec.
    std::unique_ptr<IEncoder> pcm = manager.createEncoder(manager.findEncoderIdByType(5), false);
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(pcm->getSamplingRate(), 16000);
    EXPECT_EQ(pcm->getChannels(), 2);

    // A reload renumbers from 1 and forgets the old definitions.
    manager.loadCodecDefinitions({entry("ctG711alaw", 2, 8)});
    EXPECT_EQ(manager.definitions().size(), 1u);
    EXPECT_EQ(manager.findEncoderIdByType(2), 1u);
    EXPECT_FALSE(manager.isKnownPayloadType(124));
}

// The test codec module, loaded and described as the engine leaves it.
class ModuleCodec : public ::testing::Test {
protected:
    // The order matters: the entry must name the file before load, the function table is read from
    // the loaded module, and the descriptor comes from the initialized codec. A failing ASSERT
    // leaves this helper only, not the test that called it.
    void load(const std::string& name) {
        module.entry().name = name;
        module.entry().file = testpaths::kTestCodecModule;
        ASSERT_TRUE(module.load());
        const CodecModuleTable table = CodecModuleTable::read(&module);
        // The empty configuration contains none of the words that make the test module fail or
        // misbehave, so it returns 0.
        ASSERT_EQ(table.initializeModule("{}"), 0);
        ASSERT_TRUE(descriptor.deserialize(table.getModuleDescriptor()));
        module.setDescriptor(&descriptor);
    }

    LoadableModule module;
    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    // Declared last and therefore destroyed first, while the module and descriptor it was given
    // still exist.
    RtpPayloadManager manager{8000, 1};
};

TEST_F(ModuleCodec, RegisteredModuleGetsItsOwnDefinition) {
    manager.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap());
    EXPECT_FALSE(manager.registerExternalCodec(&module));  // not loaded yet
    EXPECT_FALSE(manager.registerExternalCodec(nullptr));
    load("testcodec");
    ASSERT_TRUE(manager.registerExternalCodec(&module));

    const std::uint32_t id = manager.findEncoderIdByName("TESTCODEC");
    // The table already fills ids 1 to 35, so the module is appended as 36 with the external bit
    // set.
    EXPECT_EQ(id, 36u | RtpPayloadManager::kExternalBit);
    const RtpPayloadManager::CodecDefinition* definition = manager.definition(id);
    ASSERT_NE(definition, nullptr);
    // Without a type of its own the codec can be reached by name or payload type; the 101 below
    // comes from the module's descriptor.
    EXPECT_EQ(definition->ondrixType, -1);
    EXPECT_EQ(definition->rtpPayloadType, 101);
    EXPECT_FALSE(definition->builtIn);
    EXPECT_EQ(manager.resolveEncoderId(-1, "testcodec"), id);

    std::unique_ptr<IEncoder> encoder = manager.createEncoder(id, false);
    ASSERT_NE(dynamic_cast<ExternalEncoder*>(encoder.get()), nullptr);
    EXPECT_EQ(encoder->getRtpPayloadType(), 101);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    std::unique_ptr<IDecoder> decoder = manager.createDecoderForPayloadType(101);
    ASSERT_NE(dynamic_cast<ExternalDecoder*>(decoder.get()), nullptr);
    ASSERT_TRUE(decoder->start());
    // The module sends just the high byte of a sample, so the low byte must be zero to survive:
    // 0x1200 travels as 0x12 and returns as 0x1200, whereas 0x1234 would also return as 0x1200.
    const std::vector<std::int16_t> pcm(160, 0x1200);
    encoder->appendPcm(pcm.data(), pcm.size(), 0);
    std::uint8_t packet[IEncoder::kMaxPacketBytes];
    std::uint64_t samples = 0;
    ASSERT_EQ(encoder->encode(packet, samples), 160u);
    // Larger than the 160 samples expected, so the result is not cut short by the room available.
    std::int16_t out[200];
    ASSERT_EQ(decoder->decode(packet, 160, out, 200), 160);
    EXPECT_EQ(out[0], 0x1200);
}

TEST_F(ModuleCodec, ModuleNamedLikeABuiltInCodecTakesItOver) {
    manager.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap());
    load("ctPcm");
    ASSERT_TRUE(manager.registerExternalCodec(&module));
    // Still 35: the module replaces the definition of the same name instead of adding one, and id
    // 5 stays valid without the external bit.
    EXPECT_EQ(manager.definitions().size(), 35u);
    const RtpPayloadManager::CodecDefinition* definition = manager.definition(5);
    EXPECT_FALSE(definition->builtIn);
    EXPECT_EQ(definition->ondrixType, 5);
    // The definition keeps the payload type 99 from the map, although the module's descriptor says
    // 101. The decoder lookup below nevertheless finds the module under 101.
    EXPECT_EQ(definition->rtpPayloadType, 99);
    EXPECT_NE(dynamic_cast<ExternalEncoder*>(manager.createEncoder(5, false).get()), nullptr);
    EXPECT_NE(dynamic_cast<ExternalDecoder*>(manager.createDecoderForPayloadType(101).get()), nullptr);

    // Once the module is unloaded its codec cannot be made any more.
    module.unload();
    EXPECT_EQ(manager.createEncoder(5, false), nullptr);
    EXPECT_EQ(manager.createDecoder(5), nullptr);
}

}  // namespace
