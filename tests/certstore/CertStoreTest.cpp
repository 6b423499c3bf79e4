// The certificate store: its file format (checked against the openssl CLI),
// edits, look-ups, every corruption and password failure, crash-safe saves
// and what reaches the log.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "certstore/CertStore.h"
#include "certstore/StoreFileSupport.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "foundation/StringUtils.h"

namespace {

using cryptotest::Bytes;
using cryptotest::TestPki;
using testsupport::RecordingLogger;
using testsupport::ScopedTempDir;

constexpr const char* kPassword = "0a1B2c3D";

unsigned modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class CertStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(pki().ok());
        unsetenv(CertStore::kKeyComponentVariable);
    }
    void TearDown() override { unsetenv(CertStore::kKeyComponentVariable); }

    static const TestPki& pki() { return TestPki::get(); }
    static std::string pem(const std::string& name) { return pki().text(name); }

    std::string path(const std::string& name = "store.ocs") const { return folder_.file(name); }
    Bytes image(const std::string& name = "store.ocs") const { return cryptotest::readBytes(path(name)); }

    // A store at path() with two elements: "client" (key, tags "a, b;c") and
    // "root" (no key, no tags).
    void makeStore(CertStore& store) {
        ASSERT_TRUE(store.create(path().c_str(), kPassword));
        ASSERT_TRUE(store.setCertificatePem("client", pem("client.pem").c_str(), pem("client.key").c_str(), "a, b;c"));
        ASSERT_TRUE(store.setCertificatePem("root", pem("root.pem").c_str(), nullptr, nullptr));
    }

    // The store's only element `id`, as its getter and descriptor show it:
    // `certificates` as its text, no key anywhere.
    static void expectShownWithoutKey(CertStore& store, const char* id, const std::string& certificates) {
        std::string text;
        ASSERT_TRUE(store.getCertificatePem(id, text));
        EXPECT_EQ(text, certificates);
        ConfigurationObjects::CertStoreDescriptor descriptor;
        ASSERT_TRUE(store.getDescriptor(descriptor, true));
        ASSERT_EQ(descriptor.certificates.size(), 1u);
        EXPECT_EQ(descriptor.certificates[0].certificatePem, certificates);
        EXPECT_FALSE(descriptor.certificates[0].hasPrivateKey);
        EXPECT_EQ(descriptor.serialize(-1).find("PRIVATE KEY"), std::string::npos);
    }

    std::vector<std::string> elementIds(CertStore& store) {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        std::vector<std::string> ids;
        if (store.getDescriptor(descriptor, false)) {
            for (const auto& element : descriptor.certificates) {
                ids.push_back(element.id);
            }
        }
        return ids;
    }

    ScopedTempDir folder_;
    RecordingLogger log_;
};

TEST_F(CertStoreTest, CreatedFileHasTheDocumentedLayout) {
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), kPassword));

    const Bytes file = image();
    ASSERT_GE(file.size(), 98u + 32u);
    EXPECT_EQ((file.size() - 98) % 16, 0u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 16), "Ondrix CertStore");
    for (std::size_t i = 16; i < 50; ++i) {
        EXPECT_EQ(file[i], i == 32 ? 1 : 0) << "byte " << i;
    }
    EXPECT_EQ(Bytes(file.begin() + 66, file.begin() + 98), storetest::storeDigest(file));
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_TRUE(log_.has(ILogger::kInfo, "CertStore", "Saving '" + path() + "'"));

    // The body is the compact, key-sorted document, readable without our code.
    const nlohmann::json document = nlohmann::json::parse(storetest::readStoreJson(folder_, file, kPassword));
    const std::string id = document.at("id").get<std::string>();
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(storetest::readStoreJson(folder_, file, kPassword),
              R"({"certificates":[],"id":")" + id + R"(","kvp":[]})");
}

