// The certificate-store exports and the "@certstore://" lookups they give
// the crypto module: result codes, result texts, the second-file exports and
// what they leave in the process store.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/GlobalVars.h"
#include "certstore/CertStore.h"
#include "crypto/CertificateReference.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/Pkcs12Builder.h"
#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "support/TestPaths.h"

namespace {

using cryptotest::Bytes;
using testsupport::ScopedTempDir;
using cryptotest::TestPki;
using testsupport::RecordingLogger;

// The password of the stores unless a test passes its own; tests use "0011" as the wrong one.
constexpr const char* kPassword = "00112233";
// Compared as text, so key order and spacing count. Version 0 marks the state with no store open;
// a created store reports version 1.
constexpr const char* kEmptyDescriptor = R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})";

// Starts the library before each test and stops it after, so no test sees a process store left
// open by another.
class CertStoreExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(TestPki::get().ok());
        // Unlike the store exports, which return 0 for success, this one returns 1.
        ASSERT_EQ(ondrixWin32LibraryInit(), 1);
        ondrixSetLogLevel(1);
    }
    // GoogleTest also runs this when SetUp failed, and after tests that stopped the library
    // themselves, so it can be a call without a matching init.
    void TearDown() override { ondrixWin32LibraryDeinit(); }

    static std::string pem(const std::string& name) { return TestPki::get().text(name); }
    std::string path(const std::string& name) const { return folder_.file(name); }

    // A store at `name` holding "client" (key, tags "t1 t2") and "root" (no
    // key, tag "r"); the process store is left open on it.
    void makeStore(const std::string& name, const char* password = kPassword) {
        // Creating a store also makes it the process store, so the two additions below go to it
        // without an open. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(ondrixCreateCertStore(path(name).c_str(), password), 0);
        ASSERT_EQ(
            ondrixSetCertStoreCertificatePem("client", pem("client.pem").c_str(), pem("client.key").c_str(), "t1 t2"),
            0);
        ASSERT_EQ(ondrixSetCertStoreCertificatePem("root", pem("root.pem").c_str(), nullptr, "r"), 0);
    }

    // Needs the library to be initialized: without it the export gives an empty text, on which
    // parse throws.
    static nlohmann::json descriptor() { return nlohmann::json::parse(ondrixGetCertStoreDescriptor()); }

    // The entry of element `id` in a descriptor text, null when absent.
    static nlohmann::json entry(const nlohmann::json& descriptor, const std::string& id) {
        // Ids are compared exactly, and a descriptor without a "certificates" key throws instead
        // of giving null.
        for (const nlohmann::json& element : descriptor.at("certificates")) {
            if (element.at("id") == id) {
                return element;
            }
        }
        // Becomes a JSON null. Calling at() on it throws, so a test that expects the element fails
        // there, while a test for absence asks is_null().
        return nullptr;
    }

    // GoogleTest builds a new fixture for each test, so several tests can use the same file name,
    // such as "s.ocs", without meeting each other's files.
    ScopedTempDir folder_;
};

// Shows the results of each export when the library is stopped: -4 from the calls that return a
// code, an empty text from those that return one.
TEST_F(CertStoreExportsTest, WithoutTheLibraryEverythingFails) {
    ondrixWin32LibraryDeinit();
    const Bytes some(200, 1);
    EXPECT_EQ(ondrixCreateCertStore(path("s.ocs").c_str(), kPassword), -4);
    EXPECT_EQ(ondrixOpenCertStore(path("s.ocs").c_str(), kPassword), -4);
    EXPECT_EQ(ondrixSetCertStore(some.data(), some.size(), kPassword), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificatePem("a", pem("root.pem").c_str(), nullptr, nullptr), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificateP12("a", some.data(), some.size(), "", nullptr), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificateTags("a", "t"), -4);
    EXPECT_EQ(ondrixDeleteCertStoreCertificate("a"), -4);
    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("a", "b", path("s.ocs").c_str(), kPassword, nullptr), -4);
    EXPECT_STREQ(ondrixGetCertStoreCertificatePem("a"), "");
    // Not the same as having no store open: with the library running, that state gives
    // kEmptyDescriptor.
    EXPECT_STREQ(ondrixGetCertStoreDescriptor(), "");
    EXPECT_STREQ(ondrixQueryCertStoreContents(path("s.ocs").c_str(), kPassword), "");
    // Closing is the exception: it succeeds with nothing to close, here and with the library
    // running.
    EXPECT_EQ(ondrixCloseCertStore(), 0);
    // The refused create must not have left a file behind.
    EXPECT_FALSE(std::filesystem::exists(path("s.ocs")));
}

