// An independent writer and reader of certificate-store files for the tests:
// the key comes from the openssl CLI's PBKDF2, the body from `openssl enc`,
// the digest from OpenSSL's EVP_Digest. Nothing here uses the store's code,
// so files made here check the reader and files read here check the writer.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/CryptoTestSupport.h"

namespace storetest {

using cryptotest::Bytes;

// The built-in store key component, as recorded in the store's code.
inline constexpr char kBuiltInComponentHex[] =
    "7D9306482DF50AF5BA9ACDC839DF19A89968758AE0FED75037D779147AC093EA"
    "035B3CFE793F883F5C2377E451B10903B3DC23E024281ECCD738F187CD9A402C";
inline constexpr char kDerivationSalt[] = "0434541e-578b-4796-b270-3dc9befcb765";

constexpr std::size_t kHeaderSize = 98;
constexpr std::size_t kSaltOffset = 50;
constexpr std::size_t kDigestOffset = 66;

inline std::string upperHex(const std::uint8_t* data, std::size_t count) {
    std::string hex = cryptotest::toHex(data, count);
    for (char& c : hex) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

inline Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The digest a store header carries: bytes 0-65, then the body.
inline Bytes storeDigest(const Bytes& image) {
    Bytes covered(image.begin(), image.begin() + kDigestOffset);
    covered.insert(covered.end(), image.begin() + kHeaderSize, image.end());
    return sha256(covered);
}

inline void sealDigest(Bytes& image) {
    const Bytes digest = storeDigest(image);
    std::memcpy(image.data() + kDigestOffset, digest.data(), digest.size());
}

// The AES key (hex) of a body under `password` and the header's salt, from
// the openssl CLI. Empty when the tool fails.
inline std::string storeKeyHex(const Bytes& image, const std::string& password,
                               const std::string& componentHex = kBuiltInComponentHex) {
    const std::string keyText = componentHex + password + upperHex(image.data() + kSaltOffset, 16);
    const cryptotest::CommandResult result =
        cryptotest::runCommand("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + keyText +
                               " -kdfopt salt:" + kDerivationSalt + " -kdfopt iter:15000 PBKDF2");
    if (result.exitCode != 0) {
        return {};
    }
    return cryptotest::toHex(cryptotest::fromHex(result.output));
}

// A complete store file holding `json` as its document, sealed under
// `password` and a fresh salt. Empty when a tool fails.
inline Bytes makeStoreImage(const testsupport::ScopedTempDir& folder, const std::string& json, const std::string& password,
                            const std::string& componentHex = kBuiltInComponentHex) {
    Bytes image(kHeaderSize, 0);
    std::memcpy(image.data(), "Ondrix CertStore", 16);
    image[32] = 1;
    const Bytes salt = cryptotest::fromHex(cryptotest::mustRun("openssl rand -hex 16"));
    const Bytes iv = cryptotest::fromHex(cryptotest::mustRun("openssl rand -hex 16"));
    std::memcpy(image.data() + kSaltOffset, salt.data(), 16);
    const std::string key = storeKeyHex(image, password, componentHex);
    cryptotest::writeFile(folder.file("plain.json"), json);
    const cryptotest::CommandResult sealed =
        cryptotest::runCommand("openssl enc -aes-256-cbc -K " + key + " -iv " + cryptotest::toHex(iv) + " -in " +
                               folder.file("plain.json") + " -out " + folder.file("sealed.bin"));
    if (key.empty() || sealed.exitCode != 0) {
        return {};
    }
    image.insert(image.end(), iv.begin(), iv.end());
    const Bytes body = cryptotest::readBytes(folder.file("sealed.bin"));
    image.insert(image.end(), body.begin(), body.end());
    sealDigest(image);
    return image;
}

// The document text of a store file, decrypted by the openssl CLI; empty
// when it does not decrypt.
inline std::string readStoreJson(const testsupport::ScopedTempDir& folder, const Bytes& image, const std::string& password,
                                 const std::string& componentHex = kBuiltInComponentHex) {
    if (image.size() < kHeaderSize + 32) {
        return {};
    }
    const std::string key = storeKeyHex(image, password, componentHex);
    const std::string iv = cryptotest::toHex(image.data() + kHeaderSize, 16);
    cryptotest::writeFile(folder.file("body.bin"), image.data() + kHeaderSize + 16, image.size() - kHeaderSize - 16);
    const cryptotest::CommandResult opened = cryptotest::runCommand("openssl enc -d -aes-256-cbc -K " + key + " -iv " +
                                                                    iv + " -in " + folder.file("body.bin"));
    return opened.exitCode == 0 && !key.empty() ? opened.output : std::string();
}

}  // namespace storetest