TEST_F(CertStoreTest, EditsRoundTripThroughTheFile) {
    {
        CertStore store;
        makeStore(store);
        EXPECT_TRUE(log_.has(ILogger::kInfo, "CertStore", "Added/updated certificate 'client'"));
    }
    CertStore store;
    ASSERT_TRUE(store.loadFile(path().c_str(), kPassword));
    EXPECT_TRUE(log_.has(ILogger::kInfo, "CertStore", "Loading '" + path() + "'"));
    EXPECT_TRUE(log_.has(ILogger::kInfo, "CertStore", "loaded 'root'"));

    std::string text;
    ASSERT_TRUE(store.getCertificatePem("client", text));
    EXPECT_EQ(text, pem("client.pem"));
    ASSERT_TRUE(store.getPrivateKeyPem("client", text));
    EXPECT_EQ(text, pem("client.key"));
    text = "x";
    EXPECT_TRUE(store.getPrivateKeyPem("root", text)) << "an element without a key";
    EXPECT_EQ(text, "");
    EXPECT_FALSE(store.getCertificatePem("missing", text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore", "Cannot find certificate for 'missing'"));
    EXPECT_FALSE(store.getPrivateKeyPem("missing", text));
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore", "Cannot find private key for 'missing'"));

    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.fileName, path());
    EXPECT_EQ(descriptor.version, 1);
    EXPECT_EQ(descriptor.flags, 0);
    EXPECT_EQ(descriptor.id.size(), 38u);
    ASSERT_EQ(descriptor.certificates.size(), 2u);
    EXPECT_EQ(descriptor.certificates[0].id, "client");
    EXPECT_TRUE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_EQ(descriptor.certificates[0].tags, "a, b;c");
    EXPECT_EQ(descriptor.certificates[0].certificatePem, "");
    EXPECT_FALSE(descriptor.certificates[1].hasPrivateKey);
    ASSERT_TRUE(store.getDescriptor(descriptor, true));
    EXPECT_EQ(descriptor.certificates[1].certificatePem, pem("root.pem"));
    EXPECT_EQ(descriptor.serialize(-1).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(CertStoreTest, ReplacingAnElementKeepsItsPlaceAndDropsWhatIsNotGiven) {
    CertStore store;
    makeStore(store);
    ASSERT_TRUE(store.setCertificatePem("server", pem("server.pem").c_str(), pem("server.key").c_str(), "s"));
    ASSERT_TRUE(store.setCertificatePem("client", pem("chain.pem").c_str(), "", ""));
    EXPECT_EQ(elementIds(store), (std::vector<std::string>{"client", "root", "server"}));

    CertStore reopened;
    ASSERT_TRUE(reopened.loadFile(path().c_str(), kPassword));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(reopened.getDescriptor(descriptor, true));
    EXPECT_EQ(descriptor.certificates[0].certificatePem, pem("chain.pem"));
    EXPECT_FALSE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_EQ(descriptor.certificates[0].tags, "");

    ASSERT_TRUE(reopened.deleteCertificate("root"));
    EXPECT_TRUE(log_.has(ILogger::kInfo, "CertStore", "Deleted certificate 'root'"));
    EXPECT_EQ(elementIds(reopened), (std::vector<std::string>{"client", "server"}));
    ASSERT_TRUE(reopened.setCertificateTags("server", "x\ty"));
    EXPECT_TRUE(log_.has(ILogger::kInfo, "CertStore", "Updated tags for 'server'"));

    CertStore last;
    ASSERT_TRUE(last.loadFile(path().c_str(), kPassword));
    EXPECT_EQ(elementIds(last), (std::vector<std::string>{"client", "server"}));
    EXPECT_EQ(last.findElementIdsByTag("y"), std::vector<std::string>{"server"});
}

TEST_F(CertStoreTest, EditsThatCannotApplyFailWithTheirReason) {
    CertStore store;
    EXPECT_FALSE(store.setCertificatePem("a", pem("root.pem").c_str(), nullptr, nullptr));
    EXPECT_TRUE(log_.has(ILogger::kDebug, "CertStore", "No or invalid certstore"));
    EXPECT_FALSE(store.setCertificateTags("a", "t"));
    EXPECT_FALSE(store.deleteCertificate("a"));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    descriptor.id = "stale";
    EXPECT_FALSE(store.getDescriptor(descriptor, true));
    EXPECT_EQ(descriptor.id, "");

    makeStore(store);
    struct Case {
        const char* what;
        bool (*edit)(CertStore&);
        const char* logLine;
        std::int32_t level;
    };
    const Case cases[] = {
        {"null id", [](CertStore& s) { return s.setCertificatePem(nullptr, "x", nullptr, nullptr); },
         "No or invalid ID", ILogger::kError},
        {"empty id", [](CertStore& s) { return s.setCertificateTags("", "t"); }, "No or invalid ID", ILogger::kError},
        {"not PEM", [](CertStore& s) { return s.setCertificatePem("x", "not a certificate", nullptr, nullptr); },
         "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]", ILogger::kError},
        {"tags of a missing element", [](CertStore& s) { return s.setCertificateTags("nope", "t"); },
         "Element 'nope' not found", ILogger::kWarning},
        {"delete a missing element", [](CertStore& s) { return s.deleteCertificate("nope"); },
         "Certificate 'nope' not found", ILogger::kWarning},
    };
    const Bytes before = image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.edit(store));
        EXPECT_TRUE(log_.has(c.level, "CertStore", c.logLine));
    }
    EXPECT_EQ(image(), before) << "a refused edit does not touch the file";
}

TEST_F(CertStoreTest, TagsSplitAtTheSeparatorsAndMatchExactly) {
    CertStore store;
    makeStore(store);
    ASSERT_TRUE(store.setCertificatePem("server", pem("server.pem").c_str(), nullptr, "c\tb"));
    std::string id;
    for (const char* tag : {"a", "b", "c"}) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE(store.findElementIdByTag(tag, id));
        EXPECT_EQ(id, "client");
    }
    EXPECT_FALSE(store.findElementIdByTag("A", id));
    EXPECT_EQ(id, "");
    EXPECT_TRUE(log_.has(ILogger::kDebug, "CertStore", "Cannot find element with tag 'A'"));
    EXPECT_FALSE(store.findElementIdByTag("a, b", id));
    EXPECT_FALSE(store.findElementIdByTag("", id));
    EXPECT_EQ(store.findElementIdsByTag("b"), (std::vector<std::string>{"client", "server"}));
    EXPECT_EQ(store.findElementIdsByTags({"c", "zzz", "b"}), (std::set<std::string>{"client", "server"}));
    EXPECT_TRUE(store.findElementIdsByTags({"A"}).empty());

    store.close();
    EXPECT_FALSE(store.findElementIdByTag("a", id));
    EXPECT_TRUE(store.findElementIdsByTag("a").empty());
    EXPECT_TRUE(store.findElementIdsByTags({"a"}).empty());
}

TEST_F(CertStoreTest, EverySaveDrawsANewSaltAndKey) {
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), kPassword));
    const Bytes first = image();
    ASSERT_TRUE(store.save());
    const Bytes second = image();
    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(Bytes(first.begin() + 50, first.begin() + 66), Bytes(second.begin() + 50, second.begin() + 66));
    EXPECT_NE(Bytes(first.begin() + 98, first.end()), Bytes(second.begin() + 98, second.end()));
    EXPECT_NE(storetest::storeKeyHex(first, kPassword), storetest::storeKeyHex(second, kPassword));
    EXPECT_EQ(storetest::readStoreJson(folder_, first, kPassword), storetest::readStoreJson(folder_, second, kPassword))
        << "the same document, and the same id";
    cryptotest::writeFile(path("first.ocs"), first);
    CertStore reader;
    EXPECT_TRUE(reader.loadFile(path("first.ocs").c_str(), kPassword));
    EXPECT_TRUE(reader.loadFile(path().c_str(), kPassword));
}

