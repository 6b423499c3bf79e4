// The store file itself: an independent python3 reader and writer agree with
// ocstool on the format, validate tells every kind of damage apart, and a
// save that dies half-way leaves the old file intact.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tools/ocstool/OcstoolFixture.h"

namespace tooltest {
namespace {

using Lines = std::vector<std::string>;

// A store key component other than the built-in one (128 hex digits).
const std::string kOtherComponent(128, 'C');

class CertStoreFileTest : public OcstoolTest {
protected:
    // The document of a store file as the python reader finds it; null when
    // the reader refuses the file.
    nlohmann::json pythonRead(const std::string& path, const std::string& password,
                              const ProcessOptions& options = {}) const {
        const ProcessResult result = storeScript({"read", path, password}, options);
        EXPECT_EQ(result.signal, 0) << result.err;
        if (result.exitCode != 0) {
            return nullptr;
        }
        return nlohmann::json::parse(result.out, nullptr, false);
    }

    ProcessResult validate(const std::string& path, const std::string& password = kPassword) const {
        return tool({path, "--pass:" + password, "validate"});
    }

    std::string writeCopy(const std::string& name, const std::string& bytes) const {
        const std::string path = folder_.file(name);
        cryptotest::writeFile(path, bytes);
        return path;
    }
};

TEST_F(CertStoreFileTest, PythonReaderOpensWhatOcstoolWrote) {
    makeStore();
    const nlohmann::json read = pythonRead(store_, kPassword);
    ASSERT_TRUE(read.is_object());
    const nlohmann::json& document = read["document"];
    const std::string id = document.value("id", "");
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(document["kvp"], nlohmann::json::array());
    const nlohmann::json& elements = document["certificates"];
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0]["id"], "ec");
    EXPECT_EQ(elements[0]["certificatePem"], Pki::get().text("ec.pem"));
    EXPECT_EQ(elements[0]["privateKeyPem"], Pki::get().text("ec.key"));
    EXPECT_EQ(elements[0]["tags"], "a, b;c");
    EXPECT_EQ(elements[1]["id"], "rsa");
    EXPECT_EQ(elements[1]["privateKeyPem"], "");
    EXPECT_EQ(elements[2]["certificatePem"], Pki::get().text("chain.pem"));

    // Every save draws a new salt (so a new key); the id stays.
    ASSERT_EQ(onStore({"--quiet", "tagset", "rsa", "--tags:t"}).exitCode, 0);
    const nlohmann::json again = pythonRead(store_, kPassword);
    ASSERT_TRUE(again.is_object());
    EXPECT_NE(again["salt"], read["salt"]);
    EXPECT_EQ(again["document"]["id"], id);
    EXPECT_EQ(again["document"]["certificates"][1]["tags"], "t");

    EXPECT_TRUE(pythonRead(store_, "00").is_null());
}

TEST_F(CertStoreFileTest, OcstoolOpensWhatPythonWrote) {
    const nlohmann::json document = {
        {"id", "{00000000-1111-2222-3333-444444444444}"},
        {"certificates",
         {{{"id", "p"},
           {"certificatePem", Pki::get().text("ec.pem")},
           {"privateKeyPem", Pki::get().text("ec.key")},
           {"tags", "py"}}}},
        {"kvp", {{{"key", "site"}, {"value", "north"}}}},
    };
    const std::string documentFile = writeCopy("document.json", document.dump());
    ASSERT_EQ(storeScript({"write", store_, kPassword, documentFile}).exitCode, 0);

    EXPECT_EQ(validate(store_).outLines(), Lines{"OK"});
    const Lines list = afterBanner(onStore({"list"}));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], "id................: {00000000-1111-2222-3333-444444444444}");
    EXPECT_EQ(list[4], "\tp  (CERTIFICATE  + PRIVATE KEY) [py]");
    const nlohmann::json descriptor = nlohmann::json::parse(onStore({"--quiet", "descriptor"}).out, nullptr, false);
    EXPECT_EQ(descriptor["kvp"], document["kvp"]);

    // Pairs that no operation adds survive an edit.
    ASSERT_EQ(onStore({"--quiet", "add", "q", pki("rsa.pem")}).exitCode, 0);
    const nlohmann::json read = pythonRead(store_, kPassword);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["document"]["kvp"], document["kvp"]);
    EXPECT_EQ(read["document"]["certificates"].size(), 2u);
}

