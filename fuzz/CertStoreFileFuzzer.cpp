// The certificate store file reader, at three depths:
//   0  the input is the whole file image;
//   1  the input is the sealed body behind a valid header and digest, so it
//      reaches decryption;
//   2  the input is the document text, sealed as a save seals it, so it
//      reaches the document reader and the certificate checks.
// The store key component is a fixed fuzzing value (its setting) and the
// password is empty, so the committed file images open.
//
// Whatever the file holds, no private key of its document reaches a log line.
//
// Input:
//   0     depth (above)
//   1...  image, body or document text
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "certstore/CertStore.h"
#include "config/CertStoreRecords.h"
#include "config/JsonText.h"
#include "crypto/Digester.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "foundation/Encoding.h"
#include "foundation/StringUtils.h"

namespace {

// 64 bytes in hexadecimal; seeds are written with the same value.
constexpr char kKeyComponent[] =
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr std::uint8_t kSalt[CertStore::kSaltSize] = {0x5A, 0x17, 0x00, 0xFF, 0x01, 0x80, 0x7F, 0x42,
                                                      0x99, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};

// The body key for kSalt and the empty password, derived once.
const DerivedKey& bodyKey() {
    static const DerivedKey key = [] {
        DerivedKey derived{};
        const std::string text = std::string(kKeyComponent) + Utils::bytesToHex(kSalt, sizeof(kSalt));
        FUZZ_CHECK(deriveKeyFromHexPassword(text.c_str(), derived), "store key derivation");
        return derived;
    }();
    return key;
}

// A file image: a version 1 header with kSalt, the body, and the digest of
// both.
std::vector<std::uint8_t> imageWithBody(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> image(CertStore::kHeaderSize, 0);
    std::memcpy(image.data(), CertStore::kMagic, std::strlen(CertStore::kMagic));
    image[CertStore::kVersionOffset] = CertStore::kVersion;
    std::memcpy(image.data() + CertStore::kSaltOffset, kSalt, sizeof(kSalt));
    image.reserve(image.size() + body.size());
    image.insert(image.end(), body.begin(), body.end());
    Crypto::Digester digester;
    FUZZ_CHECK(digester.init() && digester.update(image.data(), CertStore::kSaltOffset + CertStore::kSaltSize) &&
                   digester.update(image.data() + CertStore::kHeaderSize, body.size()) && digester.finish(),
               "image digest");
    std::memcpy(image.data() + CertStore::kDigestOffset, digester.getDigest(), CertStore::kDigestSize);
    return image;
}

std::vector<std::uint8_t> sealedDocument(const std::vector<std::uint8_t>& text) {
    const std::unique_ptr<Crypto::Transformer> encryptor =
        newEncryptor(Crypto::Transformer::kAes256Cbc, bodyKey().data(), 256);
    std::vector<std::uint8_t> body(text.size() + Crypto::Transformer::kEncryptOverhead);
    const std::uint64_t length = encryptor->process(text.data(), text.size(), 0, body.data());
    FUZZ_CHECK(length > 0, "document sealing");
    body.resize(length);
    return body;
}

// Every text value of `value` but the private keys, and the private keys.
void collectTexts(const nlohmann::json& value, bool isKey, std::vector<std::string>& others,
                  std::vector<std::string>& keys) {
    if (value.is_string()) {
        (isKey ? keys : others).push_back(value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            others.push_back(name);
            collectTexts(member, name == "privateKeyPem", others, keys);
        }
    } else if (value.is_array()) {
        for (const nlohmann::json& element : value) {
            collectTexts(element, false, others, keys);
        }
    }
}

// The private keys a document text holds, when it parses: those long enough
// to be told apart and not also part of another text of the document (an id
// or tag may be logged).
std::vector<std::string> privateKeysOf(const std::vector<std::uint8_t>& text) {
    nlohmann::json document;
    if (!ConfigurationObjects::parseJsonText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                             document)) {
        return {};
    }
    std::vector<std::string> others;
    std::vector<std::string> keys;
    collectTexts(document, false, others, keys);
    std::erase_if(keys, [&](const std::string& key) {
        if (key.size() < 16) {
            return true;
        }
        for (const std::string& other : others) {
            if (other.find(key) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
    return keys;
}

void checkOpenStore(CertStore& store) {
    ConfigurationObjects::CertStoreDescriptor descriptor;
    FUZZ_CHECK(store.getDescriptor(descriptor, true), "an open store describes itself");
    for (const ConfigurationObjects::CertStoreCertificateElement& element : descriptor.certificates) {
        FUZZ_CHECK(!element.id.empty(), "elements have ids");
        std::string text;
        FUZZ_CHECK(store.getCertificatePem(element.id.c_str(), text) && !text.empty(), "elements have certificates");
        FUZZ_CHECK(store.getPrivateKeyPem(element.id.c_str(), text), "key getter succeeds");
        for (const std::string& tag : Utils::split(element.tags, " ,;\t")) {
            bool listed = false;
            for (const std::string& id : store.findElementIdsByTag(tag.c_str())) {
                listed = listed || id == element.id;
            }
            FUZZ_CHECK(listed, "an element is found by each of its tags");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    static const bool configured = [] {
        setenv(CertStore::kKeyComponentVariable, kKeyComponent, 1);
        fuzz::keepLogLines();
        return true;
    }();
    (void)configured;

    fuzz::InputReader input(data, size);
    const std::uint8_t depth = input.byte();
    const std::vector<std::uint8_t> rest = input.rest();
    std::vector<std::uint8_t> image;
    std::vector<std::string> privateKeys;
    switch (depth) {
        case 0:
            image = rest;
            break;
        case 1:
            image = imageWithBody(rest);
            break;
        case 2:
            image = imageWithBody(sealedDocument(rest));
            privateKeys = privateKeysOf(rest);
            break;
        default:
            return 0;
    }

    CertStore store;
    // Exactly sized: ASan reports a read past the image.
    const auto bytes = std::make_unique<std::uint8_t[]>(image.size());
    std::copy(image.begin(), image.end(), bytes.get());
    const bool opened = store.parse(bytes.get(), image.size(), "");
    FUZZ_CHECK(opened == store.isLoaded(), "open exactly when parsed");
    if (opened) {
        checkOpenStore(store);
    }
    for (const std::string& line : fuzz::loggedLines()) {
        for (const std::string& key : privateKeys) {
            FUZZ_CHECK(line.find(key) == std::string::npos, "no private key reaches a log line");
        }
    }
    return 0;
}