// Walks one store through its life: nothing open, created, failed open, reopened, edited, read
// back from disk and closed. The steps build on each other, so their order matters.
TEST_F(CertStoreExportsTest, EditsAndQueriesOfTheProcessStore) {
    EXPECT_STREQ(ondrixGetCertStoreDescriptor(), kEmptyDescriptor) << "before any store was opened";
    EXPECT_EQ(ondrixCloseCertStore(), 0);
    EXPECT_EQ(ondrixCreateCertStore(path("bad.ocs").c_str(), "abc"), -4);
    EXPECT_EQ(ondrixCreateCertStore(nullptr, kPassword), -4);

    makeStore("s.ocs");
    // The store from makeStore is still open here. The failed open closes it too, which is why the
    // right password has to open it again before the edits.
    EXPECT_EQ(ondrixOpenCertStore(path("s.ocs").c_str(), "0011"), -4);
    EXPECT_STREQ(ondrixGetCertStoreDescriptor(), kEmptyDescriptor) << "a failed open leaves no store open";
    ASSERT_EQ(ondrixOpenCertStore(path("s.ocs").c_str(), kPassword), 0);

    // Made into a std::string so that the contents are compared, not two pointers.
    EXPECT_EQ(std::string(ondrixGetCertStoreCertificatePem("client")), pem("client.pem"));
    // A certificate text that holds its key too is kept, and given, without it.
    ASSERT_EQ(
        ondrixSetCertStoreCertificatePem("both", (pem("client.pem") + pem("client.key")).c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(std::string(ondrixGetCertStoreCertificatePem("both")), pem("client.pem"));
    EXPECT_STREQ(ondrixGetCertStoreCertificatePem("nope"), "");
    EXPECT_STREQ(ondrixGetCertStoreCertificatePem(nullptr), "");

    const std::string text = ondrixGetCertStoreDescriptor();
    // The descriptor tells whether a key is there through hasPrivateKey, and must never carry the
    // key itself.
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    const nlohmann::json d = nlohmann::json::parse(text);
    // nlohmann::json keeps object keys sorted and dumps without spaces by default, so parsing and
    // dumping gives the same text only if the export already had that form.
    EXPECT_EQ(d.dump(), text) << "compact, keys sorted";
    EXPECT_EQ(d.at("fileName"), path("s.ocs"));
    EXPECT_EQ(d.at("version"), 1);
    EXPECT_EQ(d.at("id").get<std::string>().size(), 38u);
    EXPECT_EQ(entry(d, "client").at("hasPrivateKey"), true);
    EXPECT_EQ(entry(d, "client").at("certificatePem"), pem("client.pem"));
    EXPECT_EQ(entry(d, "root").at("hasPrivateKey"), false);
    EXPECT_EQ(entry(d, "root").at("tags"), "r");

    // The tags are replaced, not added to: "r" becomes "x y", as the reopened store shows below.
    EXPECT_EQ(ondrixSetCertStoreCertificateTags("root", "x y"), 0);
    EXPECT_EQ(ondrixSetCertStoreCertificateTags("nope", "x"), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificatePem("bad", "not pem", nullptr, nullptr), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificatePem(nullptr, pem("root.pem").c_str(), nullptr, nullptr), -4);
    EXPECT_EQ(ondrixDeleteCertStoreCertificate("client"), 0);
    // The first delete removed the element, and deleting an unknown id is an error, not a silent
    // success.
    EXPECT_EQ(ondrixDeleteCertStoreCertificate("client"), -4);

    // Reading the file again shows that each edit was saved when it was made: no save call comes
    // between the edits and this open.
    ASSERT_EQ(ondrixOpenCertStore(path("s.ocs").c_str(), kPassword), 0);
    const nlohmann::json after = descriptor();
    EXPECT_TRUE(entry(after, "client").is_null());
    EXPECT_EQ(entry(after, "root").at("tags"), "x y");

    EXPECT_EQ(ondrixCloseCertStore(), 0);
    EXPECT_STREQ(ondrixGetCertStoreDescriptor(), kEmptyDescriptor);
    // The element is still in the file, but with no store open there is nothing to edit.
    EXPECT_EQ(ondrixSetCertStoreCertificateTags("root", "x"), -4);
}

// Adds one good bundle as "p" with tag "t", then offers bundles that must be refused under the
// same id with tag "x". A tag that is still "t" proves the element was not touched.
TEST_F(CertStoreExportsTest, Pkcs12BundlesThroughTheExport) {
    // Packs the server certificate and key with the openssl program, so the import is tested on a
    // bundle this project didn't build.
    cryptotest::mustRun("openssl pkcs12 -export -in " + TestPki::get().path("server.pem") + " -inkey " +
                        TestPki::get().path("server.key") + " -passout pass:pw -out " + path("s.p12"));
    const Bytes bundle = cryptotest::readBytes(path("s.p12"));
    makeStore("s.ocs");
    // A wrong password and a missing bundle are tried before "p" exists; the good import after
    // them shows that they don't block the id.
    EXPECT_EQ(ondrixSetCertStoreCertificateP12("p", bundle.data(), bundle.size(), "bad", "t"), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificateP12("p", nullptr, 0, "pw", "t"), -4);
    ASSERT_EQ(ondrixSetCertStoreCertificateP12("p", bundle.data(), bundle.size(), "pw", "t"), 0);
    const nlohmann::json d = descriptor();
    EXPECT_EQ(entry(d, "p").at("hasPrivateKey"), true);
    EXPECT_EQ(entry(d, "p").at("tags"), "t");

    // A bundle whose key asks for billions of iterations is refused on the
    // caller's thread before any derivation, and the store keeps its element.
    cryptotest::BundleCosts costs;
    // This is 2^31 - 1, the largest signed 32-bit number.
    costs.key = 2147483647;
    const std::vector<std::uint8_t> costly = cryptotest::buildBundle(
        TestPki::get().text("client.pem"), TestPki::get().text("client.key"), "pw", costs);
    ASSERT_FALSE(costly.empty());
    EXPECT_EQ(ondrixSetCertStoreCertificateP12("p", costly.data(), costly.size(), "pw", "x"), -4);
    EXPECT_EQ(entry(descriptor(), "p").at("tags"), "t");

    // So is a bundle of megabytes of bags, before they are parsed: the call
    // has no size bound of its own.
    cryptotest::BundleShape shape;
    // Enough certificates to pass one megabyte, which the assert on the size below confirms.
    shape.certificates = 3000;
    const std::vector<std::uint8_t> large = cryptotest::buildShapedBundle(TestPki::get().text("client.pem"),
                                                                          TestPki::get().text("client.key"), shape);
    // 1 << 20 is 1048576 bytes. Without this check a smaller bundle could be refused for some
    // other reason and the test would still pass.
    ASSERT_GT(large.size(), std::size_t{1} << 20);
    EXPECT_EQ(ondrixSetCertStoreCertificateP12("p", large.data(), large.size(), "", "x"), -4);
    EXPECT_EQ(entry(descriptor(), "p").at("tags"), "t");
}

// A key whose DSA numbers pass their bounds is refused when it is added,
// under every PEM name OpenSSL reads a key from, and as a file reference, with
// an error line naming the bound, and the element stays as it was; OpenSSL
// took seconds to minutes to decode such keys at each use. Keys people use
// are stored: a genuinely encrypted PKCS#8 key as it is (never decoded), and
// a P-256 key spelled out by its parameters, which then signs through a
// reference to the element, as the openssl CLI verifies.
TEST_F(CertStoreExportsTest, KeysPastTheirBoundsAreRefusedUnderEveryName) {
    using namespace cryptotest::der;
    // The refused keys are all aimed at the existing "client" element, whose tags "t1 t2" would
    // turn into "new" if one got through.
    makeStore("s.ocs");
    const Bytes oversized = dsaPrivateKeyInfo(16000, 256, 16000, 16000);
    const Bytes ownForm = dsaOwnPrivateKey(16000, 256, 16000, 16000, 200);
    // Written before the table, because its last case names this file instead of holding the key
    // text.
    cryptotest::writeFile(path("renamed.key"), cryptotest::pemBlock("ENCRYPTED PRIVATE KEY", oversized));
    // The PEM name and the content are varied apart from each other: the same oversized key
    // appears under several names, and once in DSA's own structure.
    const struct {
        const char* name;
        std::string key;
    } refused[] = {
        {"PKCS#8", cryptotest::pemBlock("PRIVATE KEY", oversized)},
        {"in the clear as an encrypted key", cryptotest::pemBlock("ENCRYPTED PRIVATE KEY", oversized)},
        {"its own structure, the name in small letters", cryptotest::pemBlock("dsa PRIVATE KEY", ownForm)},
        {"PKCS#8 under another algorithm's name", cryptotest::pemBlock("Rsa PRIVATE KEY", oversized)},
        {"a file reference", "@file://" + path("renamed.key")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A new logger for each case, so an error line from the case before can't satisfy this
        // one.
        RecordingLogger lines;
        EXPECT_EQ(ondrixSetCertStoreCertificatePem("client", pem("client.pem").c_str(), c.key.c_str(), "new"), -4);
        // The same text is expected for each case: the refusal rests on the size of p, 16000 bits
        // against 4096, not on the name in the PEM header.
        EXPECT_TRUE(lines.has(ILogger::kError, "CertStore",
                              "Certificate and/or keys could not be loaded [the private key is a DSA key whose p has "
                              "16000 bits, above the limit of 4096]"));
        EXPECT_EQ(entry(descriptor(), "client").at("tags"), "t1 t2");
    }

    const std::string d = TestPki::get().path("");
    // Really encrypted with AES-256, unlike the clear keys above that only carry the ENCRYPTED
    // name.
    const std::string encrypted = cryptotest::mustRun("openssl pkcs8 -topk8 -v2 aes256 -passout pass:x -in " + d +
                                                      "client.key");
    // No passphrase is given to the store, so the key can only be kept as it is; hasPrivateKey is
    // true all the same.
    ASSERT_EQ(ondrixSetCertStoreCertificatePem("locked", pem("client.pem").c_str(), encrypted.c_str(), nullptr), 0);
    EXPECT_EQ(entry(descriptor(), "locked").at("hasPrivateKey"), true);
    EXPECT_EQ(std::string(ondrixGetCertStoreCertificatePem("locked")), pem("client.pem"));

    // The commands are chained with &&, as each needs the file before it: the key, then a
    // self-signed certificate for it, then the public key taken from that certificate for the
    // check below.
    cryptotest::mustRun("openssl ecparam -name prime256v1 -param_enc explicit -genkey -out " + path("explicit.key") +
                        " && openssl req -x509 -key " + path("explicit.key") +
                        " -subj /CN=explicit -days 2 -out " + path("explicit.pem") +
                        " && openssl x509 -pubkey -noout -in " + path("explicit.pem") + " -out " +
                        path("explicit.pub"));
    ASSERT_EQ(ondrixSetCertStoreCertificatePem("explicit", cryptotest::readFile(path("explicit.pem")).c_str(),
                                               cryptotest::readFile(path("explicit.key")).c_str(), nullptr),
              0);
    const Bytes data = cryptotest::bytesOf("signed with a curve spelled out");
    // One element serves both references: the certificate lookup gives its certificate, the key
    // lookup its private key.
    const std::string signed_ = ondrixGenerateSignature(
        data.data(), data.size(), R"({"certificate":"@certstore://explicit","key":"@certstore://explicit"})");
    ASSERT_FALSE(signed_.empty());
    cryptotest::writeFile(path("data.bin"), data);
    // The export gives the signature as hex inside JSON, while openssl wants the raw bytes in a
    // file.
    cryptotest::writeFile(path("sig.bin"),
                          cryptotest::fromHex(nlohmann::json::parse(signed_).at("signature").get<std::string>()));
    // The request above named no digest, so this also pins SHA-256 as the one used for this key.
    EXPECT_NE(cryptotest::mustRun("openssl dgst -sha256 -verify " + path("explicit.pub") + " -signature " +
                                  path("sig.bin") + " " + path("data.bin"))
                  .find("Verified OK"),
              std::string::npos);
}

// A store file that cannot be opened at all fails without an error line (the
// information line names the file); one that opens and is no store, or does
// not decrypt, says why.
TEST_F(CertStoreExportsTest, AnOpenThatFailsSaysWhyOnlyOnceTheFileIsRead) {
    makeStore("s.ocs");
    cryptotest::writeFile(path("other.txt"), std::string(200, 'x'));
    // Three ways to fail, each getting one step further: no file, a file that is no store, and a
    // store with the wrong password.
    const struct {
        std::string file;
        const char* password;
        const char* error;  // empty: no error line
    } cases[] = {
        {path("missing.ocs"), kPassword, ""},
        {path("other.txt"), kPassword, "Not an Ondrix CertStore"},
        {path("s.ocs"), "0011", "Cannot decrypt certstore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RecordingLogger lines;
        EXPECT_EQ(ondrixOpenCertStore(c.file.c_str(), c.password), -4);
        // Expected in each case, the missing file included: it is the only line there that tells
        // which file was meant.
        EXPECT_TRUE(lines.has(ILogger::kInfo, "CertStore", "Loading '" + c.file + "'"));
        bool errorLine = false;
        for (const RecordingLogger::Line& line : lines.lines()) {
            // Lower levels are more severe, so anything at kError or worse counts as an error
            // line.
            errorLine = errorLine || line.level <= ILogger::kError;
        }
        // Works in both directions: a missing line fails the cases that expect one, and an extra
        // line fails the case that expects none.
        EXPECT_EQ(errorLine, std::string(c.error) != "");
        if (std::string(c.error) != "") {
            EXPECT_TRUE(lines.has(ILogger::kError, "CertStore", c.error));
        }
    }
}

// ocstool rewrites the store the process holds open (the same content, a new
// file): the process's next edits are refused, and refused edits are not
// seen afterwards either, so every read gives what the file holds. Opened
// again, the store edits the new file.
TEST_F(CertStoreExportsTest, AnEditRefusedAfterOcstoolChangedTheStoreChangesNothing) {
    makeStore("s.ocs");
    const std::string file = path("s.ocs");
    // Taken before ocstool runs, as the reference for the process's view after the refused edits.
    const std::string before = ondrixGetCertStoreDescriptor();
    // The element "root" already has the tag "r", so the tool rewrites the file without changing
    // what it holds. That is what lets the descriptor be compared with the earlier text below.
    ASSERT_EQ(testsupport::runShell(std::string(testpaths::kOcstoolProgram) + " " + file + " --pass:" + kPassword +
                                    " --quiet tagset root --tags:r 2>/dev/null")
                  .exitCode,
              0);
    cryptotest::mustRun("openssl pkcs12 -export -in " + TestPki::get().path("server.pem") + " -inkey " +
                        TestPki::get().path("server.key") + " -passout pass:pw -out " + path("s.p12"));
    const Bytes bundle = cryptotest::readBytes(path("s.p12"));

    // Five kinds of edit are tried: adding from PEM, adding from PKCS#12, replacing, retagging and
    // deleting. A change kept in memory by any of them would show in the reads below.
    EXPECT_EQ(ondrixSetCertStoreCertificatePem("added", pem("server.pem").c_str(), nullptr, nullptr), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificateP12("bundled", bundle.data(), bundle.size(), "pw", nullptr), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificatePem("root", pem("server.pem").c_str(), nullptr, "replaced"), -4);
    EXPECT_EQ(ondrixSetCertStoreCertificateTags("client", "retagged"), -4);
    EXPECT_EQ(ondrixDeleteCertStoreCertificate("client"), -4);

    // The query reads the file by itself, which gives a view that doesn't depend on the process
    // store.
    const std::string fileHolds = ondrixQueryCertStoreContents(file.c_str(), kPassword);
    EXPECT_EQ(ondrixGetCertStoreDescriptor(), fileHolds);
    // Together with the line above: process view, file and the state before the tool ran are all
    // the same.
    EXPECT_EQ(ondrixGetCertStoreDescriptor(), before);
    EXPECT_STREQ(ondrixGetCertStoreCertificatePem("added"), "");
    EXPECT_STREQ(ondrixGetCertStoreCertificatePem("bundled"), "");
    EXPECT_EQ(std::string(ondrixGetCertStoreCertificatePem("root")), pem("root.pem"));
    EXPECT_EQ(std::string(ondrixGetCertStoreCertificatePem("client")), pem("client.pem"));
    EXPECT_EQ(entry(descriptor(), "client").at("tags"), "t1 t2");

    // After a fresh open the same addition that was refused above succeeds, and the file and the
    // process agree on it.
    ASSERT_EQ(ondrixOpenCertStore(file.c_str(), kPassword), 0);
    ASSERT_EQ(ondrixSetCertStoreCertificatePem("added", pem("server.pem").c_str(), nullptr, nullptr), 0);
    const std::string reopened = ondrixGetCertStoreDescriptor();
    EXPECT_EQ(reopened, std::string(ondrixQueryCertStoreContents(file.c_str(), kPassword)));
    EXPECT_FALSE(entry(descriptor(), "added").is_null());
}

// The store keeps the file it was last opened from or created at; a store
// that never had one cannot save.
TEST_F(CertStoreExportsTest, AnImageLoadsWithoutChangingTheFileName) {
    makeStore("s.ocs");
    const Bytes image = cryptotest::readBytes(path("s.ocs"));
    // Makes other.ocs the store's file, so the image loaded next comes from a different file than
    // the one edits are saved to.
    ASSERT_EQ(ondrixCreateCertStore(path("other.ocs").c_str(), kPassword), 0);
    // Brings in the elements of s.ocs from memory; only the content changes, as the file name
    // check below shows.
    ASSERT_EQ(ondrixSetCertStore(image.data(), image.size(), kPassword), 0);
    EXPECT_EQ(descriptor().at("fileName"), path("other.ocs"));
    // The edit is saved to other.ocs, which until now was an empty store. Finding "root" there
    // with the new tag shows that the content came from the image and the place from the create.
    ASSERT_EQ(ondrixSetCertStoreCertificateTags("root", "moved"), 0);
    EXPECT_NE(ondrixQueryCertStoreContents(path("other.ocs").c_str(), kPassword), std::string());
    EXPECT_EQ(entry(nlohmann::json::parse(ondrixQueryCertStoreContents(path("other.ocs").c_str(), kPassword)), "root")
                  .at("tags"),
              "moved");

    // A cut-off image, only the first 50 bytes, and then the whole image with a wrong password.
    EXPECT_EQ(ondrixSetCertStore(image.data(), 50, kPassword), -4);
    EXPECT_EQ(ondrixSetCertStore(image.data(), image.size(), "0011"), -4);

    // Restarting the library drops the remembered file. The image then loads into a store that has
    // no file, and the first edit fails because it can't be saved.
    ondrixWin32LibraryDeinit();
    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    ASSERT_EQ(ondrixSetCertStore(image.data(), image.size(), kPassword), 0);
    EXPECT_EQ(ondrixSetCertStoreCertificateTags("root", "x"), -4) << "no file to save to";
}

// A query must leave the process store alone, whether it succeeds or fails. This differs from a
// failed open, which leaves no store open.
TEST_F(CertStoreExportsTest, QueryReadsAnotherFileOnly) {
    // The helper leaves the process store on other.ocs; the create after it moves the process
    // store to mine.ocs, so the query really reads a different file.
    makeStore("other.ocs", "abcd");
    ASSERT_EQ(ondrixCreateCertStore(path("mine.ocs").c_str(), kPassword), 0);
    const std::string mine = ondrixGetCertStoreDescriptor();

    const nlohmann::json other = nlohmann::json::parse(ondrixQueryCertStoreContents(path("other.ocs").c_str(), "abcd"));
    EXPECT_EQ(other.at("fileName"), path("other.ocs"));
    EXPECT_EQ(other.at("certificates").size(), 2u);
    EXPECT_EQ(entry(other, "client").at("certificatePem"), pem("client.pem"));
    EXPECT_EQ(ondrixGetCertStoreDescriptor(), mine);

    RecordingLogger lines;
    // This is mine.ocs's password, so it also shows that a query doesn't fall back on the open
    // store.
    EXPECT_STREQ(ondrixQueryCertStoreContents(path("other.ocs").c_str(), kPassword), "");
    EXPECT_TRUE(lines.has(ILogger::kError,
                          "====OndrixInterface====", "cannot load certificate store '" + path("other.ocs") + "'"));
    EXPECT_STREQ(ondrixQueryCertStoreContents(path("missing.ocs").c_str(), kPassword), "");
    EXPECT_EQ(ondrixGetCertStoreDescriptor(), mine);
}

// Copies elements from a closed source file into the open target under new ids, with and without
// tags of their own, then reads the target back from disk.
TEST_F(CertStoreExportsTest, ImportCopiesAnElementFromAnotherFile) {
    makeStore("source.ocs", "abcd");
    ASSERT_EQ(ondrixCreateCertStore(path("target.ocs").c_str(), kPassword), 0);
    const std::string source = path("source.ocs");

    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("a", "client", source.c_str(), "abcd", nullptr), 0);
    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("b", "client", source.c_str(), "abcd", "mine"), 0);
    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("c", "root", source.c_str(), "abcd", ""), 0);
    // An unknown source id, a wrong password and a missing file. All three aim at "d", so the
    // count of 3 below shows that none of them left an element behind.
    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("d", "nope", source.c_str(), "abcd", nullptr), -4);
    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("d", "client", source.c_str(), kPassword, nullptr), -4);
    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("d", "client", path("none.ocs").c_str(), "abcd", nullptr), -4);

    // A keyless source replaces a target element's key with none.
    EXPECT_EQ(ondrixImportCertStoreElementFromCertStore("a", "root", source.c_str(), "abcd", "again"), 0);

    // Opened again so that the checks see what the imports saved, not what is held in memory.
    ASSERT_EQ(ondrixOpenCertStore(path("target.ocs").c_str(), kPassword), 0);
    const nlohmann::json d = descriptor();
    // These are "a", "b" and "c"; the second import into "a" replaced the first and added nothing.
    ASSERT_EQ(d.at("certificates").size(), 3u);
    EXPECT_EQ(entry(d, "a").at("tags"), "again");
    EXPECT_EQ(entry(d, "a").at("hasPrivateKey"), false);
    EXPECT_EQ(entry(d, "a").at("certificatePem"), pem("root.pem"));
    EXPECT_EQ(entry(d, "b").at("tags"), "mine");
    EXPECT_EQ(entry(d, "b").at("hasPrivateKey"), true);
    EXPECT_EQ(entry(d, "c").at("tags"), "r") << "tags copied from the source";
    std::string key;
    // Asks the store object directly, because the descriptor only says that a key exists. This
    // checks that the import brought the right one.
    ASSERT_TRUE(globalVars()->certStore->getPrivateKeyPem("b", key));
    EXPECT_EQ(key, pem("client.key"));
}