TEST_F(CertStoreTest, ForeignFilesOpenAndKeepWhatTheyHold) {
    // Written by the openssl CLI: pairs, unknown keys and an element without
    // optional members.
    nlohmann::json document = nlohmann::json::parse(
        R"({"id":"{foreign}","extra":5,"kvp":[{"key":"k1","value":"v1"},{"key":"k2"}],"certificates":[{"id":"r"}]})");
    document["certificates"][0]["certificatePem"] = pem("root.pem");
    cryptotest::writeFile(path(), storetest::makeStoreImage(folder_, document.dump(), kPassword));
    CertStore store;
    ASSERT_TRUE(store.loadFile(path().c_str(), kPassword));
    ASSERT_TRUE(store.setCertificatePem("c", pem("client.pem").c_str(), nullptr, "t"));

    const nlohmann::json saved = nlohmann::json::parse(storetest::readStoreJson(folder_, image(), kPassword));
    EXPECT_EQ(saved.at("id"), "{foreign}");
    EXPECT_EQ(saved.at("kvp"), nlohmann::json::parse(R"([{"key":"k1","value":"v1"},{"key":"k2","value":""}])"));
    nlohmann::json element = nlohmann::json::parse(R"({"id":"r","privateKeyPem":"","tags":""})");
    element["certificatePem"] = pem("root.pem");
    EXPECT_EQ(saved.at("certificates")[0], element);
    EXPECT_FALSE(saved.contains("extra"));

    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    ASSERT_EQ(descriptor.kvp.size(), 2u);
    EXPECT_EQ(descriptor.kvp[0].value, "v1");
}

TEST_F(CertStoreTest, AHeaderWithoutBodyOpensAsAnEmptyStore) {
    Bytes file(98, 0);
    std::memcpy(file.data(), "Ondrix CertStore", 16);
    file[32] = 1;
    file[33] = 7;
    storetest::sealDigest(file);
    cryptotest::writeFile(path(), file);
    CertStore store;
    ASSERT_TRUE(store.loadFile(path().c_str(), "any"));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, true));
    EXPECT_EQ(descriptor.id, "");
    EXPECT_EQ(descriptor.flags, 7);
    EXPECT_TRUE(descriptor.certificates.empty());
}

// Every damaged file fails to open with its reason and leaves the store
// closed, whatever it held before.
TEST_F(CertStoreTest, DamagedFilesFailWithTheirReason) {
    CertStore writer;
    makeStore(writer);
    const Bytes good = image();

    CertStore store;
    auto expectFailure = [&](const Bytes& file, const std::string& reason) {
        ASSERT_TRUE(store.loadFile(path().c_str(), kPassword));
        cryptotest::writeFile(path("bad.ocs"), file);
        EXPECT_FALSE(store.loadFile(path("bad.ocs").c_str(), kPassword));
        EXPECT_FALSE(store.isLoaded());
        EXPECT_EQ(store.fileName(), path("bad.ocs"));
        EXPECT_TRUE(log_.has(ILogger::kError, "CertStore", reason)) << reason;
    };

    expectFailure(Bytes(good.begin(), good.begin() + 97), "Invalid certstore file size");
    expectFailure(Bytes(), "Invalid certstore file size");
    expectFailure(Bytes(good.begin(), good.end() - 16), "CertStore has been corrupted");
    Bytes longer = good;
    longer.push_back(0);
    expectFailure(longer, "CertStore has been corrupted");

    // Every byte, header and body, checked on the image in memory: each fails
    // before any key derivation, so the loop is quick.
    for (std::size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "byte " << at);
        Bytes flipped = good;
        flipped[at] ^= 0x20;
        RecordingLogger lines;
        CertStore fresh;
        EXPECT_FALSE(fresh.parse(flipped.data(), flipped.size(), kPassword));
        const char* reason = at < 16    ? "Not an Ondrix CertStore"
                             : at == 32 ? "Unsupported certstore version"
                                        : "CertStore has been corrupted";
        EXPECT_TRUE(lines.has(ILogger::kError, "CertStore", reason)) << reason;
        if (HasFailure()) {
            break;
        }
    }

    Bytes version2 = good;
    version2[32] = 2;
    storetest::sealDigest(version2);
    expectFailure(version2, "Unsupported certstore version");

    // A missing file fails quietly; a folder has no usable size.
    ASSERT_TRUE(store.loadFile(path().c_str(), kPassword));
    EXPECT_FALSE(store.loadFile(path("missing.ocs").c_str(), kPassword));
    EXPECT_FALSE(store.isLoaded());
    EXPECT_FALSE(store.loadFile(folder_.file("").c_str(), kPassword));
}

TEST_F(CertStoreTest, UnreadableDocumentsFailTheOpen) {
    struct Case {
        const char* what;
        std::string document;  // "ROOT" stands for a readable certificate text
        const char* reason;
    };
    const Case cases[] = {
        {"not JSON", "not json", "CertStore is corrupted"},
        {"text cut by a NUL", std::string("{\"id\":\"a\"}\0trailing", 19), "CertStore is corrupted"},
        {"element without certificatePem", R"({"certificates":[{"id":"a"}]})", "CertStore is corrupted"},
        {"certificates not an array", R"({"certificates":"x"})", "CertStore is corrupted"},
        {"pairs not an array", R"({"kvp":{}})", "CertStore is corrupted"},
        {"empty id", R"({"certificates":[{"id":"","certificatePem":"ROOT"}]})", "Certificate has no ID"},
        {"empty certificate", R"({"certificates":[{"id":"a","certificatePem":""}]})", "Certificate has no content"},
        {"certificate not PEM",
         R"({"certificates":[{"id":"ok","certificatePem":"ROOT"},{"id":"bad","certificatePem":"junk"}]})",
         "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'bad'"},
    };
    const std::string root = nlohmann::json(pem("root.pem")).dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string document = Utils::replaceAll(c.document, "\"ROOT\"", root);
        cryptotest::writeFile(path(), storetest::makeStoreImage(folder_, document, kPassword));
        RecordingLogger lines;
        CertStore store;
        EXPECT_FALSE(store.loadFile(path().c_str(), kPassword));
        EXPECT_FALSE(store.isLoaded());
        EXPECT_TRUE(lines.has(ILogger::kError, "CertStore", c.reason));
    }
}

