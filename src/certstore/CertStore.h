// The certificate store: named elements, each a certificate (PEM) with an
// optional private key (PEM) and a tag list, kept in one encrypted,
// digest-protected file.
//
// File layout (offsets in bytes):
//    0  32  magic: "Ondrix CertStore" and 16 zero bytes
//   32   1  version: 1
//   33   1  flags: 0 when written, reported by the descriptor
//   34  16  zero
//   50  16  salt: random, drawn anew at every save
//   66  32  SHA-256 of bytes 0-65 followed by the whole body
//   98   -  body: the document's compact, key-sorted JSON text sealed by an
//           AES-256-CBC Crypto::Transformer (16-byte IV, then ciphertext);
//           absent in a 98-byte file, which stands for an empty document.
// The body's key is deriveKeyFromHexPassword(component + password + salt),
// where component is the upper-case hex of the 64-byte store key component
// (ONDRIX_CERTSTORE_KEY_COMPONENT, 128 hex digits, read at every key
// derivation; unset or empty: the built-in value), password the store's
// password text (an even number of hex digits, possibly none) and salt the
// upper-case hex of header bytes 50-65. Every save therefore uses a new key.
//
// Saves replace the file crash-safely (temporary file, flush, rename): a
// reader or a crash sees the old store or the new one. New files get mode
// 0600; a rewritten file keeps its permission bits. A file name that is a
// symbolic link is followed: the temporary file and the rename are made
// beside the file the link names, and the link stays. A store is saved only
// to the file it was opened from (or last created or saved as): the store
// keeps that file's identity (device and inode), and when its name comes to
// name another file (a link re-pointed, the file replaced or removed) a save
// is refused with an error line and nothing changes, on disk or in memory.
//
// Threads: every operation takes the store's recursive mutex, so any thread
// may call any operation. Certificate checks resolve "@certstore://"
// references and so may take the process store's mutex while holding this
// one. Failures are reported by the result and logged under "CertStore";
// private keys never reach a log line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/CertStoreRecords.h"

class CertStore {
public:
    static constexpr std::size_t kHeaderSize = 98;
    static constexpr std::size_t kMagicFieldSize = 32;
    static constexpr std::size_t kVersionOffset = 32;
    static constexpr std::size_t kFlagsOffset = 33;
    static constexpr std::size_t kSaltOffset = 50;
    static constexpr std::size_t kSaltSize = 16;
    static constexpr std::size_t kDigestOffset = 66;
    static constexpr std::size_t kDigestSize = 32;
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::size_t kKeyComponentSize = 64;
    // The 16 characters of the magic; the rest of its field is zero.
    static constexpr char kMagic[] = "Ondrix CertStore";
    static constexpr const char* kKeyComponentVariable = "ONDRIX_CERTSTORE_KEY_COMPONENT";
    // A store file (or image) larger than this is refused when it is opened,
    // and an edit that would make the file larger is refused before anything
    // changes. Thousands of elements fit: each is a few KB (a certificate, a
    // chain, a key), a bundle of every public root some hundreds of KB.
    static constexpr std::uint64_t kMaxFileSize = std::uint64_t{16} << 20;
    // The most an administration tool opens (loadFileForAdministration): a
    // store written above kMaxFileSize by a build without that limit, so
    // that its elements can be listed, exported and removed.
    static constexpr std::uint64_t kMaxAdministeredFileSize = std::uint64_t{256} << 20;
    // The most certificates one element's certificate text may hold: a chain
    // is a handful, a bundle of trusted roots (an element tagged as a CA
    // list) a few hundred.
    static constexpr std::size_t kMaxElementCertificates = 512;

    using Header = std::array<std::uint8_t, kHeaderSize>;

    // Empty, not loaded, no file name or password.
    CertStore();
    // Closes the store.
    virtual ~CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    // Starts an empty store at `fileName` with `password` (null: none) and
    // saves it. When the save fails the store stays loaded and empty in
    // memory and the result is false.
    bool create(const char* fileName, const char* password);

    // Reads and parses a store file. The file name is replaced even when the
    // open fails; any failure leaves the store closed. A file that cannot be
    // opened fails without a log line.
    bool loadFile(const char* fileName, const char* password);

    // loadFile for an administration tool: a file of up to
    // kMaxAdministeredFileSize opens, one above kMaxFileSize with a warning
    // line. While the store is above kMaxFileSize an edit may not make the
    // file larger than it was (removing elements shrinks it); once it is
    // below, kMaxFileSize holds again.
    bool loadFileForAdministration(const char* fileName, const char* password);

    // Loads the store from a file image in memory; the file name is kept.
    // Failure leaves the store closed.
    bool parse(const std::uint8_t* image, std::uint64_t length, const char* password);

    // Writes the whole store to its file. False without a log line when the
    // store is not loaded or has no file name; otherwise failures are logged
    // and leave the file as it was. A store whose file would be larger than
    // kMaxFileSize is not written, nor one whose file name no longer names
    // the file it was opened from.
    bool save();

