/*
 * Keeps certificates, private keys and tags in one encrypted file and in memory. A file is a fixed
 * header (magic, version, flags, salt, digest) and a body, the JSON document under AES-256-CBC
 * with a key derived from a key component, the password and the salt. Loading checks size, magic,
 * version and digest, then decrypts and tests each element before the document becomes the
 * store's. Edits work on a copy, which replaces the document once the file is written. One
 * recursive mutex guards the state, since public methods call each other while holding it.
 */
#include "certstore/CertStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>

#include "config/PemText.h"
#include "crypto/ByteArray.h"
#include "crypto/CertificateReference.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoRandom.h"
#include "crypto/Digester.h"
#include "crypto/KeyDerivation.h"
#include "crypto/OpenSslHandles.h"
#include "crypto/Pkcs12Shape.h"
#include "crypto/PrivateKeyShape.h"
#include "crypto/Transformer.h"
#include "foundation/Encoding.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "platform/AtomicFile.h"
#include "platform/Files.h"

namespace {

using ConfigurationObjects::CertStoreCertificate;

constexpr const char* kTag = "CertStore";
constexpr std::string_view kTagDelimiters = " ,;\t";
// sizeof counts the terminating NUL, which is not part of the magic in the file.
constexpr std::size_t kMagicLength = sizeof(CertStore::kMagic) - 1;
constexpr unsigned kNewFileMode = 0600;
// A trust bundle holds as many certificates as an element may.
static_assert(Crypto::kMaxPkcs12Certificates == CertStore::kMaxElementCertificates);

// The built-in store key component. Every program that must read the same
// files uses the same value; ONDRIX_CERTSTORE_KEY_COMPONENT replaces it.
constexpr std::uint8_t kBuiltInKeyComponent[CertStore::kKeyComponentSize] = {
    0x7d, 0x93, 0x06, 0x48, 0x2d, 0xf5, 0x0a, 0xf5, 0xba, 0x9a, 0xcd, 0xc8, 0x39, 0xdf, 0x19, 0xa8,
    0x99, 0x68, 0x75, 0x8a, 0xe0, 0xfe, 0xd7, 0x50, 0x37, 0xd7, 0x79, 0x14, 0x7a, 0xc0, 0x93, 0xea,
    0x03, 0x5b, 0x3c, 0xfe, 0x79, 0x3f, 0x88, 0x3f, 0x5c, 0x23, 0x77, 0xe4, 0x51, 0xb1, 0x09, 0x03,
    0xb3, 0xdc, 0x23, 0xe0, 0x24, 0x28, 0x1e, 0xcc, 0xd7, 0x38, 0xf1, 0x87, 0xcd, 0x9a, 0x40, 0x2c,
};

// Wipes key material and plaintext (which holds private keys) when it goes.
template <class Buffer>
class Wiped {
public:
    Wiped() = default;
    // The buffer gets its full size here and is filled with zeros, so that a C-style call can
    // write into data() without a later reallocation.
    explicit Wiped(std::size_t size) : buffer_(size, typename Buffer::value_type{}) {}
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    ~Wiped() {
        if (!buffer_.empty()) {
            OPENSSL_cleanse(buffer_.data(), buffer_.size());
        }
    }
    // A copy would be a second place holding the secret, so the wrapper can be neither copied nor
    // assigned; the contents are reached through * and ->.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    Buffer& operator*() { return buffer_; }
    Buffer* operator->() { return &buffer_; }

private:
    Buffer buffer_;
};

// The upper-case hex text of the store key component into `out`; false when
// the setting holds something other than 128 hexadecimal digits.
bool keyComponentHex(std::string& out) {
    Wiped<std::string> value;
    *value = Utils::getEnvString(CertStore::kKeyComponentVariable, "");
    // An unset variable and an empty one both select the built-in component.
    if (value->empty()) {
        out = Utils::bytesToHex(kBuiltInKeyComponent, sizeof(kBuiltInKeyComponent));
        return true;
    }
    // The component is written as two digits per byte, so any other length is refused before its
    // characters are looked at.
    if (value->size() != 2 * CertStore::kKeyComponentSize) {
        return false;
    }
    out.clear();
    out.reserve(value->size());
    for (const char c : *value) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
        // The text itself goes into the key derivation, not the bytes it stands for, so the case
        // has to be uniform: "ab" and "AB" in the setting then give the same key.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return true;
}

// The AES key of a body sealed under `password` and `salt` (kSaltSize bytes).
// Logs "Password failure" when it cannot be derived.
bool deriveStoreKey(const std::string& password, const std::uint8_t* salt, DerivedKey& key) {
    Wiped<std::string> component;
    if (!keyComponentHex(*component)) {
        LOGE(kTag, "%s must be %zu hexadecimal digits", CertStore::kKeyComponentVariable,
             2 * CertStore::kKeyComponentSize);
        LOGE(kTag, "Password failure");
        return false;
    }
    // Reserved up front: a reallocation would leave a copy behind unwiped.
    Wiped<std::string> keyText;
    keyText->reserve(component->size() + password.size() + 2 * CertStore::kSaltSize);
    *keyText += *component;
    *keyText += password;
    *keyText += Utils::bytesToHex(salt, CertStore::kSaltSize);
    // Component, password and salt are joined in this fixed order for reading and for writing;
    // another order would give another key and leave existing files unreadable. Each save draws a
    // new salt, so the key changes with each file written even when the password stays.
    if (!deriveKeyFromHexPassword(keyText->c_str(), key)) {
        LOGE(kTag, "Password failure");
        return false;
    }
    return true;
}

// SHA-256 over image bytes 0-65 and the body into `digest`. Null on success,
// otherwise the text of the step that failed.
const char* digestImage(const std::uint8_t* image, std::size_t length, std::uint8_t (&digest)[CertStore::kDigestSize]) {
    Crypto::Digester digester;
    if (!digester.init()) {
        return "Cannot create digestor";
    }
    // The first chunk runs from the magic to the end of the salt. The digest's own field is left
    // out, since a digest cannot cover itself; a writer may therefore fill that field after
    // calling this.
    if (!digester.update(image, CertStore::kSaltOffset + CertStore::kSaltSize)) {
        return "Cannot digest chunk 1";
    }
    // An image that is just a header has no body, and the second chunk is skipped.
    if (length > CertStore::kHeaderSize &&
        !digester.update(image + CertStore::kHeaderSize, length - CertStore::kHeaderSize)) {
        return "Cannot digest chunk 2";
    }
    // The length is compared because the copy below takes a fixed kDigestSize bytes from the
    // digester's result.
    if (!digester.finish() || digester.getDigestLength() != CertStore::kDigestSize) {
        return "Digest failure";
    }
    std::memcpy(digest, digester.getDigest(), CertStore::kDigestSize);
    return nullptr;
}

// Private keys leave memory wiped, not just freed.
void wipePrivateKeys(ConfigurationObjects::CertStore& document) {
    for (CertStoreCertificate& element : document.certificates) {
        // This overwrites the bytes but leaves the string's length, so a wiped element still looks
        // as if it had a key. Callers clear, replace or destroy the element afterwards.
        OPENSSL_cleanse(element.privateKeyPem.data(), element.privateKeyPem.size());
    }
}

bool carriesTag(const CertStoreCertificate& element, std::string_view tag) {
    // Whole pieces are compared, exactly and with case: a search for "tls" does not match an
    // element tagged "tls-old".
    for (const std::string& piece : Utils::split(element.tags, kTagDelimiters)) {
        if (piece == tag) {
            return true;
        }
    }
    return false;
}

std::size_t countOf(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    // The search resumes after the piece just found, so matches do not overlap. The piece must not
    // be empty: the search would then find the same place for ever.
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

// The document an edit makes: a copy of the store's, changed, written, and
// taken as the store's only once written, so that an edit the file does not
// take is never seen. Whichever document it holds when it goes (the edit
// refused, or the store's old one) has its private keys wiped.
class EditedDocument {
public:
    // This is a deep copy, private keys included, which is why the destructor wipes them.
    explicit EditedDocument(const ConfigurationObjects::CertStore& document) : document_(document) {}
    ~EditedDocument() { wipePrivateKeys(document_); }
    EditedDocument(const EditedDocument&) = delete;
    EditedDocument& operator=(const EditedDocument&) = delete;
    ConfigurationObjects::CertStore& operator*() { return document_; }
    ConfigurationObjects::CertStore* operator->() { return &document_; }

private:
    ConfigurationObjects::CertStore document_;
};

enum class ReadResult { kOk, kCannotOpen, kNotRegularFile, kInvalidSize, kTooLarge, kShortRead };

// The whole store file into `image`, when it is at most `maxSize` bytes;
// `status` is the file's once it is open.
ReadResult readStoreFile(const std::string& fileName, std::uint64_t maxSize, std::vector<std::uint8_t>& image,
                         struct stat& status) {
    // Opened so that a FIFO cannot block; anything but a regular file (a
    // FIFO, a device, a folder) is refused.
    const int fd = platform::openRegularFileForReading(fileName.c_str());
    if (fd < 0) {
        // errno has to be read at once, before another call can change it.
        return errno == EISDIR || errno == EINVAL ? ReadResult::kNotRegularFile : ReadResult::kCannotOpen;
    }
    ReadResult result = ReadResult::kOk;
    // The size and the identity come from the open descriptor and not from the name, so they
    // belong to the file whose bytes are read even if the name is pointed elsewhere meanwhile. A
    // file shorter than the header cannot be a store.
    if (::fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(CertStore::kHeaderSize)) {
        result = ReadResult::kInvalidSize;
    } else if (static_cast<std::uint64_t>(status.st_size) > maxSize) {
        result = ReadResult::kTooLarge;
    } else {
        image.resize(static_cast<std::size_t>(status.st_size));
        // The file may shrink between fstat and the read; fewer bytes than announced are an error,
        // not a shorter store.
        if (platform::readAt(fd, image.data(), image.size(), 0) != image.size()) {
            result = ReadResult::kShortRead;
        }
    }
    ::close(fd);
    return result;
}

std::string folderOf(const std::string& path) {
    // "/data/a.store" gives "/data", "/a.store" gives "/", and "a.store" gives ".", so the result
    // can be opened as a folder in each case.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path of the file `path` names, every symbolic link in it resolved, to
// name that file in lines; `path` itself when it cannot be resolved.
std::string pathWithoutLinks(const std::string& path) {
    // With a null second argument realpath allocates the result, and it has to be released with
    // free.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return path;
    }
    std::string resolved(real);
    std::free(real);
    return resolved;
}

std::string nameOf(const std::string& path) {
    // Without a slash the whole path is the name: "/data/a.store" and "a.store" both give
    // "a.store".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Failures that stop the file from being created at all, as opposed to
// failures while writing its bytes.
bool isOpenFailure(int error) {
    // The errors listed are a full disk, an exhausted quota, an input/output error and a file that
    // is too big. The answer just selects which of two lines writeDocument logs.
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EFBIG:
            return false;
        default:
            return true;
    }
}

}  // namespace

CertStore::CertStore() = default;

CertStore::~CertStore() {
    // The lock lets a call that still holds the mutex finish before the keys are wiped.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closeLocked();
}

bool CertStore::isLoaded() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return loaded_;
}

