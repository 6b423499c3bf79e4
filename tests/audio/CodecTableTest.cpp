// The codec table: which class a codec type name makes and with which
// settings, and agreement with the policy's built-in codec map.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "audio/AmrNbCodec.h"
#include "audio/CodecTable.h"
#include "audio/CvsdCodec.h"
#include "audio/G711Codec.h"
#include "audio/G729Codec.h"
#include "audio/GsmCodec.h"
#include "audio/LoadableModule.h"
#include "audio/MelpeCodec.h"
#include "audio/OpusCodec.h"
#include "audio/PcmCodec.h"
#include "audio/SpeexNbCodec.h"
#include "config/EnginePolicyNetworking.h"

namespace {

// Checks that a codec name leads to the right encoder and decoder objects, configured and able to
// start. One test creates both by name and compares class, format, payload type and codec
// settings; a second walks the policy's map and also starts what it creates; a third passes an
// unloaded module instead of a name. They share this one setup, whose 97, 16000 and 2 must come
// back from the getters as payload type, rate and channel count.
constexpr CodecTable::Setup kSetup{97, 16000, 2};

TEST(CodecTable, NamesSelectTheirClassAndSettings) {
    struct Case {
        const char* name;
        bool option;
        const std::type_info* encoder;  // null: no encoder for the name
        const std::type_info* decoder;
    };
    // Lookups ignore letter case, as CTG711ALAW and ctamrnb7950 must still resolve. ctAmrNb9999
    // gets a decoder but no encoder, since 9999 is not an AMR-NB bit rate and only the encoder has
    // to pick one. ctPcm16 shows that ctPcm does not accept a trailing number.
    const Case cases[] = {
        {"ctPcm", false, &typeid(PcmEncoder), &typeid(PcmDecoder)},
        {"CTG711ALAW", false, &typeid(G711Encoder), &typeid(G711Decoder)},
        {"ctGsm610", false, &typeid(GsmEncoder), &typeid(GsmDecoder)},
        {"ctamrnb7950", true, &typeid(AmrNbEncoder), &typeid(AmrNbDecoder)},
        {"ctAmrNb9999", false, nullptr, &typeid(AmrNbDecoder)},
        {"ctOpus16000", false, &typeid(OpusCodecEncoder), &typeid(OpusCodecDecoder)},
        {"ctSpxNb11000", true, &typeid(SpeexNbEncoder), &typeid(SpeexNbDecoder)},
        {"ctCvsd16", false, &typeid(CVSDEncoder), &typeid(CVSDDecoder)},
        {"ctG729a", false, &typeid(G729Encoder), &typeid(G729Decoder)},
        {"ctMelpe2400", false, &typeid(MelpeEncoder), &typeid(MelpeDecoder)},
        {"ctMelpe1200", false, &typeid(MelpeEncoder), &typeid(MelpeDecoder)},
        {"ctMelpe4800", false, nullptr, nullptr},
        {"ctPcm16", false, nullptr, nullptr},
        {"ctFoo", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<IEncoder> encoder = CodecTable::createEncoder(c.name, c.option, kSetup);
        // Presence has to agree before the class is compared; a mismatch ends the whole test here,
        // so no null class pointer is dereferenced below.
        ASSERT_EQ(encoder != nullptr, c.encoder != nullptr);
        if (encoder != nullptr) {
            // typeid of the dereferenced object gives its dynamic type, so a class derived from
            // the expected one would fail too.
            EXPECT_TRUE(typeid(*encoder) == *c.encoder) << typeid(*encoder).name();
            EXPECT_EQ(encoder->getRtpPayloadType(), 97);
            EXPECT_EQ(encoder->getSamplingRate(), 16000);
            EXPECT_EQ(encoder->getChannels(), 2);
            EXPECT_EQ(encoder->getInternalRate(), 16000);
            EXPECT_EQ(encoder->getInternalChannels(), 2);
            EXPECT_EQ(encoder->getRtpTsMultiplier(), CodecTable::find(c.name)->rtpTsMultiplier);
        }
        const std::unique_ptr<IDecoder> decoder = CodecTable::createDecoder(c.name, kSetup);
        ASSERT_EQ(decoder != nullptr, c.decoder != nullptr);
        if (decoder != nullptr) {
            EXPECT_TRUE(typeid(*decoder) == *c.decoder) << typeid(*decoder).name();
            EXPECT_EQ(decoder->getRtpPayloadType(), 97);
            EXPECT_EQ(decoder->getInternalRate(), 16000);
        }
    }
    // The number after a prefix and the option reach the codec.
    const auto opus = CodecTable::createEncoder("ctOpus16000", false, kSetup);
    EXPECT_EQ(static_cast<OpusCodecEncoder&>(*opus).bitrate(), 16000);
    const auto speex = CodecTable::createEncoder("ctSpxNb11000", true, kSetup);
    EXPECT_EQ(static_cast<SpeexNbEncoder&>(*speex).bitrate(), 11000);
    EXPECT_TRUE(static_cast<SpeexNbEncoder&>(*speex).dtx());
    // For Speex the option turns on discontinuous transmission and must leave variable bit rate
    // off.
    EXPECT_FALSE(static_cast<SpeexNbEncoder&>(*speex).vbr());
    const auto amr = CodecTable::createEncoder("ctamrnb7950", true, kSetup);
    // AMR-NB modes count the bit rates upwards from 4750 as 0: 5150 is 1, 5900 is 2, 6700 is 3,
    // 7400 is 4, so 7950 is 5.
    EXPECT_EQ(static_cast<AmrNbEncoder&>(*amr).mode(), 5);
    EXPECT_TRUE(static_cast<AmrNbEncoder&>(*amr).dtx());
}

// Every codec of the policy's built-in map is in the table, has its classes
// and starts at the engine's default format.
TEST(CodecTable, CoversThePolicysBuiltInMap) {
    for (const ConfigurationObjects::RtpMapEntry& mapped : ConfigurationObjects::builtInRtpMap()) {
        SCOPED_TRACE(mapped.name);
        const CodecTable::Entry* entry = CodecTable::find(mapped.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(CodecTable::hasEncoderClass(mapped.name));
        const auto encoder = CodecTable::createEncoder(mapped.name, false, kSetup);
        ASSERT_NE(encoder, nullptr);
        encoder->setFramingMs(20);
        EXPECT_TRUE(encoder->start());
        const auto decoder = CodecTable::createDecoder(mapped.name, kSetup);
        ASSERT_NE(decoder, nullptr);
        EXPECT_TRUE(decoder->start());
    }
}

TEST(CodecTable, ModuleCodecsNeedALoadedModule) {
    // Default-constructed and never loaded, so both overloads must return null instead of an
    // object without a codec behind it.
    LoadableModule unloaded;
    EXPECT_EQ(CodecTable::createEncoder(unloaded, kSetup), nullptr);
    EXPECT_EQ(CodecTable::createDecoder(unloaded, kSetup), nullptr);
}

}  // namespace
