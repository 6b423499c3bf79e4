/*
 * Encrypts small secrets with AES-256-GCM under a single random key kept in a file in the user's
 * data folder. A blob is the format tag, a nonce, the ciphertext and the GCM tag, in that order.
 * protectData makes the folder and key on first use, while unprotectData only reads them, so a
 * missing key makes it fail. Both load the key anew on each call and wipe their copy on return.
 */
#include "platform/ProtectedData.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Files.h"
#include "platform/Random.h"

namespace platform {

namespace {

constexpr char kMasterKeyName[] = "master.key";
constexpr unsigned char kFormatTag[4] = {'O', 'D', 'P', '1'};
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
// 4 + 12 + 16 = 32 bytes, so 100 bytes of data make a blob of 132.
constexpr std::size_t kOverhead = sizeof(kFormatTag) + kNonceLength + kTagLength;

// Wiped when it goes out of scope.
struct MasterKey {
    std::array<unsigned char, kKeyLength> bytes{};
    ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Continues after short reads; reaching the end of the file before `size` bytes is a failure.
bool readExactly(int fd, unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// kMissing is kept apart because it alone permits making a key. Replacing an unusable file would
// make blobs sealed under the old key unreadable.
enum class KeyRead { kOk, kMissing, kUnusable };

// The key file must be a regular file of this user holding exactly the key:
// anything else (a link planted in the folder, a truncated file) is refused.
KeyRead readMasterKey(const std::string& path, MasterKey& key) {
    // With O_NOFOLLOW a link fails with ELOOP, which gives kUnusable rather than kMissing. The
    // checks below use the descriptor, so the file examined is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? KeyRead::kMissing : KeyRead::kUnusable;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_size == static_cast<off_t>(kKeyLength) && readExactly(fd, key.bytes.data(), kKeyLength);
    ::close(fd);
    return ok ? KeyRead::kOk : KeyRead::kUnusable;
}

// Publishes a new random key with link(), which never replaces an existing
// file: when another process got there first, its key is the one used.
bool createMasterKey(const std::string& folder, const std::string& path) {
    MasterKey fresh;
    if (!randomBytes(fresh.bytes.data(), fresh.bytes.size())) {
        return false;
    }
    // The temporary file sits in the same folder because link() cannot cross file systems. Writing
    // there first means the final name never shows a half-written key.
    std::string temp = folder + "/.master.key.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, fresh.bytes.data(), fresh.bytes.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // EEXIST counts as success, since a key is then in place; the caller reads it back.
    const bool linked = written && closed && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    return linked;
}

bool loadMasterKey(bool create, MasterKey& key) {
    const std::string folder = create ? ensureProtectedDataFolder() : protectedDataFolder();
    if (folder.empty()) {
        return false;
    }
    const std::string path = folder + "/" + kMasterKeyName;
    KeyRead result = readMasterKey(path, key);
    // The key is read back from the file instead of taken from createMasterKey, so two processes
    // racing here end up with the same one.
    if (result == KeyRead::kMissing && create && createMasterKey(folder, path)) {
        result = readMasterKey(path, key);
    }
    return result == KeyRead::kOk;
}

bool seal(const MasterKey& key, const unsigned char* data, std::size_t size, std::vector<std::uint8_t>& blob) {
    // Sized once, so the pointers below stay valid. For 5 bytes of data the blob is 37: nonce at
    // 4, ciphertext at 16, tag at 21.
    blob.assign(kOverhead + size, 0);
    unsigned char* nonce = blob.data() + sizeof(kFormatTag);
    unsigned char* cipherText = nonce + kNonceLength;
    unsigned char* tag = cipherText + size;
    std::memcpy(blob.data(), kFormatTag, sizeof(kFormatTag));
    CipherContext ctx(EVP_CIPHER_CTX_new());
    // Each blob needs a new nonce: repeating one under the same key breaks GCM's secrecy and
    // authentication.
    if (ctx == nullptr || !randomBytes(nonce, kNonceLength) ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1) {
        return false;
    }
    int length = 0;
    // A null output pointer feeds the format tag in as associated data: authenticated, not
    // encrypted. openSealed must feed the same bytes or its tag check fails.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &length, kFormatTag, sizeof(kFormatTag)) != 1) {
        return false;
    }
    int written = 0;
    if (size > 0 && EVP_EncryptUpdate(ctx.get(), cipherText, &written, data, static_cast<int>(size)) != 1) {
        return false;
    }
    return EVP_EncryptFinal_ex(ctx.get(), cipherText + written, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), tag) == 1;
}

// `size` must be at least kOverhead, or the subtraction wraps; unprotectData checks this. The
// plaintext is written to `data` before the tag is verified, so on false the caller must discard
// it.
bool openSealed(const MasterKey& key, const unsigned char* blob, std::size_t size, std::vector<std::uint8_t>& data) {
    const std::size_t length = size - kOverhead;
    const unsigned char* nonce = blob + sizeof(kFormatTag);
    const unsigned char* cipherText = nonce + kNonceLength;
    // OpenSSL takes the expected tag through a non-const pointer.
    std::array<unsigned char, kTagLength> tag;
    std::memcpy(tag.data(), cipherText + length, kTagLength);
    data.assign(length, 0);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1) {
        return false;
    }
    int aadLength = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &aadLength, kFormatTag, sizeof(kFormatTag)) != 1) {
        return false;
    }
    int written = 0;
    if (length > 0 && EVP_DecryptUpdate(ctx.get(), data.data(), &written, cipherText, static_cast<int>(length)) != 1) {
        return false;
    }
    int finalLength = 0;
    // GCM releases no bytes at the end; the call checks the tag.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), data.data() + written, &finalLength) == 1;
}

}  // namespace