std::string CertStore::fileName() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return fileName_;
}

void CertStore::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closeLocked();
}

// The caller holds mutex_. The file name, the file identity and the password stay: loadFileWithin
// sets the name before parseWithin calls this, and clearing it here would lose the name the store
// is saved under.
void CertStore::closeLocked() {
    // The wipe comes before the clear, which would free the strings with the keys still in them.
    wipePrivateKeys(document_);
    document_.clear();
    loaded_ = false;
}

bool CertStore::create(const char* fileName, const char* password) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closeLocked();
    // A null password is treated as an empty one, here and when loading, so both derive the same
    // key.
    password_ = password != nullptr ? password : "";
    header_.fill(0);
    fileName_ = fileName != nullptr ? fileName : "";
    // A new store is written wherever its name leads; it keeps the file
    // written from then on.
    opened_ = FileIdentity();
    saveLimit_ = kMaxFileSize;
    // Set before save, because writeDocument refuses a store that is not loaded. If the write
    // fails the result is false, yet the empty store stays loaded and save can be called again.
    loaded_ = true;
    return save();
}

bool CertStore::loadFile(const char* fileName, const char* password) {
    return loadFileWithin(fileName, password, kMaxFileSize);
}

// The larger limit applies to reading. parseWithin then sets the save limit to the size read when
// that is above kMaxFileSize, so a store opened this way can be edited but not made larger.
bool CertStore::loadFileForAdministration(const char* fileName, const char* password) {
    return loadFileWithin(fileName, password, kMaxAdministeredFileSize);
}