// A store whose certificate text holds a key (as stores written before
// certificate texts were kept apart from keys do): ocstool shows the
// certificate alone, and an edit leaves the element's text in the file.
TEST_F(CertStoreFileTest, AKeyInsideAStoredCertificateTextIsNeverShown) {
    const std::string combined = Pki::get().text("ec.pem") + Pki::get().text("ec.key");
    const nlohmann::json document = {
        {"id", "{00000000-1111-2222-3333-444444444444}"},
        {"certificates", {{{"id", "old"}, {"certificatePem", combined}, {"privateKeyPem", ""}, {"tags", ""}}}},
        {"kvp", nlohmann::json::array()},
    };
    ASSERT_EQ(storeScript({"write", store_, kPassword, writeCopy("document.json", document.dump())}).exitCode, 0);

    EXPECT_EQ(onStore({"--quiet", "pem", "old"}).out, Pki::get().text("ec.pem"));
    EXPECT_EQ(onStore({"--quiet", "descriptor"}).out.find("PRIVATE KEY-----"), std::string::npos);
    ASSERT_EQ(onStore({"--quiet", "tagset", "old", "--tags:t"}).exitCode, 0);
    const nlohmann::json read = pythonRead(store_, kPassword);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["document"]["certificates"][0]["certificatePem"], combined);
    EXPECT_EQ(validate(store_).outLines(), Lines{"OK"});
}

// A header with a correct digest and no body is an empty store.
TEST_F(CertStoreFileTest, HeaderOnlyFileIsAnEmptyStore) {
    ASSERT_EQ(storeScript({"write", store_, kPassword, "-"}).exitCode, 0);
    ASSERT_EQ(cryptotest::readFile(store_).size(), 98u);
    const ProcessResult validated = validate(store_);
    EXPECT_EQ(validated.exitCode, 0);
    EXPECT_EQ(validated.outLines(), Lines{"OK"});
    EXPECT_EQ(afterBanner(onStore({"list"})).back(), "0 CERTIFICATES");
}

TEST_F(CertStoreFileTest, KeyComponentSettingChangesTheKey) {
    ProcessOptions other;
    other.environment["ONDRIX_CERTSTORE_KEY_COMPONENT"] = kOtherComponent;
    ASSERT_EQ(onStore({"--quiet", "create"}, other).exitCode, 0);
    ASSERT_EQ(onStore({"--quiet", "add", "ec", pki("ec.pem")}, other).exitCode, 0);

    EXPECT_TRUE(pythonRead(store_, kPassword, other).is_object());
    EXPECT_TRUE(pythonRead(store_, kPassword).is_null());
    EXPECT_EQ(onStore({"validate"}, other).exitCode, 0);
    EXPECT_EQ(onStore({"validate"}).exitCode, 14);

    // A setting that is not 128 hex digits opens nothing.
    ProcessOptions bad;
    bad.environment["ONDRIX_CERTSTORE_KEY_COMPONENT"] = "ABCD";
    EXPECT_EQ(onStore({"--quiet", "list"}, bad).exitCode, 11);
}