std::string protectedDataFolder() {
    const std::string dataHome = userDataHome();
    // An unknown data home stays empty instead of turning into "/ondrix" at the root.
    return dataHome.empty() ? std::string() : dataHome + "/ondrix";
}

std::string ensureProtectedDataFolder() {
    const std::string folder = protectedDataFolder();
    if (folder.empty()) {
        return {};
    }
    // Makes each parent in turn, starting after the leading '/': for "/a/b/ondrix" that is "/a",
    // then "/a/b". Results are ignored because existing folders are normal; the final pathKind
    // decides.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        makeDirectory(folder.substr(0, slash).c_str(), 0700);
    }
    makeDirectory(folder.c_str(), 0700);
    return pathKind(folder.c_str()) == EntryKind::kDirectory ? folder : std::string();
}

bool protectData(const void* data, std::size_t size, std::vector<std::uint8_t>& blob) {
    blob.clear();
    MasterKey key;
    // OpenSSL takes lengths as int, so the whole blob must fit in INT_MAX. The arguments are
    // tested before the key is loaded, so a refused call creates no folder or key.
    if ((data == nullptr && size > 0) || size > static_cast<std::size_t>(INT_MAX) - kOverhead ||
        !loadMasterKey(true, key)) {
        return false;
    }
    if (!seal(key, static_cast<const unsigned char*>(data), size, blob)) {
        blob.clear();
        return false;
    }
    return true;
}

bool unprotectData(const void* blob, std::size_t size, std::vector<std::uint8_t>& data) {
    data.clear();
    const auto* bytes = static_cast<const unsigned char*>(blob);
    if (bytes == nullptr || size < kOverhead || size > static_cast<std::size_t>(INT_MAX) ||
        std::memcmp(bytes, kFormatTag, sizeof(kFormatTag)) != 0) {
        return false;
    }
    MasterKey key;
    if (!loadMasterKey(false, key) || !openSealed(key, bytes, size, data)) {
        // A failed tag check leaves unverified plaintext in the buffer, and clear() alone would
        // not erase it from memory.
        OPENSSL_cleanse(data.data(), data.size());
        data.clear();
        return false;
    }
    return true;
}

}  // namespace platform