bool CertStore::loadFileWithin(const char* fileName, const char* password, std::uint64_t maxFileSize) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The name is replaced before anything is read, so after a failed load fileName() gives the
    // file that was asked for.
    fileName_ = fileName != nullptr ? fileName : "";
    opened_ = FileIdentity();
    LOGI(kTag, "Loading '%s'", fileName_.c_str());
    std::vector<std::uint8_t> image;
    struct stat status {};
    switch (readStoreFile(fileName_, maxFileSize, image, status)) {
        case ReadResult::kOk:
            // A failed parse needs no close here: parseWithin closes the store at its start and
            // marks it loaded as its last act. The other failures never reach it and close the
            // store after the switch.
            if (!parseWithin(image.data(), image.size(), password, maxFileSize)) {
                return false;
            }
            // The identity kept is the file read (its descriptor's).
            opened_.known = true;
            opened_.device = static_cast<std::uint64_t>(status.st_dev);
            opened_.inode = static_cast<std::uint64_t>(status.st_ino);
            opened_.path = pathWithoutLinks(fileName_);
            return true;
        case ReadResult::kCannotOpen:
            break;
        case ReadResult::kNotRegularFile:
            LOGE(kTag, "'%s' is not a regular file", fileName_.c_str());
            break;
        case ReadResult::kTooLarge:
            LOGE(kTag, "'%s' is %llu bytes, above the limit of %llu bytes for a certificate store", fileName_.c_str(),
                 static_cast<unsigned long long>(status.st_size), static_cast<unsigned long long>(maxFileSize));
            break;
        case ReadResult::kInvalidSize:
            LOGE(kTag, "Invalid certstore file size");
            break;
        case ReadResult::kShortRead:
            LOGE(kTag, "Cannot read certstore");
            break;
    }
    closeLocked();
    return false;
}

// The file name and the identity are left as they were, so parsing an image does not tie the store
// to a file; without a name, writeDocument refuses to save.
bool CertStore::parse(const std::uint8_t* image, std::uint64_t length, const char* password) {
    return parseWithin(image, length, password, kMaxFileSize);
}