TEST_F(CertStoreFileTest, ValidateTellsEveryKindOfDamage) {
    makeStore();
    const std::string good = cryptotest::readFile(store_);
    ASSERT_GT(good.size(), 300u);
    std::string badMagic = good;
    badMagic[3] = 'X';
    std::string version2 = good;
    version2[32] = 2;
    // Right magic and version 2 but nothing else: the version is checked
    // before the digest.
    std::string headerVersion2(98, '\0');
    headerVersion2.replace(0, 16, "Ondrix CertStore");
    headerVersion2[32] = 2;
    struct Case {
        std::string what;
        std::string path;
        std::string password;
        int exitCode;
        std::string line;
    };
    const Case cases[] = {
        {"intact", store_, kPassword, 0, "OK"},
        {"wrong password", store_, "00", 14, "ERROR: cannot decrypt certstore (wrong password?)"},
        {"no password", store_, "", 14, "ERROR: cannot decrypt certstore (wrong password?)"},
        {"missing", folder_.file("absent.ocs"), kPassword, 3, "ERROR: certstore file not found or not readable"},
        {"a folder", folder_.file(""), kPassword, 3,
         "ERROR: certstore file not found or not readable: not a regular file"},
        {"empty", writeCopy("empty.ocs", ""), kPassword, 9, "ERROR: certstore file is too small or unreadable"},
        {"97 bytes", writeCopy("97.ocs", good.substr(0, 97)), kPassword, 9,
         "ERROR: certstore file is too small or unreadable"},
        {"bad magic", writeCopy("magic.ocs", badMagic), kPassword, 12, "ERROR: not an Ondrix certstore file"},
        {"not a store", writeCopy("text.ocs", std::string(200, 'x')), kPassword, 12,
         "ERROR: not an Ondrix certstore file"},
        {"version 2", writeCopy("v2.ocs", version2), kPassword, 13, "ERROR: unsupported certstore version"},
        {"bare header of version 2", writeCopy("h2.ocs", headerVersion2), kPassword, 13,
         "ERROR: unsupported certstore version"},
        {"truncated body", writeCopy("cut.ocs", good.substr(0, good.size() - 16)), kPassword, 8,
         "ERROR: certstore digest mismatch (file corrupted)"},
        {"truncated to the header", writeCopy("head.ocs", good.substr(0, 98)), kPassword, 8,
         "ERROR: certstore digest mismatch (file corrupted)"},
        {"extra byte", writeCopy("long.ocs", good + "x"), kPassword, 8,
         "ERROR: certstore digest mismatch (file corrupted)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult result = validate(c.path, c.password);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // No banner, only the verdict.
        EXPECT_EQ(result.outLines(), Lines{c.line});
        const ProcessResult quiet = tool({c.path, "--pass:" + c.password, "--quiet", "validate"});
        EXPECT_EQ(quiet.exitCode, c.exitCode);
        EXPECT_EQ(quiet.out, "");
    }
}

// One flipped byte anywhere fails validation and opening, and the code
// says where: magic, version, or the digest for everything else (the zero
// bytes after the magic and the salt included).
TEST_F(CertStoreFileTest, AFlippedByteAnywhereIsDetected) {
    makeStore();
    const std::string good = cryptotest::readFile(store_);
    const std::size_t last = good.size() - 1;
    for (const std::size_t offset :
         {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{31}, std::size_t{32}, std::size_t{33},
          std::size_t{49}, std::size_t{50}, std::size_t{65}, std::size_t{66}, std::size_t{97}, std::size_t{98},
          std::size_t{113}, std::size_t{114}, good.size() / 2, last - 16, last}) {
        SCOPED_TRACE(offset);
        std::string damaged = good;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
        const std::string path = writeCopy("flip.ocs", damaged);
        const int expected = offset < 16 ? 12 : offset == 32 ? 13 : 8;
        EXPECT_EQ(validate(path).exitCode, expected);
        EXPECT_EQ(tool({path, "--pass:" + std::string(kPassword), "--quiet", "list"}).exitCode, 11);
        EXPECT_TRUE(pythonRead(path, kPassword).is_null());
    }
}

// A body that decrypts but is not a readable document, under a digest that
// matches (as a buggy writer would leave it): the open fails.
TEST_F(CertStoreFileTest, UnreadableDocumentDoesNotOpen) {
    const nlohmann::json document = {
        {"id", "x"},
        {"certificates", {{{"id", "no-pem"}, {"privateKeyPem", ""}, {"tags", ""}}}},
        {"kvp", nlohmann::json::array()},
    };
    const std::string documentFile = writeCopy("document.json", document.dump());
    ASSERT_EQ(storeScript({"write", store_, kPassword, documentFile}).exitCode, 0);
    EXPECT_NE(validate(store_).exitCode, 0);
    EXPECT_EQ(onStore({"--quiet", "list"}).exitCode, 11);
}

// The save that an edit makes dies while it writes (the file-size limit
// kills the process with SIGXFSZ mid-write): the store on disk is still the
// old one, whole.
TEST_F(CertStoreFileTest, CrashDuringSaveLeavesTheOldStore) {
    makeStore();
    const std::string before = cryptotest::readFile(store_);
    ProcessOptions limited;
    limited.fileSizeLimit = 256;
    const ProcessResult crashed = onStore({"--quiet", "add", "big", pki("chain.pem"), pki("leaf.key")}, limited);
    EXPECT_NE(crashed.exitCode, 0);
    EXPECT_TRUE(crashed.signal == SIGXFSZ || crashed.exitCode == 4) << crashed.signal << " " << crashed.exitCode;

    EXPECT_EQ(cryptotest::readFile(store_), before);
    EXPECT_EQ(validate(store_).exitCode, 0);
    const Lines list = afterBanner(onStore({"list"}));
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[3], "3 CERTIFICATES");

    // The next edit works as if nothing had happened.
    ASSERT_EQ(onStore({"--quiet", "add", "big", pki("chain.pem"), pki("leaf.key")}).exitCode, 0);
    EXPECT_EQ(afterBanner(onStore({"list"})).size(), 8u);
}