TEST_F(CertStoreTest, PasswordsMustBeHexAndMatch) {
    {
        CertStore store;
        ASSERT_TRUE(store.create(path("open.ocs").c_str(), nullptr)) << "no password is a valid password";
        ASSERT_TRUE(store.create(path().c_str(), kPassword));
    }
    for (const char* bad : {"abc", "zz", "0a:1b"}) {
        SCOPED_TRACE(bad);
        CertStore store;
        EXPECT_FALSE(store.create(path("bad.ocs").c_str(), bad));
        EXPECT_TRUE(log_.has(ILogger::kError, "CertStore", "Password failure"));
        EXPECT_FALSE(std::filesystem::exists(path("bad.ocs")));
        EXPECT_TRUE(store.isLoaded()) << "a failed create stays loaded and empty";
    }

    CertStore store;
    EXPECT_FALSE(store.loadFile(path().c_str(), "0a1b2c3e"));
    // A wrong key fails the padding check, except when it happens to produce
    // valid padding; the text then does not parse.
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore", "Cannot decrypt certstore") ||
                log_.has(ILogger::kError, "CertStore", "CertStore is corrupted"));
    EXPECT_FALSE(store.loadFile(path().c_str(), nullptr));
    EXPECT_FALSE(store.loadFile(path().c_str(), "abc"));
    EXPECT_TRUE(store.loadFile(path().c_str(), "0A1b2C3d")) << "hex digits in either case";
}

TEST_F(CertStoreTest, KeyComponentComesFromTheSetting) {
    const std::string component(128, 'C');
    setenv(CertStore::kKeyComponentVariable, component.c_str(), 1);
    {
        CertStore store;
        ASSERT_TRUE(store.create(path().c_str(), kPassword));
    }
    EXPECT_NE(storetest::readStoreJson(folder_, image(), kPassword, component), "");
    {
        CertStore store;
        EXPECT_TRUE(store.loadFile(path().c_str(), kPassword));
    }
    const std::string lower(128, 'c');
    setenv(CertStore::kKeyComponentVariable, lower.c_str(), 1);
    {
        CertStore store;
        EXPECT_TRUE(store.loadFile(path().c_str(), kPassword)) << "hex digits in either case";
    }
    unsetenv(CertStore::kKeyComponentVariable);
    {
        CertStore store;
        EXPECT_FALSE(store.loadFile(path().c_str(), kPassword)) << "the built-in component does not open it";
    }
    for (const std::string& bad : {std::string(126, 'C'), std::string(127, 'C') + "G", std::string(130, 'C')}) {
        setenv(CertStore::kKeyComponentVariable, bad.c_str(), 1);
        CertStore store;
        EXPECT_FALSE(store.create(path("bad.ocs").c_str(), kPassword));
        EXPECT_TRUE(log_.has(ILogger::kError, "CertStore", "Password failure"));
    }
}

TEST_F(CertStoreTest, Pkcs12BundlesAddTheirCertificateAndKey) {
    const std::string p12 = path("client.p12");
    cryptotest::mustRun("openssl pkcs12 -export -in " + pki().path("client.pem") + " -inkey " +
                        pki().path("client.key") + " -passout pass:secret -out " + p12);
    const Bytes bundle = cryptotest::readBytes(p12);
    CertStore store;
    makeStore(store);

    EXPECT_FALSE(store.setCertificateP12("p", bundle.data(), bundle.size(), "wrong", nullptr));
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore",
                         "Certificate and/or keys could not be loaded [the password is wrong: the bundle's MAC does "
                         "not match it]"));
    const Bytes junk = cryptotest::bytesOf("not a bundle");
    EXPECT_FALSE(store.setCertificateP12("p", junk.data(), junk.size(), "secret", nullptr));
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore",
                         "Certificate and/or keys could not be loaded [not a PKCS#12 bundle]"));

    ASSERT_TRUE(store.setCertificateP12("p", bundle.data(), bundle.size(), "secret", "t"));
    std::string text;
    ASSERT_TRUE(store.getCertificatePem("p", text));
    cryptotest::writeFile(path("p.pem"), text);
    EXPECT_EQ(cryptotest::mustRun("openssl x509 -noout -fingerprint -sha256 -in " + path("p.pem")),
              cryptotest::mustRun("openssl x509 -noout -fingerprint -sha256 -in " + pki().path("client.pem")));
    ASSERT_TRUE(store.getPrivateKeyPem("p", text));
    EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    cryptotest::writeFile(path("p.key"), text);
    EXPECT_EQ(cryptotest::mustRun("openssl pkey -pubout -in " + path("p.key")),
              cryptotest::mustRun("openssl pkey -pubout -in " + pki().path("client.key")));
}

