/*
 * Judges a store file in two stages: first the header and digest, from bytes read here, then the
 * library's own opening of the same path. The first check that fails decides the exit code. Their
 * order matters: the size check comes before everything that indexes into the header, and the
 * digest check comes before the opening, so that a damaged file is not taken for a wrong password.
 */
#include "StoreValidation.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DescriptorReader.h"
#include "FileReading.h"
#include "ondrix/ondrix.h"

namespace ocstool {
namespace {

// The store file header, as far as validation reads it.
constexpr std::size_t kHeaderLength = 98;
constexpr char kMagic[] = "Ondrix CertStore";
// Leaves out the literal's terminating zero, so 16 characters are compared and the file need not
// hold a zero after them.
constexpr std::size_t kMagicLength = sizeof(kMagic) - 1;
constexpr std::size_t kVersionOffset = 32;
constexpr std::uint8_t kSupportedVersion = 1;
// The digest covers bytes [0, kDigestOffset) and the body after the header.
constexpr std::size_t kDigestOffset = 66;
// 66 + 32 = 98: the digest fills the header to its end, and the body starts right after it.
constexpr std::size_t kDigestLength = 32;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// True when bytes 66..97 hold the SHA-256 of bytes 0..65 and the body.
bool digestMatches(const std::vector<std::uint8_t>& file) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The chain stops at the first step that fails, and a digest that could not be computed counts
    // as a mismatch. A file of exactly 98 bytes has no body, so the second update is skipped.
    const bool computed = context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                          EVP_DigestUpdate(context.get(), file.data(), kDigestOffset) == 1 &&
                          (file.size() == kHeaderLength || EVP_DigestUpdate(context.get(), file.data() + kHeaderLength,
                                                                            file.size() - kHeaderLength) == 1) &&
                          EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
    return computed && length == kDigestLength &&
           std::memcmp(digest.data(), file.data() + kDigestOffset, kDigestLength) == 0;
}

}  // namespace

ExitCode validateStoreFile(const char* fileName, const char* password, const Console& console) {
    std::vector<std::uint8_t> file;
    switch (const FileReadResult read = readBinaryFile(fileName, file)) {
        case FileReadResult::kOk:
            break;
        case FileReadResult::kTooLarge:
            console.say("ERROR: certstore file is too large" + failureReason(read));
            return kExitFileTooSmall;
        default:
            console.say("ERROR: certstore file not found or not readable" + failureReason(read));
            return kExitFileUnreadable;
    }
    // Everything below relies on this: the magic, the version at byte 32, the digest up to byte
    // 97, and the body length, which as an unsigned difference would wrap for a shorter file.
    if (file.size() < kHeaderLength) {
        console.say("ERROR: certstore file is too small or unreadable");
        return kExitFileTooSmall;
    }
    if (std::memcmp(file.data(), kMagic, kMagicLength) != 0) {
        console.say("ERROR: not an Ondrix certstore file");
        return kExitNotACertStore;
    }
    if (file[kVersionOffset] != kSupportedVersion) {
        console.say("ERROR: unsupported certstore version");
        return kExitUnsupportedVersion;
    }
    if (!digestMatches(file)) {
        console.say("ERROR: certstore digest mismatch (file corrupted)");
        return kExitCorrupted;
    }
    if (ondrixOpenCertStore(fileName, password) != 0) {
        // A file of exactly 98 bytes has nothing to decrypt, so the password is blamed only when
        // there is a body.
        if (file.size() > kHeaderLength) {
            console.say("ERROR: cannot decrypt certstore (wrong password?)");
            return kExitWrongPassword;
        }
        console.say("ERROR: cannot open certstore");
        return kExitNotOpened;
    }
    StoreDescriptor descriptor;
    const char* text = ondrixGetCertStoreDescriptor();
    if (text == nullptr || !readStoreDescriptor(text, descriptor)) {
        console.say("ERROR: certstore contents are corrupted");
        return kExitCorrupted;
    }
    console.say("OK");
    return kExitOk;
}

}  // namespace ocstool