bool CertStore::parseWithin(const std::uint8_t* image, std::uint64_t length, const char* password,
                            std::uint64_t maxFileSize) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The old store is closed before the new image is looked at, so a refused image leaves no
    // store loaded rather than the previous one.
    closeLocked();
    password_ = password != nullptr ? password : "";
    if (image == nullptr || length < kHeaderSize) {
        LOGE(kTag, "Invalid certstore file size");
        return false;
    }
    if (length > maxFileSize) {
        LOGE(kTag, "A certificate store of %llu bytes is above the limit of %llu bytes",
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(maxFileSize));
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    std::memcpy(header_.data(), image, kHeaderSize);

    // The tests go from cheap to costly: magic and version first, then the digest over the whole
    // image, then key derivation and decryption.
    if (std::memcmp(image, kMagic, kMagicLength) != 0) {
        LOGE(kTag, "Not an Ondrix CertStore");
        return false;
    }
    if (image[kVersionOffset] != kVersion) {
        LOGE(kTag, "Unsupported certstore version");
        return false;
    }
    std::uint8_t digest[kDigestSize];
    if (const char* failure = digestImage(image, size, digest); failure != nullptr) {
        LOGE(kTag, "%s", failure);
        return false;
    }
    // The digest does not involve the password. It tells a damaged file from a wrong password,
    // which passes here and shows up later as a body that cannot be decrypted or parsed.
    if (std::memcmp(digest, image + kDigestOffset, kDigestSize) != 0) {
        LOGE(kTag, "CertStore has been corrupted");
        return false;
    }

    // The document is built in a local, so a body that fails halfway through its elements leaves
    // nothing of itself in the store.
    ConfigurationObjects::CertStore document;
    // Local objects are destroyed in reverse order, so this one wipes the keys while the document
    // still exists, on each return below. It has to stay declared after the document.
    struct KeyWiper {
        ConfigurationObjects::CertStore& document;
        ~KeyWiper() { wipePrivateKeys(document); }
    } wiper{document};
    // A header without a body opens as an empty document, and no key is derived for it.
    if (size > kHeaderSize) {
        Wiped<DerivedKey> key;
        if (!deriveStoreKey(password_, image + kSaltOffset, *key)) {
            return false;
        }
        std::unique_ptr<Crypto::Transformer> decryptor =
            newDecryptor(Crypto::Transformer::kAes256Cbc, key->data(), 256);
        if (decryptor == nullptr || decryptor->direction() != Crypto::Transformer::kDecrypt) {
            LOGE(kTag, "newDecryptor failed");
            return false;
        }
        const std::size_t bodyLength = size - kHeaderSize;
        // The decryptor may need more room than the text finally takes, hence the extra bytes; the
        // string is cut to the returned length below.
        Wiped<std::string> text(bodyLength + Crypto::Transformer::kDecryptOverhead);
        const std::uint64_t textLength =
            decryptor->process(image + kHeaderSize, bodyLength, 0, reinterpret_cast<std::uint8_t*>(text->data()));
        // A length of 0 stands for failure, which is also why an empty body is handled by the size
        // test above and not here.
        if (textLength == 0) {
            LOGE(kTag, "Cannot decrypt certstore");
            return false;
        }
        text->resize(static_cast<std::size_t>(textLength));
        // The decrypted length delimits the text: a NUL inside would cut it.
        if (text->find('\0') != std::string::npos || !document.deserialize(text->c_str())) {
            LOGE(kTag, "CertStore is corrupted");
            return false;
        }
        // One bad element refuses the whole store, so code that runs later can rely on each loaded
        // element having an id and a certificate text that loads.
        for (const CertStoreCertificate& element : document.certificates) {
            if (element.id.empty()) {
                LOGE(kTag, "Certificate has no ID");
                return false;
            }
            if (element.certificatePem.empty()) {
                LOGE(kTag, "Certificate has no content");
                return false;
            }
            X509* certificate = nullptr;
            std::string error;
            // The certificate is decoded just to prove that it can be; the object is freed at
            // once, and the store keeps the text.
            if (!loadCertificateAndKey(element.certificatePem, std::string(), &certificate, nullptr, nullptr, error)) {
                LOGE(kTag, "Certificate and/or keys could not be loaded [%s] for '%s'",
                     Utils::escapedForLog(error, 1024).c_str(), Utils::escapedForLog(element.id).c_str());
                return false;
            }
            freeCertificate(certificate);
            if (ConfigurationObjects::holdsPemPrivateKey(element.certificatePem)) {
                // Written before certificate texts were kept apart from keys:
                // the file keeps the key, no reader of the store sees it.
                LOGW(kTag,
                     "The certificate text of '%s' holds a private key, which is never shown; add the element "
                     "again to keep the key as its private key",
                     Utils::escapedForLog(element.id).c_str());
            }
            LOGI(kTag, "loaded '%s'", Utils::escapedForLog(element.id).c_str());
        }
    }
    // From here on nothing can fail, so the document, the loaded flag and the save limit change
    // together.
    document_ = std::move(document);
    loaded_ = true;
    saveLimit_ = kMaxFileSize;
    if (length > kMaxFileSize) {
        // Written by a build without the limit: it may be read and shrunk,
        // never grown.
        saveLimit_ = length;
        LOGW(kTag,
             "The certificate store is %llu bytes, above the limit of %llu bytes: opened for administration only, "
             "an edit may not make it larger",
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(kMaxFileSize));
    }
    return true;
}

bool CertStore::serializeDocument(const ConfigurationObjects::CertStore& document, std::string& out) {
    try {
        nlohmann::json value;
        to_json(value, document);
        // dump throws when a string is not valid UTF-8, which an id or a tag given by the host may
        // contain; the catch turns that into a failed save.
        out = value.dump();
        return true;
    } catch (const std::exception& error) {
        // Only the reason: the document holds private keys.
        LOGE(kTag, "Cannot serialize certstore: %s", error.what());
        return false;
    }
}