// A certificate file that also holds its key: the store keeps the
// certificates, which every descriptor and getter shows, and keeps the key
// only where it is given as the element's key. The file, opened by the
// openssl CLI, holds no key either.
TEST_F(CertStoreTest, ACertificateTextKeepsItsCertificatesOnly) {
    const std::string combined = pem("chain.pem") + pem("client.key");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), kPassword));
    ASSERT_TRUE(store.setCertificatePem("both", combined.c_str(), nullptr, nullptr));
    EXPECT_TRUE(log_.has(ILogger::kWarning, "CertStore",
                         "The certificate text for 'both' also holds a private key: it was left out, since a "
                         "certificate text keeps certificates only. To store the key, give it as the element's "
                         "private key: the private key argument of ondrixSetCertStoreCertificatePem, or ocstool "
                         "<store> add both <certificate_pem_file> <private_key_pem_file> (the same file may serve "
                         "as both)"));
    expectShownWithoutKey(store, "both", pem("chain.pem"));
    EXPECT_EQ(storetest::readStoreJson(folder_, image(), kPassword).find("PRIVATE KEY"), std::string::npos);

    // The same file as the key: the key is the element's, and it reads.
    ASSERT_TRUE(store.setCertificatePem("both", combined.c_str(), combined.c_str(), nullptr));
    std::string text;
    ASSERT_TRUE(store.getCertificatePem("both", text));
    EXPECT_EQ(text, pem("chain.pem"));
    ASSERT_TRUE(store.getPrivateKeyPem("both", text));
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    ASSERT_TRUE(loadCertificateAndKey(pem("client.pem"), text, &certificate, nullptr, &key, error)) << error;
    EXPECT_EQ(X509_check_private_key(certificate, key), 1);
    freeCertificate(certificate);
    freeKey(key);
}

// A store written while certificate texts could hold keys opens as it is:
// no reader sees the key, and an edit writes the element back unchanged.
TEST_F(CertStoreTest, AStoredCertificateTextWithAKeyIsShownWithoutIt) {
    const std::string combined = pem("client.pem") + pem("client.key");
    const nlohmann::json document = {
        {"id", "{old}"},
        {"kvp", nlohmann::json::array()},
        {"certificates", {{{"id", "old"}, {"certificatePem", combined}, {"privateKeyPem", ""}, {"tags", "t"}}}}};
    cryptotest::writeFile(path(), storetest::makeStoreImage(folder_, document.dump(), kPassword));
    CertStore store;
    ASSERT_TRUE(store.loadFile(path().c_str(), kPassword));
    EXPECT_TRUE(log_.has(ILogger::kWarning, "CertStore",
                         "The certificate text of 'old' holds a private key, which is never shown; add the element "
                         "again to keep the key as its private key"));
    expectShownWithoutKey(store, "old", pem("client.pem"));

    ASSERT_TRUE(store.setCertificateTags("old", "u"));
    const nlohmann::json saved = nlohmann::json::parse(storetest::readStoreJson(folder_, image(), kPassword));
    EXPECT_EQ(saved.at("certificates")[0].at("certificatePem"), combined);
    EXPECT_EQ(saved.at("certificates")[0].at("tags"), "u");
}

TEST_F(CertStoreTest, AnImageInMemorySavesToTheLastFileName) {
    CertStore writer;
    makeStore(writer);
    const Bytes file = image();

    CertStore fresh;
    ASSERT_TRUE(fresh.parse(file.data(), file.size(), kPassword));
    EXPECT_EQ(fresh.fileName(), "");
    EXPECT_FALSE(fresh.setCertificateTags("root", "t")) << "no file to save to";
    EXPECT_FALSE(fresh.parse(nullptr, 0, kPassword));
    EXPECT_FALSE(fresh.parse(file.data(), 97, kPassword));

    CertStore opened;
    ASSERT_TRUE(opened.create(path("other.ocs").c_str(), kPassword));
    ASSERT_TRUE(opened.parse(file.data(), file.size(), kPassword));
    ASSERT_TRUE(opened.setCertificateTags("root", "t"));
    CertStore check;
    ASSERT_TRUE(check.loadFile(path("other.ocs").c_str(), kPassword));
    EXPECT_EQ(elementIds(check), (std::vector<std::string>{"client", "root"}));
}

TEST_F(CertStoreTest, ASaveThatCannotSerialiseWritesNothing) {
    CertStore store;
    makeStore(store);
    const Bytes before = image();
    EXPECT_FALSE(store.setCertificatePem("bad", pem("server.pem").c_str(), nullptr, "\xff\xfe"));
    EXPECT_TRUE(log_.has(ILogger::kWarning, "CertStore", "General failure while trying to put certificate 'bad'"));
    EXPECT_TRUE(log_.mentions("Cannot serialize certstore"));
    EXPECT_EQ(image(), before);
    CertStore check;
    ASSERT_TRUE(check.loadFile(path().c_str(), kPassword));
    EXPECT_EQ(elementIds(check), (std::vector<std::string>{"client", "root"}));
}

TEST_F(CertStoreTest, AFailedWriteLeavesTheOldFile) {
    CertStore store;
    makeStore(store);
    const Bytes before = image();
    chmod(path().c_str(), 0640);

    // A file-size limit below the new image makes the write fail part-way.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    tiny.rlim_cur = 256;
    setrlimit(RLIMIT_FSIZE, &tiny);
    const bool saved1 = store.setCertificatePem("server", pem("server.pem").c_str(), pem("server.key").c_str(), "");
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(saved1);
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore", "Cannot write to '" + path() + "'"));
    EXPECT_TRUE(log_.has(ILogger::kWarning, "CertStore", "General failure while trying to put certificate 'server'"));
    EXPECT_EQ(image(), before);
    EXPECT_EQ(testsupport::folderEntries(folder_.file("")), std::vector<std::string>{"store.ocs"})
        << "no temporary file left";

    // The edit is not kept: the store holds what its file holds, and the
    // next save writes that, keeping the mode.
    EXPECT_EQ(elementIds(store), (std::vector<std::string>{"client", "root"}));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(modeOf(path()), 0640u);
    CertStore check;
    ASSERT_TRUE(check.loadFile(path().c_str(), kPassword));
    EXPECT_EQ(elementIds(check), (std::vector<std::string>{"client", "root"}));

    EXPECT_FALSE(store.create(folder_.file("no/such/folder.ocs").c_str(), kPassword));
    EXPECT_TRUE(log_.mentions("Cannot open '" + folder_.file("no/such/folder.ocs") + "' for writing"));
}

