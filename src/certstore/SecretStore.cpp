/*
 * Keeps named secrets for the three exported C functions at the end. Each of them asks
 * platform::useFileSecrets() which back end to use and passes the id on; the back ends check the
 * id and build the file path from its sanitized form. The optional password layer sits above both:
 * a store seals the secret first and then hands the Base64 text down, a get reads the text first
 * and then opens it. Buffers that held plain text on the reading side are wiped before release.
 * The only state shared between calls in memory is one atomic flag for a warning.
 */
#include "certstore/SecretStore.h"

#include <ondrix/ondrix.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "foundation/Encoding.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/Files.h"
#include "platform/PlatformInit.h"
#include "platform/ProtectedData.h"

namespace {

constexpr const char* kTag = "platformSecretTx";
constexpr std::size_t kMaxIdLength = 512;
// Checked against the text that reaches the back end, so with a hex key the secret itself must be
// shorter: 4096 Base64 characters carry 3072 bytes, and 16 of those are the IV.
constexpr std::size_t kMaxStoredText = 4096;
constexpr std::size_t kMaxProtectedFile = 12288;
constexpr unsigned kSecretFileMode = 0600;

// Process-wide, shared by all threads that store through the file back end.
std::atomic<bool> gWarnedUnencrypted{false};

// Wipes a buffer that held a secret before its memory is released.
template <class Buffer>
void wipe(Buffer& buffer) {
    // data() of an empty vector may be null, so empty buffers are skipped. OPENSSL_cleanse is used
    // because a plain memset just before release may be optimised away.
    if (!buffer.empty()) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
    }
}

bool isAcceptedId(const char* id) {
    if (id == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(id);
    return length >= 1 && length <= kMaxIdLength;
}

bool hasKey(const char* hexKey) {
    return hexKey != nullptr && hexKey[0] != '\0';
}

// The back end is picked anew on each call, and a get looks only in the one picked: a secret
// stored through one is not found through the other.
bool storeInBackEnd(const char* id, const std::string& text) {
    return platform::useFileSecrets() ? fileSecretStore(id, text) : protectedSecretStore(id, text);
}

bool getFromBackEnd(const char* id, std::string& out) {
    return platform::useFileSecrets() ? fileSecretGet(id, out) : protectedSecretGet(id, out);
}

// A malloc copy of `text` up to its first NUL, for the caller to free().
char* mallocCopy(const std::string& text) {
    const std::size_t length = std::strlen(text.c_str());
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), length + 1);
    }
    return copy;
}

}  // namespace

bool encryptSecret(const char* text, const char* hexKey, std::string& out) {
    out.clear();
    if (text == nullptr || !hasKey(hexKey)) {
        return false;
    }
    DerivedKey key;
    if (!deriveKeyFromHexPassword(hexKey, key)) {
        LOGW(kTag, "encrypt: failed to derive key from hex");
        return false;
    }
    std::unique_ptr<Crypto::Transformer> encryptor =
        newEncryptor(Crypto::Transformer::kAes256Cbc, key.data(), key.size() * 8);
    // Wiped before the encryptor is checked, so the failure return below leaves no key bytes on
    // the stack either. The key size above is passed in bits, hence the times 8.
    OPENSSL_cleanse(key.data(), key.size());
    if (!encryptor || encryptor->direction() != Crypto::Transformer::kEncrypt) {
        LOGW(kTag, "encrypt: failed to create encryptor");
        return false;
    }
    const std::size_t length = std::strlen(text);
    // Leaves room for the 16-byte IV, one further 16-byte cipher block and a spare byte: a text of
    // 11 bytes gets 44.
    std::vector<std::uint8_t> sealed(length + 33);
    const std::uint64_t written =
        encryptor->process(reinterpret_cast<const std::uint8_t*>(text), length, 0, sealed.data());
    if (written == 0) {
        LOGW(kTag, "encrypt: transform failed");
        return false;
    }
    out = Utils::base64Encode(sealed.data(), static_cast<std::size_t>(written));
    return !out.empty();
}

bool decryptSecret(const char* storedText, const char* hexKey, std::string& out) {
    out.clear();
    if (storedText == nullptr || !hasKey(hexKey)) {
        return false;
    }
    std::vector<std::uint8_t> sealed;
    // Decoding comes first, so malformed or empty text is refused before any key is derived.
    if (!Utils::base64Decode(storedText, sealed) || sealed.empty()) {
        LOGW(kTag, "decrypt: base64 decode failed");
        return false;
    }
    DerivedKey key;
    if (!deriveKeyFromHexPassword(hexKey, key)) {
        LOGW(kTag, "decrypt: failed to derive key from hex");
        return false;
    }
    std::unique_ptr<Crypto::Transformer> decryptor =
        newDecryptor(Crypto::Transformer::kAes256Cbc, key.data(), key.size() * 8);
    OPENSSL_cleanse(key.data(), key.size());
    if (!decryptor || decryptor->direction() != Crypto::Transformer::kDecrypt) {
        LOGW(kTag, "decrypt: failed to create decryptor");
        return false;
    }
    std::vector<std::uint8_t> plain(sealed.size() + 17);
    const std::uint64_t written = decryptor->process(sealed.data(), sealed.size(), 0, plain.data());
    // Zero is the failure count, so a true result comes with at least one byte in out. The buffer
    // is wiped even here, as a failed transform may have left part of the plain text in it.
    if (written == 0) {
        wipe(plain);
        LOGW(kTag, "decrypt: transform failed");
        return false;
    }
    out.assign(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(written));
    wipe(plain);
    return true;
}