bool CertStore::save() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return writeDocument(document_);
}

bool CertStore::commitEdit(ConfigurationObjects::CertStore& edited) {
    if (!writeDocument(edited)) {
        return false;
    }
    // A swap, not a copy: the old document ends up in the caller's EditedDocument, whose
    // destructor wipes its keys. On failure above, document_ has not been touched and the refused
    // edit is wiped instead.
    std::swap(document_, edited);
    return true;
}

// The caller holds mutex_. The whole image is built in memory before the target is opened, so a
// failure in serialising, key derivation or encryption leaves the file on disk as it was. The
// document is changed in one way: it gets an id if it had none.
bool CertStore::writeDocument(ConfigurationObjects::CertStore& document) {
    if (!loaded_ || fileName_.empty()) {
        return false;
    }
    LOGI(kTag, "Saving '%s'", fileName_.c_str());

    // The header starts as zeros, and the flags byte is not set afterwards, so a saved store has
    // flags 0 whatever the file read before had.
    Header header = {};
    std::memcpy(header.data(), kMagic, kMagicLength);
    header[kVersionOffset] = kVersion;
    if (randomBytes(header.data() + kSaltOffset, kSaltSize) != 1) {
        LOGE(kTag, "Cannot generate salt");
        return false;
    }
    if (document.id.empty()) {
        // The id is set before the text is made, so that it is part of the file and later saves
        // keep it.
        document.id = Utils::newUuidString();
    }
    Wiped<std::string> text;
    if (!serializeDocument(document, *text)) {
        return false;
    }
    // The image is at least the header and the text: most stores too large
    // are refused before their text is encrypted.
    if (refuseOversized(kHeaderSize + text->size())) {
        return false;
    }
    Wiped<DerivedKey> key;
    // The salt drawn above is used both here and in the header; a reader takes it from the header
    // to derive the same key.
    if (!deriveStoreKey(password_, header.data() + kSaltOffset, *key)) {
        return false;
    }
    std::unique_ptr<Crypto::Transformer> encryptor = newEncryptor(Crypto::Transformer::kAes256Cbc, key->data(), 256);
    if (encryptor == nullptr || encryptor->direction() != Crypto::Transformer::kEncrypt) {
        LOGE(kTag, "newEncryptor failed");
        return false;
    }
    std::vector<std::uint8_t> image(kHeaderSize + text->size() + Crypto::Transformer::kEncryptOverhead);
    const std::uint64_t bodyLength = encryptor->process(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                        text->size(), 0, image.data() + kHeaderSize);
    if (bodyLength == 0) {
        LOGE(kTag, "Cannot encrypt certstore");
        return false;
    }
    // The buffer was sized for the longest possible body; the surplus is cut off, since a reader
    // takes all bytes after the header as the body.
    image.resize(kHeaderSize + static_cast<std::size_t>(bodyLength));
    // The encrypted body can be longer than the text, so a store that just passed the first test
    // can still exceed the limit here.
    if (refuseOversized(image.size())) {
        return false;
    }
    // The header goes in before the digest is computed, because the digest covers the magic,
    // version, flags and salt.
    std::memcpy(image.data(), header.data(), kHeaderSize);
    std::uint8_t digest[kDigestSize];
    if (const char* failure = digestImage(image.data(), image.size(), digest); failure != nullptr) {
        LOGE(kTag, "%s", failure);
        return false;
    }
    std::memcpy(image.data() + kDigestOffset, digest, kDigestSize);

    std::string target;
    unsigned mode = kNewFileMode;
    const int folderFd = openSaveFolder(target, mode);
    if (folderFd < 0) {
        return false;
    }
    platform::AtomicFileWriter writer;
    struct stat written {};
    // The identity is taken from the open stream before commit. A rename keeps a file's device and
    // inode, so these values still hold for the file once it is in place, and no second look by
    // name is needed.
    const bool ok = writer.open(target, mode, folderFd) &&
                    std::fwrite(image.data(), 1, image.size(), writer.stream()) == image.size() &&
                    ::fstat(::fileno(writer.stream()), &written) == 0 && writer.commit();
    // Saved now because abandon and close may change errno, and the choice of the log line depends
    // on it.
    const int error = errno;
    writer.abandon();
    ::close(folderFd);
    if (!ok) {
        if (isOpenFailure(error)) {
            LOGE(kTag, "Cannot open '%s' for writing", fileName_.c_str());
        } else {
            LOGE(kTag, "Cannot write to '%s'", fileName_.c_str());
        }
        return false;
    }
    // The rename put a new file in the old one's place: that file is the
    // store's from now on.
    opened_.known = true;
    opened_.device = static_cast<std::uint64_t>(written.st_dev);
    opened_.inode = static_cast<std::uint64_t>(written.st_ino);
    opened_.path = pathWithoutLinks(target);
    // The limit follows the file down but does not go below kMaxFileSize. With a maximum of 10 MB,
    // a store opened at 14 MB and saved at 12 MB may then take 12 MB at most; saved at 8 MB, it
    // may grow to 10 MB again.
    saveLimit_ = image.size() > kMaxFileSize ? image.size() : kMaxFileSize;
    // header_ changes after the commit, so getDescriptor reports the version and flags of the file
    // on disk and not those of a failed write.
    std::memcpy(header_.data(), image.data(), kHeaderSize);
    return true;
}