// A process killed at any moment of a save leaves a store that opens with
// the old or the new content.
TEST_F(CertStoreTest, AKilledSaveLeavesAWholeStore) {
    CertStore store;
    makeStore(store);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setProcessLogger(nullptr);
            for (int k = 0;; ++k) {
                store.setCertificateTags("root", std::to_string(k).c_str());
            }
        }
        usleep(20000 + 15000 * round);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        CertStore check;
        ASSERT_TRUE(check.loadFile(path().c_str(), kPassword));
        EXPECT_EQ(elementIds(check), (std::vector<std::string>{"client", "root"}));
    }
}

TEST_F(CertStoreTest, NoPrivateKeyReachesTheLog) {
    log_.setLevel(ILogger::kDebug);
    CertStore store;
    makeStore(store);
    std::string text;
    store.getPrivateKeyPem("client", text);
    CertStore reopened;
    ASSERT_TRUE(reopened.loadFile(path().c_str(), kPassword));
    reopened.setCertificatePem("x", pem("client.key").c_str(), pem("client.key").c_str(), nullptr);
    reopened.setCertificatePem("", pem("client.key").c_str(), pem("client.key").c_str(), nullptr);
    ASSERT_FALSE(log_.lines().empty());
    for (const RecordingLogger::Line& line : log_.lines()) {
        EXPECT_EQ(line.message.find("PRIVATE KEY"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(kPassword), std::string::npos) << line.message;
    }
}

TEST_F(CertStoreTest, ReadersAndWritersShareOneStore) {
    CertStore store;
    makeStore(store);
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        std::string text;
        while (!stop) {
            if (!store.getCertificatePem("client", text) || text != pem("client.pem")) {
                ++misses;
            }
            store.findElementIdsByTag("a");
        }
    });
    for (int k = 0; k < 10; ++k) {
        const std::string id = std::string("e").append(std::to_string(k));
        ASSERT_TRUE(store.setCertificatePem(id.c_str(), pem("server.pem").c_str(), nullptr, "a"));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(store.findElementIdsByTag("a").size(), 11u);
}

// One element holds at most 512 certificates and the file is at most
// 16 MiB: an edit beyond either is refused with a line before anything of it
// is stored, in memory or in the file. The largest element, and a store of
// many elements and megabytes, still work.
TEST_F(CertStoreTest, ElementsAndFilesHaveBounds) {
    CertStore store;
    makeStore(store);
    const Bytes before = image();
    const std::string root = pem("root.pem");
    std::string certificates;
    for (std::size_t i = 0; i < CertStore::kMaxElementCertificates; ++i) {
        certificates += root;
    }
    const std::string tooMany = certificates + root;
    EXPECT_FALSE(store.setCertificatePem("many", tooMany.c_str(), nullptr, nullptr));
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore",
                         "The certificate text for 'many' holds 513 certificates, above the limit of 512 for one "
                         "element"));

    const std::string huge(CertStore::kMaxFileSize, 't');
    EXPECT_FALSE(store.setCertificateTags("client", huge.c_str()));
    EXPECT_FALSE(store.setCertificatePem("big", root.c_str(), nullptr, huge.c_str()));
    EXPECT_FALSE(store.setCertificatePem("root", pem("server.pem").c_str(), pem("server.key").c_str(), huge.c_str()));
    EXPECT_TRUE(log_.mentions("or more, above the limit of 16777216 bytes: '" + path() + "' is not written"));
    EXPECT_EQ(image(), before);
    // Nothing of the refused edits stays in memory for a later save.
    ASSERT_TRUE(store.save());
    CertStore reopened;
    ASSERT_TRUE(reopened.loadFile(path().c_str(), kPassword));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(reopened.getDescriptor(descriptor, true));
    ASSERT_EQ(descriptor.certificates.size(), 2u);
    EXPECT_EQ(descriptor.certificates[0].tags, "a, b;c");
    EXPECT_EQ(descriptor.certificates[1].tags, "");
    EXPECT_FALSE(descriptor.certificates[1].hasPrivateKey);
    EXPECT_EQ(descriptor.certificates[1].certificatePem, root);

    for (int i = 0; i < 20; ++i) {
        const std::string id = "e" + std::to_string(i);
        ASSERT_TRUE(store.setCertificatePem(id.c_str(), pem("server.pem").c_str(), pem("server.key").c_str(), "t"));
    }
    ASSERT_TRUE(store.setCertificatePem("many", certificates.c_str(), nullptr, nullptr));
    const std::string large(CertStore::kMaxFileSize / 4, 'l');
    ASSERT_TRUE(store.setCertificateTags("client", large.c_str()));
    ASSERT_TRUE(reopened.loadFile(path().c_str(), kPassword));
    EXPECT_EQ(elementIds(reopened).size(), 23u);
    std::string text;
    ASSERT_TRUE(reopened.getCertificatePem("many", text));
    EXPECT_EQ(text, certificates);
}