// A store file above 16 MiB (written by a build without the bound) is no
// store the library opens, and validate says so; ocstool opens it, with a
// warning, to list and print it and to remove elements until it is below
// the bound, but adds nothing that would make it larger. A store of
// megabytes below the bound opens, validates and takes an edit.
TEST_F(CertStoreFileTest, AStoreAboveTheSizeLimitCanBeListedAndShrunk) {
    const auto documentOfSize = [&](std::size_t tagBytes) {
        const nlohmann::json document = {
            {"id", "{00000000-1111-2222-3333-444444444444}"},
            {"certificates",
             {{{"id", "p"},
               {"certificatePem", Pki::get().text("ec.pem")},
               {"privateKeyPem", ""},
               {"tags", std::string(tagBytes, 't')}},
              {{"id", "q"}, {"certificatePem", Pki::get().text("rsa.pem")}, {"privateKeyPem", ""}, {"tags", "q"}}}},
            {"kvp", nlohmann::json::array()},
        };
        return writeCopy("document.json", document.dump());
    };
    constexpr std::size_t kLimit = std::size_t{16} << 20;
    const std::string oversized = folder_.file("oversized.ocs");
    ASSERT_EQ(storeScript({"write", oversized, kPassword, documentOfSize(kLimit)}).exitCode, 0);
    const std::string before = cryptotest::readFile(oversized);
    ASSERT_GT(before.size(), kLimit);
    const std::vector<std::string> onOversized{oversized, "--pass:" + std::string(kPassword)};
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), onOversized.begin(), onOversized.end());
        return tool(args);
    };

    const ProcessResult checked = validate(oversized);
    EXPECT_EQ(checked.exitCode, 9);
    EXPECT_EQ(checked.outLines(), Lines{"ERROR: certstore file is too large: larger than 16777216 bytes"});
    const std::string warning = "WARNING: the certstore is " + std::to_string(before.size()) +
                                " bytes, above the bound of 16777216 bytes for a store the library opens";
    const ProcessResult list = run({"list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_THAT(list.err, testing::HasSubstr(warning));
    const Lines listed = afterBanner(list);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed[3], "2 CERTIFICATES");
    const ProcessResult printed = run({"--quiet", "pem", "q"});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_EQ(printed.out, Pki::get().text("rsa.pem"));
    EXPECT_THAT(printed.err, testing::HasSubstr(warning));
    EXPECT_EQ(run({"add", "r", pki("ec.pem"), pki("ec.key")}).exitCode, 4);
    EXPECT_EQ(cryptotest::readFile(oversized), before);

    const ProcessResult removed = run({"del", "p"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(validate(oversized).outLines(), Lines{"OK"});
    const nlohmann::json shrunk = pythonRead(oversized, kPassword);
    ASSERT_TRUE(shrunk.is_object());
    ASSERT_EQ(shrunk["document"]["certificates"].size(), 1u);
    EXPECT_EQ(shrunk["document"]["certificates"][0]["id"], "q");

    ASSERT_EQ(storeScript({"write", store_, kPassword, documentOfSize(kLimit / 2)}).exitCode, 0);
    EXPECT_EQ(validate(store_).outLines(), Lines{"OK"});
    ASSERT_EQ(onStore({"--quiet", "tagset", "p", "--tags:small"}).exitCode, 0);
    const nlohmann::json read = pythonRead(store_, kPassword);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["document"]["certificates"][0]["tags"], "small");
}

}  // namespace
}  // namespace tooltest