    // Forgets the document; file name, password and header stay.
    void close();

    // Adds element `id` or replaces its certificate, key and tags in place,
    // then saves. The certificate text keeps certificates only: a text that
    // also holds a private key (or other PEM blocks) is stored as its
    // certificate blocks, with a warning; what is kept must load (references
    // resolved). A key text holding a private key past the bounds of
    // crypto/PrivateKeyShape.h (under any PEM name OpenSSL reads a key from;
    // a reference is resolved) is refused with the reason; the key is not
    // otherwise examined (an encrypted key is kept as it is). Null or empty
    // key or tags leave none. A text of more than kMaxElementCertificates certificates is
    // refused. The change is made in memory only once the file holds it: an
    // edit whose save fails or is refused (the file would be larger than
    // kMaxFileSize, the name leads to another file) changes nothing, so no
    // read shows what the file does not hold.
    bool setCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags);

    // setCertificatePem with the certificate and unencrypted private key of a
    // DER PKCS#12 bundle opened with `p12Password` (null: none).
    bool setCertificateP12(const char* id, const std::uint8_t* data, std::uint64_t size, const char* p12Password,
                           const char* tags);

    // Replaces the tags of element `id` (null or empty: none), then saves;
    // a failed save changes nothing, as in setCertificatePem.
    bool setCertificateTags(const char* id, const char* tags);

    // Removes element `id` (the others keep their order), then saves; a
    // failed save changes nothing, as in setCertificatePem.
    bool deleteCertificate(const char* id);

    // Copy element `id`'s certificate or private key text into `out`. The
    // certificate text is given as its certificates only, also when a store
    // written earlier keeps a key inside it (the file keeps that text as it
    // is). The key getter succeeds with an empty text for an element without
    // a key. On failure `out` is emptied.
    bool getCertificatePem(const char* id, std::string& out);
    bool getPrivateKeyPem(const char* id, std::string& out);

    // Clears `out` and fills it from the store; element certificates only
    // with `withCertificates`, as getCertificatePem gives them. Private keys
    // are never included. False (and `out` cleared) when the store is not
    // loaded.
    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor& out, bool withCertificates);

    // An element carries a tag when its tags text, split at space, ',', ';'
    // and tab, has a piece exactly equal to it.
    // The first such element in list order; `outId` emptied when none.
    bool findElementIdByTag(const char* tag, std::string& outId);
    // All such elements, in list order.
    std::vector<std::string> findElementIdsByTag(const char* tag);
    // The ids of all elements carrying any of `tags`, sorted, no duplicates.
    std::set<std::string> findElementIdsByTags(const std::vector<std::string>& tags);

    bool isLoaded() const;
    std::string fileName() const;

private:
    // The file a store was opened from, created at or last saved to.
    struct FileIdentity {
        bool known = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::string path;  // its path without links then, for lines
    };

    bool loadFileWithin(const char* fileName, const char* password, std::uint64_t maxFileSize);
    bool parseWithin(const std::uint8_t* image, std::uint64_t length, const char* password,
                     std::uint64_t maxFileSize);
    // The file the store's name resolves to, into `target`, and its folder
    // opened (the caller closes it); -1 with an error line when the name
    // cannot be followed or no longer names the file the store keeps.
    // Under the mutex.
    int openSaveFolder(std::string& target, unsigned& mode);
    // Writes `document` as the store's file (giving it an id when it has
    // none); false, with a line, when it is not written. Under the mutex.
    bool writeDocument(ConfigurationObjects::CertStore& document);
    // Writes `edited` and, once it is written, makes it the store's document
    // (`edited` then holds the old one); false, the store unchanged, when it
    // is not written. Under the mutex.
    bool commitEdit(ConfigurationObjects::CertStore& edited);
    // True, with an error line, when an image of `imageSize` bytes is above
    // saveLimit_. Under the mutex.
    bool refuseOversized(std::size_t imageSize) const;
    // The element of `document` with `id`, or null.
    static ConfigurationObjects::CertStoreCertificate* findElement(ConfigurationObjects::CertStore& document,
                                                                   const std::string& id);
    bool getElementText(const char* id, bool privateKey, std::string& out);
    void closeLocked();
    // `document`'s compact JSON text into `out`; false when a text of it is
    // not UTF-8.
    static bool serializeDocument(const ConfigurationObjects::CertStore& document, std::string& out);

    ConfigurationObjects::CertStore document_;
    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_.
    std::string fileName_;
    std::string password_;
    bool loaded_ = false;
    Header header_ = {};
    FileIdentity opened_;
    // The largest file a save writes: kMaxFileSize, or the size of a larger
    // store opened for administration (which may then only shrink).
    std::uint64_t saveLimit_ = kMaxFileSize;
};