// A store reached through symbolic links (a relative one, and an absolute one
// to it) is saved to the file the links name: the links stay links, the file
// gets the new contents and keeps its mode, no temporary file is left beside
// either, and the store opens again through the links. A link to a missing
// file creates that file, mode 0600; a circle of links is refused.
TEST_F(CertStoreTest, AStoreReachedThroughALinkIsSavedWhereTheLinkPoints) {
    ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
    const std::string real = path("real/store.ocs");
    {
        CertStore store;
        ASSERT_TRUE(store.create(real.c_str(), kPassword));
        ASSERT_TRUE(store.setCertificatePem("root", pem("root.pem").c_str(), nullptr, nullptr));
    }
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real/store.ocs", path("link.ocs").c_str()), 0);
    ASSERT_EQ(::symlink(path("link.ocs").c_str(), path("chain.ocs").c_str()), 0);

    CertStore store;
    ASSERT_TRUE(store.loadFile(path("chain.ocs").c_str(), kPassword));
    ASSERT_TRUE(store.setCertificateTags("root", "via-link"));
    ASSERT_TRUE(store.setCertificatePem("client", pem("client.pem").c_str(), pem("client.key").c_str(), nullptr));

    for (const char* link : {"link.ocs", "chain.ocs"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is no longer a link";
    }
    EXPECT_EQ(modeOf(real), 0640u);
    EXPECT_EQ(testsupport::folderEntries(path("real")), std::vector<std::string>{"store.ocs"});
    EXPECT_EQ(testsupport::folderEntries(folder_.file("")),
              (std::vector<std::string>{"chain.ocs", "link.ocs", "real"}));
    for (const char* name : {"real/store.ocs", "chain.ocs"}) {
        CertStore check;
        ASSERT_TRUE(check.loadFile(path(name).c_str(), kPassword)) << name;
        EXPECT_EQ(elementIds(check), (std::vector<std::string>{"root", "client"}));
        EXPECT_EQ(check.findElementIdsByTag("via-link"), std::vector<std::string>{"root"});
    }

    ASSERT_EQ(::symlink("real/new.ocs", path("dangling.ocs").c_str()), 0);
    CertStore created;
    ASSERT_TRUE(created.create(path("dangling.ocs").c_str(), kPassword));
    struct stat st {};
    ASSERT_EQ(::lstat(path("dangling.ocs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(modeOf(path("real/new.ocs")), 0600u);
    CertStore check;
    EXPECT_TRUE(check.loadFile(path("real/new.ocs").c_str(), kPassword));

    // Links that lead round in a circle are not written through.
    ASSERT_EQ(::symlink("loop-b", path("loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", path("loop-b").c_str()), 0);
    CertStore looped;
    EXPECT_FALSE(looped.create(path("loop-a").c_str(), kPassword));
    EXPECT_TRUE(log_.mentions("Cannot follow the symbolic link '" + path("loop-a") + "'"));
    ASSERT_EQ(::lstat(path("loop-a").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A store is saved only to the file it was opened from. When its name comes
// to name another file (a deployment's "current" link re-pointed, a link
// turned to another file, the file replaced or removed), an edit fails with
// a line naming both, and nothing changes: not the other store, not an
// unrelated file, not the opened one, not the store in memory. Pointed back,
// the same store saves again; opened again, it edits the file the name now
// leads to.
TEST_F(CertStoreTest, AStoreIsSavedOnlyToTheFileItWasOpenedFrom) {
    for (const char* name : {"a", "b"}) {
        ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
        CertStore store;
        ASSERT_TRUE(store.create(path(std::string(name) + "/store.ocs").c_str(), kPassword));
        ASSERT_TRUE(store.setCertificatePem(name, pem("client.pem").c_str(), pem("client.key").c_str(), nullptr));
    }
    testsupport::writeFile(path("notes.txt"), "notes\n");
    const std::string opened = path("a/store.ocs");
    char* real = ::realpath(opened.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string openedWithoutLinks = real;
    std::free(real);
    const auto repoint = [&](const std::string& link, const std::string& target) {
        ::unlink(path(link).c_str());
        ASSERT_EQ(::symlink(target.c_str(), path(link).c_str()), 0);
    };
    const struct {
        const char* name;
        std::string storeName;            // as the store is opened
        std::function<void()> change;     // what happens to it while open
        std::function<void()> changeBack;  // null: nothing brings it back
    } cases[] = {
        {"a folder link re-pointed", path("current/store.ocs"), [&] { repoint("current", "b"); },
         [&] { repoint("current", "a"); }},
        {"a file link re-pointed to another file", path("link.ocs"), [&] { repoint("link.ocs", "notes.txt"); },
         [&] { repoint("link.ocs", "a/store.ocs"); }},
        {"the file replaced", opened,
         [&] {
             testsupport::writeFile(path("replacement"), testsupport::readFile(opened));
             ASSERT_EQ(::rename(path("replacement").c_str(), opened.c_str()), 0);
         },
         nullptr},
        {"the file removed", opened, [&] { ASSERT_EQ(::rename(opened.c_str(), path("away.ocs").c_str()), 0); },
         [&] { ASSERT_EQ(::rename(path("away.ocs").c_str(), opened.c_str()), 0); }},
    };
    repoint("current", "a");
    repoint("link.ocs", "a/store.ocs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertStore store;
        ASSERT_TRUE(store.loadFile(c.storeName.c_str(), kPassword));
        ASSERT_TRUE(store.setCertificateTags("a", "before")) << "an unchanged name saves";
        c.change();
        const std::vector<std::string> entries = testsupport::folderEntries(folder_.file(""));
        const std::vector<std::string> entriesOfA = testsupport::folderEntries(path("a"));
        const Bytes a = cryptotest::readBytes(opened);
        const Bytes b = image("b/store.ocs");
        const Bytes notes = image("notes.txt");
        EXPECT_FALSE(store.setCertificatePem("added", pem("root.pem").c_str(), nullptr, nullptr));
        EXPECT_FALSE(store.deleteCertificate("a"));
        EXPECT_FALSE(store.setCertificateTags("a", "refused"));
        // The refused edits are not seen either: the store reads as it did.
        EXPECT_EQ(elementIds(store), std::vector<std::string>{"a"});
        EXPECT_EQ(store.findElementIdsByTag("before"), std::vector<std::string>{"a"});
        std::string text;
        EXPECT_FALSE(store.getCertificatePem("added", text));
        EXPECT_TRUE(store.getCertificatePem("a", text));
        EXPECT_TRUE(log_.has(ILogger::kError, "CertStore",
                             "'" + c.storeName + "' no longer names the file the store was opened from ('" +
                                 openedWithoutLinks +
                                 "' was replaced, removed or is no longer where the name leads): the store is not "
                                 "saved; open it again"));
        EXPECT_EQ(cryptotest::readBytes(opened), a);
        EXPECT_EQ(image("b/store.ocs"), b);
        EXPECT_EQ(image("notes.txt"), notes);
        EXPECT_EQ(testsupport::folderEntries(folder_.file("")), entries);
        EXPECT_EQ(testsupport::folderEntries(path("a")), entriesOfA) << "no temporary file left";
        CertStore other;
        ASSERT_TRUE(other.loadFile(path("b/store.ocs").c_str(), kPassword));
        EXPECT_EQ(elementIds(other), std::vector<std::string>{"b"});
        std::string key;
        EXPECT_TRUE(other.getPrivateKeyPem("b", key));
        EXPECT_EQ(key, pem("client.key"));

        if (c.changeBack != nullptr) {
            c.changeBack();
            ASSERT_TRUE(store.setCertificatePem("added", pem("root.pem").c_str(), nullptr, "after"));
            CertStore check;
            ASSERT_TRUE(check.loadFile(opened.c_str(), kPassword));
            EXPECT_EQ(elementIds(check), (std::vector<std::string>{"a", "added"}));
        } else {
            ASSERT_TRUE(store.loadFile(c.storeName.c_str(), kPassword));
            ASSERT_TRUE(store.setCertificateTags("a", "reopened"));
            EXPECT_EQ(store.findElementIdsByTag("reopened"), std::vector<std::string>{"a"});
        }
        // Every case leaves store "a" as it began.
        CertStore reset;
        ASSERT_TRUE(reset.create(opened.c_str(), kPassword));
        ASSERT_TRUE(reset.setCertificatePem("a", pem("client.pem").c_str(), pem("client.key").c_str(), nullptr));
    }
}

// A store written above the 16 MiB bound by a build without it does not
// open, but an administration tool opens it (up to 256 MiB) to read it and
// remove elements: an edit may shrink it, also while it stays above the
// bound, never grow it; once below, the bound holds again.
TEST_F(CertStoreTest, AStoreAboveTheBoundOpensForAdministrationAndOnlyShrinks) {
    const auto element = [&](const char* id, std::size_t tagBytes) {
        return nlohmann::json{{"id", id}, {"certificatePem", pem("root.pem")}, {"privateKeyPem", ""},
                              {"tags", std::string(tagBytes, 't')}};
    };
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const nlohmann::json document = {
        {"certificates", {element("big", 10 * kMiB), element("large", 7 * kMiB), element("small", 1)}},
        {"id", "{00000000-1111-2222-3333-444444444444}"},
        {"kvp", nlohmann::json::array()},
    };
    const Bytes written = storetest::makeStoreImage(folder_, document.dump(), kPassword);
    ASSERT_GT(written.size(), CertStore::kMaxFileSize);
    cryptotest::writeFile(path(), written);
    // Every save draws a new salt: the header tells whether the file changed.
    const auto header = [&] {
        Bytes bytes(storetest::kHeaderSize);
        std::FILE* file = std::fopen(path().c_str(), "rb");
        const std::size_t read = file != nullptr ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
        if (file != nullptr) {
            std::fclose(file);
        }
        bytes.resize(read);
        return bytes;
    };
    const auto size = [&] {
        struct stat st {};
        return ::stat(path().c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    };

    CertStore store;
    EXPECT_FALSE(store.loadFile(path().c_str(), kPassword));
    EXPECT_TRUE(log_.has(ILogger::kError, "CertStore",
                         "'" + path() + "' is " + std::to_string(written.size()) +
                             " bytes, above the limit of 16777216 bytes for a certificate store"));
    ASSERT_TRUE(store.loadFileForAdministration(path().c_str(), kPassword));
    EXPECT_TRUE(log_.mentions("The certificate store is " + std::to_string(written.size()) +
                              " bytes, above the limit of 16777216 bytes: opened for administration only"));
    EXPECT_EQ(elementIds(store), (std::vector<std::string>{"big", "large", "small"}));

    EXPECT_FALSE(store.setCertificatePem("added", pem("server.pem").c_str(), pem("server.key").c_str(), nullptr));
    EXPECT_EQ(header(), Bytes(written.begin(), written.begin() + storetest::kHeaderSize));
    ASSERT_TRUE(store.deleteCertificate("small"));
    const std::size_t shrunk = size();
    const Bytes shrunkHeader = header();
    EXPECT_GT(shrunk, CertStore::kMaxFileSize);
    EXPECT_LT(shrunk, written.size());
    EXPECT_FALSE(store.setCertificateTags("large", std::string(7 * kMiB + 64, 'u').c_str()));
    EXPECT_EQ(header(), shrunkHeader);
    ASSERT_TRUE(store.deleteCertificate("big"));
    EXPECT_LT(size(), CertStore::kMaxFileSize);
    EXPECT_FALSE(store.setCertificateTags("large", std::string(CertStore::kMaxFileSize, 'u').c_str()));

    CertStore reopened;
    ASSERT_TRUE(reopened.loadFile(path().c_str(), kPassword));
    EXPECT_EQ(elementIds(reopened), std::vector<std::string>{"large"});
}

}  // namespace