// Returns a folder descriptor that the caller must close, or -1 after logging why. On success
// `target` is the path with its file links followed and `mode` holds the permission bits for the
// new file.
int CertStore::openSaveFolder(std::string& target, unsigned& mode) {
    // A store reached through a symbolic link is written where the link
    // points, so the link stays and the file it names gets the contents.
    if (!platform::resolveFileLinks(fileName_, target)) {
        LOGE(kTag, "Cannot follow the symbolic link '%s': %s", fileName_.c_str(), std::strerror(errno));
        return -1;
    }
    // The descriptor pins the folder: the check below and the later write use the same one even if
    // the path to it is changed in between.
    const int folderFd = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        LOGE(kTag, "Cannot open '%s' for writing", fileName_.c_str());
        return -1;
    }
    // Looked at in the folder the rename goes to, so the file checked is
    // the file replaced unless it changes in the moment between.
    struct stat current {};
    // The links have been followed already, so a link found under this name now is looked at as
    // itself and not followed to another file.
    const bool exists = ::fstatat(folderFd, nameOf(target).c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0;
    // A store made by create has no known identity yet, and its first save may replace whatever
    // file has the name. Device and inode are compared together because an inode number is unique
    // just within its device.
    if (opened_.known &&
        (!exists || static_cast<std::uint64_t>(current.st_dev) != opened_.device ||
         static_cast<std::uint64_t>(current.st_ino) != opened_.inode)) {
        // A link re-pointed (a deployment's "current"), or the file replaced
        // or removed by someone else: writing would overwrite a file this
        // store never read.
        LOGE(kTag,
             "'%s' no longer names the file the store was opened from ('%s' was replaced, removed or is no longer "
             "where the name leads): the store is not saved; open it again",
             fileName_.c_str(), opened_.path.c_str());
        ::close(folderFd);
        return -1;
    }
    // A rewritten file keeps its permission bits; a new one gets 0600.
    mode = exists && S_ISREG(current.st_mode) ? static_cast<unsigned>(current.st_mode & 0777) : kNewFileMode;
    return folderFd;
}

// True means refused, after a log line; false means the size is allowed.
bool CertStore::refuseOversized(std::size_t imageSize) const {
    // A size equal to the limit passes, so a store opened above kMaxFileSize can be saved again at
    // exactly the size it had.
    if (imageSize <= saveLimit_) {
        return false;
    }
    // "Or more", because the first call from writeDocument passes a lower bound, the header plus
    // the text before encryption.
    LOGE(kTag, "The certificate store would be %zu bytes or more, above the limit of %llu bytes: '%s' is not written",
         imageSize, static_cast<unsigned long long>(saveLimit_), fileName_.c_str());
    return true;
}

// The pointer leads into the document's vector and is good until elements are added or removed. If
// a loaded document has one id twice, the first element is the one found, edited or deleted.
CertStoreCertificate* CertStore::findElement(ConfigurationObjects::CertStore& document, const std::string& id) {
    for (CertStoreCertificate& element : document.certificates) {
        if (element.id == id) {
            return &element;
        }
    }
    return nullptr;
}