// Replaces byte by byte, so the length never changes: "wifi/home key" becomes "wifi_home_key", and
// a two-byte UTF-8 letter becomes two underscores. A null id gives an empty name; the callers that
// touch files refuse it beforehand with isAcceptedId.
std::string sanitizeSecretId(const char* id) {
    std::string name = id != nullptr ? id : "";
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126 || std::strchr("\\/:*?\"<>|", c) != nullptr) {
            c = '_';
        }
    }
    return name;
}

std::string protectedSecretFolder() {
    return platform::protectedDataFolder();
}

std::string protectedSecretFileName(const char* id) {
    return sanitizeSecretId(id) + ".protected";
}

bool protectedSecretStore(const char* id, const std::string& text) {
    if (!isAcceptedId(id) || text.size() > kMaxStoredText) {
        return false;
    }
    // Only a store asks for the folder to be ensured; get and delete merely look up its path. The
    // id and size checks come first, so a refused call does not get this far.
    const std::string folder = platform::ensureProtectedDataFolder();
    std::vector<std::uint8_t> blob;
    if (folder.empty() || !platform::protectData(text.data(), text.size(), blob)) {
        return false;
    }
    return platform::writeFileAtomically(folder + "/" + protectedSecretFileName(id), blob.data(), blob.size(),
                                         kSecretFileMode);
}

bool protectedSecretGet(const char* id, std::string& out) {
    out.clear();
    const std::string folder = protectedSecretFolder();
    if (!isAcceptedId(id) || folder.empty()) {
        return false;
    }
    std::string blob;
    if (!platform::readWholeFile((folder + "/" + protectedSecretFileName(id)).c_str(), blob, kMaxProtectedFile) ||
        blob.empty()) {
        return false;
    }
    std::vector<std::uint8_t> plain;
    // Applies the same limit as the store, so a file that opens to more than a store would accept
    // is refused. The wipe covers that case as well as a failed opening.
    if (!platform::unprotectData(blob.data(), blob.size(), plain) || plain.size() > kMaxStoredText) {
        wipe(plain);
        return false;
    }
    out.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
    wipe(plain);
    return true;
}

bool protectedSecretDelete(const char* id) {
    const std::string folder = protectedSecretFolder();
    if (!isAcceptedId(id) || folder.empty()) {
        return false;
    }
    const std::string path = folder + "/" + protectedSecretFileName(id);
    // A failed removal still counts as success when nothing is at the path, which makes a repeated
    // delete succeed. Any other failure, with the file still there, returns false.
    return platform::removeFile(path.c_str()) == 0 || platform::pathKind(path.c_str()) == platform::EntryKind::kMissing;
}

std::string fileSecretFileName(const char* id) {
    return "ondrix_" + sanitizeSecretId(id) + ".secret";
}

bool fileSecretStore(const char* id, const std::string& text) {
    if (!isAcceptedId(id)) {
        return false;
    }
    // exchange() returns the old value in one atomic step, so of several threads storing at once
    // just one sees false and logs.
    if (!gWarnedUnencrypted.exchange(true)) {
        LOGW(kTag, "secrets are stored unencrypted in the working folder (ONDRIX_PLATFORM_USE_FILE_SECRETS)");
    }
    return platform::writeFileAtomically(fileSecretFileName(id), text.data(), text.size(), kSecretFileMode);
}

bool fileSecretGet(const char* id, std::string& out) {
    out.clear();
    if (!isAcceptedId(id)) {
        return false;
    }
    out = Utils::readFileToString(fileSecretFileName(id));
    return !out.empty();
}

bool fileSecretDelete(const char* id) {
    if (!isAcceptedId(id)) {
        return false;
    }
    platform::removeFile(fileSecretFileName(id).c_str());
    return true;
}

extern "C" ONDRIX_API bool PlatformStoreSecret(const char* id, const char* secret, const char* hexKey) {
    if (id == nullptr || secret == nullptr) {
        return false;
    }
    if (!hasKey(hexKey)) {
        return storeInBackEnd(id, secret);
    }
    std::string stored;
    // The order matters: if sealing fails, the back end is never called and an earlier secret
    // under this id stays as it was.
    return encryptSecret(secret, hexKey, stored) && storeInBackEnd(id, stored);
}

extern "C" ONDRIX_API bool PlatformGetSecret(const char* id, char** secret, const char* hexKey) {
    if (secret == nullptr) {
        return false;
    }
    *secret = nullptr;
    std::string stored;
    if (!getFromBackEnd(id, stored)) {
        wipe(stored);
        return false;
    }
    std::string plain;
    // Without a key the stored text is itself the secret and plain stays empty; the copy below
    // picks its source by the same test.
    const bool opened = !hasKey(hexKey) || decryptSecret(stored.c_str(), hexKey, plain);
    if (opened) {
        *secret = mallocCopy(hasKey(hexKey) ? plain : stored);
    }
    // Both strings are wiped on success and failure alike, since either may hold the secret. The
    // caller's malloc copy is then the one left, and a null there reports a failed opening or a
    // failed allocation.
    wipe(stored);
    wipe(plain);
    return *secret != nullptr;
}

extern "C" ONDRIX_API bool PlatformDeleteSecret(const char* id) {
    return platform::useFileSecrets() ? fileSecretDelete(id) : protectedSecretDelete(id);
}