TEST_F(CertStoreExportsTest, CertStoreReferencesResolveThroughTheProcessStore) {
    makeStore("s.ocs");
    // The resolvers work in place: the reference text goes in and the same string holds the PEM
    // text after the call.
    std::string text = "@certstore://client";
    resolveCertificateReference(text);
    EXPECT_EQ(text, pem("client.pem"));
    text = "@certstore://client";
    resolvePrivateKeyReference(text);
    EXPECT_EQ(text, pem("client.key"));
    // An unknown id leaves an empty text, not the reference, so callers can't mistake it for a
    // certificate.
    text = "@certstore://nope";
    resolveCertificateReference(text);
    EXPECT_EQ(text, "");

    // A store element may itself be a reference into the process store.
    EXPECT_EQ(ondrixSetCertStoreCertificatePem("alias", "@certstore://root", nullptr, nullptr), 0);
    text = "@certstore://alias";
    resolveCertificateReference(text);
    EXPECT_EQ(text, "@certstore://root") << "one level: the element's own text";

    // References are looked up at the time of the call, so one that worked before the close gives
    // nothing after it.
    ondrixCloseCertStore();
    text = "@certstore://client";
    resolveCertificateReference(text);
    EXPECT_EQ(text, "");
}

// A text returned on one thread must survive an export called on another.
TEST_F(CertStoreExportsTest, ResultTextsBelongToTheCallingThread) {
    makeStore("s.ocs");
    // Kept as a bare pointer on purpose: a copy would hide a change made by the other thread.
    const char* mine = ondrixGetCertStoreCertificatePem("client");
    std::string other;
    // Copied into a std::string inside the thread, since the returned text belongs to that thread.
    // The join makes sure the other call is over before the first pointer is read again.
    std::thread([&] { other = ondrixGetCertStoreDescriptor(); }).join();
    EXPECT_EQ(std::string(mine), pem("client.pem"));
    EXPECT_FALSE(other.empty());
}

}  // namespace