// Adds an element or replaces all of an existing one. The input is checked in full before the
// document is copied, so a refused certificate or key costs no copy and no write. The certificate
// text, the key and the tags are replaced together: a null key or null tags remove what was
// stored.
bool CertStore::setCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                  const char* tags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!loaded_) {
        LOGD(kTag, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || id[0] == '\0') {
        LOGE(kTag, "No or invalid ID");
        return false;
    }
    // A key pasted beside the certificate stays out of the element's
    // certificate text, which every reader of the store may see.
    Wiped<std::string> given;
    *given = certificatePem != nullptr ? certificatePem : "";
    const std::string certificateText = ConfigurationObjects::pemCertificatesOnly(*given);
    // What is kept is certificate blocks only: each begins with one boundary.
    if (const std::size_t count = countOf(certificateText, "-----BEGIN "); count > kMaxElementCertificates) {
        LOGE(kTag, "The certificate text for '%s' holds %zu certificates, above the limit of %zu for one element",
             Utils::escapedForLog(id).c_str(), count, kMaxElementCertificates);
        return false;
    }
    X509* certificate = nullptr;
    std::string error;
    // The decoding is a test of the filtered text, the very text that gets stored and that
    // parseWithin will test again on the next load.
    if (!loadCertificateAndKey(certificateText, std::string(), &certificate, nullptr, nullptr, error)) {
        LOGE(kTag, "Certificate and/or keys could not be loaded [%s]", Utils::escapedForLog(error, 1024).c_str());
        return false;
    }
    freeCertificate(certificate);
    const bool keyGiven = privateKeyPem != nullptr && privateKeyPem[0] != '\0';
    // A key is stored only within the bounds every reader checks it against
    // before OpenSSL decodes it: one past them could never be used, and the
    // host hears why now rather than at each use.
    if (keyGiven) {
        Wiped<std::string> keyText;
        *keyText = privateKeyPem;
        // This works on a wiped copy. The bounds are checked on what the call leaves in the copy,
        // while the element below stores the argument as it was given.
        resolvePrivateKeyReference(*keyText);
        if (std::string bound; !Crypto::checkPemPrivateKeys(*keyText, bound)) {
            LOGE(kTag, "Certificate and/or keys could not be loaded [the private key is %s]", bound.c_str());
            return false;
        }
    }
    // This looks at the text as given, since the filtered one has lost the key. It only selects a
    // warning: a key left out of the certificate text does not stop the edit.
    if (ConfigurationObjects::holdsPemPrivateKey(*given)) {
        if (keyGiven) {
            LOGW(kTag,
                 "The certificate text for '%s' also holds a private key: it was left out, the element keeps the "
                 "private key given with it",
                 Utils::escapedForLog(id).c_str());
        } else {
            LOGW(kTag,
                 "The certificate text for '%s' also holds a private key: it was left out, since a certificate "
                 "text keeps certificates only. To store the key, give it as the element's private key: the private "
                 "key argument of ondrixSetCertStoreCertificatePem, or ocstool <store> add %s "
                 "<certificate_pem_file> <private_key_pem_file> (the same file may serve as both)",
                 Utils::escapedForLog(id).c_str(), Utils::escapedForLog(id).c_str());
        }
    } else if (certificateText != *given) {
        LOGI(kTag, "Blocks other than certificates were left out of the certificate text for '%s'",
             Utils::escapedForLog(id).c_str());
    }

    // The edit is made on a copy, so a reader never sees an element that the file does not have.
    EditedDocument edited(document_);
    CertStoreCertificate* element = findElement(*edited, id);
    if (element == nullptr) {
        // The pointer to the new element stays good because nothing else is added to the vector
        // before the commit.
        element = &edited->certificates.emplace_back();
        element->id = id;
    }
    element->certificatePem = certificateText;
    // The old key is wiped before the assignment, which may free the string's storage with the old
    // bytes still in it. For a new element there is nothing to wipe.
    OPENSSL_cleanse(element->privateKeyPem.data(), element->privateKeyPem.size());
    element->privateKeyPem = privateKeyPem != nullptr ? privateKeyPem : "";
    element->tags = tags != nullptr ? tags : "";
    if (!commitEdit(*edited)) {
        LOGW(kTag, "General failure while trying to put certificate '%s'", Utils::escapedForLog(id).c_str());
        return false;
    }
    LOGI(kTag, "Added/updated certificate '%s'", Utils::escapedForLog(id).c_str());
    return true;
}

// Converts a PKCS #12 container to PEM texts and hands them to setCertificatePem, which tests the
// id and the loaded state, takes the lock and writes the file. No lock is held here, so the
// decoding does not hold up other callers.
bool CertStore::setCertificateP12(const char* id, const std::uint8_t* data, std::uint64_t size, const char* p12Password,
                                  const char* tags) {
    std::string error;
    // Refused before the copy: the call takes any size.
    if (!Crypto::checkPkcs12Size(size, error)) {
        LOGE(kTag, "Certificate and/or keys could not be loaded [%s]", Utils::escapedForLog(error, 1024).c_str());
        return false;
    }
    ByteArray bytes;
    bytes.append(data, size);
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    const bool loaded = loadPkcs12(bytes, p12Password, &certificate, &privateKey, error);
    // The copied container is wiped before the result is looked at, so that both the failed and
    // the successful path are covered.
    if (bytes.data != nullptr) {
        OPENSSL_cleanse(bytes.data, bytes.length);
    }
    if (!loaded) {
        LOGE(kTag, "Certificate and/or keys could not be loaded [%s]", Utils::escapedForLog(error, 1024).c_str());
        return false;
    }
    const std::string certificateText = certificateToPem(certificate);
    Wiped<std::string> keyText;
    *keyText = privateKeyToPem(privateKey);
    // The decoded objects are freed once their texts exist, so the outcome of the store call below
    // has no bearing on them.
    freeCertificate(certificate);
    freeKey(privateKey);
    return setCertificatePem(id, certificateText.c_str(), keyText->c_str(), tags);
}

bool CertStore::setCertificateTags(const char* id, const char* tags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!loaded_) {
        LOGD(kTag, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || id[0] == '\0') {
        LOGE(kTag, "No or invalid ID");
        return false;
    }
    EditedDocument edited(document_);
    CertStoreCertificate* element = findElement(*edited, id);
    if (element == nullptr) {
        LOGW(kTag, "Element '%s' not found", Utils::escapedForLog(id).c_str());
        return false;
    }
    // The new text replaces the old tags and is not added to them; null removes them all.
    element->tags = tags != nullptr ? tags : "";
    if (!commitEdit(*edited)) {
        LOGW(kTag, "General failure while trying to save tags for '%s'", Utils::escapedForLog(id).c_str());
        return false;
    }
    LOGI(kTag, "Updated tags for '%s'", Utils::escapedForLog(id).c_str());
    return true;
}

bool CertStore::deleteCertificate(const char* id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!loaded_) {
        LOGD(kTag, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || id[0] == '\0') {
        LOGE(kTag, "No or invalid ID");
        return false;
    }
    EditedDocument edited(document_);
    std::vector<CertStoreCertificate>& elements = edited->certificates;
    CertStoreCertificate* element = findElement(*edited, id);
    if (element == nullptr) {
        LOGW(kTag, "Certificate '%s' not found", Utils::escapedForLog(id).c_str());
        return false;
    }
    // The key is wiped while its element still exists. The erase moves later elements over it,
    // after which the EditedDocument's destructor can no longer reach these bytes.
    OPENSSL_cleanse(element->privateKeyPem.data(), element->privateKeyPem.size());
    // The elements lie one after another in the vector, so the pointer difference is the index:
    // with the third element found, it is 2.
    elements.erase(elements.begin() + (element - elements.data()));
    if (!commitEdit(*edited)) {
        LOGW(kTag, "General failure while trying to delete certificate '%s'", Utils::escapedForLog(id).c_str());
        return false;
    }
    LOGI(kTag, "Deleted certificate '%s'", Utils::escapedForLog(id).c_str());
    return true;
}

// Finds an element by id and copies one of its two texts to `out`. A private key copied this way
// belongs to the caller, and this class does not wipe it.
bool CertStore::getElementText(const char* id, bool privateKey, std::string& out) {
    const std::string key = id != nullptr ? id : "";
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!loaded_) {
            LOGD(kTag, "No or invalid certstore");
        } else if (const CertStoreCertificate* element = findElement(document_, key); element != nullptr) {
            // The certificate text is filtered on reading as well, because a file may still hold
            // an older element with a key in that text. An element without a private key counts as
            // found and gives an empty text.
            out = privateKey ? element->privateKeyPem
                             : ConfigurationObjects::pemCertificatesOnly(element->certificatePem);
            found = true;
        }
    }
    if (!found) {
        // `out` is emptied so that a caller who ignores the result does not take a text from an
        // earlier call for this element's.
        out.clear();
        if (privateKey) {
            LOGE(kTag, "Cannot find private key for '%s'", Utils::escapedForLog(key).c_str());
        } else {
            LOGE(kTag, "Cannot find certificate for '%s'", Utils::escapedForLog(key).c_str());
        }
    }
    return found;
}

bool CertStore::getCertificatePem(const char* id, std::string& out) {
    return getElementText(id, false, out);
}

// True says that the element exists, not that it has a key: test `out` for an empty text, or use
// hasPrivateKey from getDescriptor.
bool CertStore::getPrivateKeyPem(const char* id, std::string& out) {
    return getElementText(id, true, out);
}

bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor& out, bool withCertificates) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Cleared before the loaded test, so a failed call leaves an empty descriptor.
    out.clear();
    if (!loaded_) {
        LOGD(kTag, "No or invalid certstore");
        return false;
    }
    out.id = document_.id;
    out.fileName = fileName_;
    out.version = header_[kVersionOffset];
    out.flags = header_[kFlagsOffset];
    out.kvp = document_.kvp;
    out.certificates.reserve(document_.certificates.size());
    for (const CertStoreCertificate& element : document_.certificates) {
        ConfigurationObjects::CertStoreCertificateElement& entry = out.certificates.emplace_back();
        entry.id = element.id;
        // The descriptor tells that a key exists but does not carry it. A key held inside the
        // certificate text does not count here.
        entry.hasPrivateKey = !element.privateKeyPem.empty();
        entry.tags = element.tags;
        if (withCertificates) {
            entry.certificatePem = ConfigurationObjects::pemCertificatesOnly(element.certificatePem);
        }
    }
    return true;
}

bool CertStore::findElementIdByTag(const char* tag, std::string& outId) {
    const std::string wanted = tag != nullptr ? tag : "";
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!loaded_) {
            LOGD(kTag, "No or invalid certstore");
        } else {
            for (const CertStoreCertificate& element : document_.certificates) {
                // The search ends at the first match in document order; when several elements
                // carry the tag, the earliest one is given.
                if (carriesTag(element, wanted)) {
                    outId = element.id;
                    return true;
                }
            }
        }
    }
    // Reached both when no store is loaded and when no element matches; the id is emptied in
    // either case.
    outId.clear();
    LOGD(kTag, "Cannot find element with tag '%s'", Utils::escapedForLog(wanted).c_str());
    return false;
}

std::vector<std::string> CertStore::findElementIdsByTag(const char* tag) {
    const std::string wanted = tag != nullptr ? tag : "";
    std::vector<std::string> ids;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!loaded_) {
        LOGD(kTag, "No or invalid certstore");
        return ids;
    }
    for (const CertStoreCertificate& element : document_.certificates) {
        // Matching ids are listed in document order, the order that findElementIdByTag takes its
        // first match from.
        if (carriesTag(element, wanted)) {
            ids.push_back(element.id);
        }
    }
    return ids;
}

// An element qualifies by carrying at least one of the tags, not all of them, and no tags give an
// empty set. The set sorts the ids and holds each once, so document order is lost.
std::set<std::string> CertStore::findElementIdsByTags(const std::vector<std::string>& tags) {
    std::set<std::string> ids;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!loaded_) {
        LOGD(kTag, "No or invalid certstore");
        return ids;
    }
    for (const CertStoreCertificate& element : document_.certificates) {
        for (const std::string& tag : tags) {
            if (carriesTag(element, tag)) {
                ids.insert(element.id);
                // One matching tag is enough, so the remaining tags need not be tried for this
                // element.
                break;
            }
        }
    }
    return ids;
}
