/*
 * Turns location strings into certificates in an OpenSSL store. The exported C functions convert
 * their arrays and pass on to the platform functions, which resolve a location to the system
 * bundle, one PEM file or one folder; the three kinds all end in the same PEM reader. The store is
 * changed in place and the counts are added up on the way back, so a location that yields nothing
 * contributes 0 and does not stop the ones after it.
 */
#include "platform/TrustedRoots.h"

#include <ondrix/ondrix.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

#include "platform/Files.h"

namespace platform {

namespace {

// Decodes one PEM block when it holds a certificate; null otherwise.
X509* certificateOfBlock(const char* name, const unsigned char* data, long length) {
    // The decoder advances the pointer it is given; the copy leaves `data` at the start of the
    // block.
    const unsigned char* p = data;
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
        return d2i_X509(nullptr, &p, length);
    }
    // A "trusted" block carries OpenSSL's trust settings behind the certificate, which the plain
    // decoder does not read.
    if (std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) {
        return d2i_X509_AUX(nullptr, &p, length);
    }
    return nullptr;
}

// Adds every certificate of one PEM file to the store and returns how many
// were parsed. Damaged blocks and blocks of other kinds are skipped; the rest
// of the file is still read.
int addPemFile(X509_STORE* store, const std::string& path) {
    // Checked before opening: a read from a pipe or a device could block.
    if (pathKind(path.c_str()) != EntryKind::kRegularFile) {
        return 0;
    }
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        return 0;
    }
    int count = 0;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
            // Each attempt consumes at least one line, so the loop ends at
            // the end of the file ("no start line").
            const unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE || BIO_eof(bio)) {
                break;
            }
            continue;
        }
        // On success PEM_read_bio hands over three allocations, which are freed below whether or
        // not the block was a certificate.
        if (X509* cert = certificateOfBlock(name, data, length)) {
            // The store takes a reference of its own, so this one is released at once. The count
            // tells how many parsed, not how many were new.
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
            ++count;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(bio);
    // Undecodable blocks leave entries in the thread's error queue; a later OpenSSL call would
    // otherwise seem to have failed.
    ERR_clear_error();
    return count;
}

// OpenSSL's hashed-folder names: eight hexadecimal digits, '.', a number.
bool isHashedName(const std::string& name) {
    // Ten characters are the shortest match: "1a2b3c4d.0" passes, "1a2b3c4d." does not.
    if (name.size() < 10 || name[8] != '.') {
        return false;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    for (std::size_t i = 9; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Does not descend into subfolders, since addPemFile refuses whatever is not a regular file.
int addFolder(X509_STORE* store, const std::string& folder, bool hashedOnly) {
    std::vector<DirectoryEntry> entries;
    listDirectory(folder.c_str(), entries);
    int count = 0;
    for (const DirectoryEntry& entry : entries) {
        if (entry.name == "." || entry.name == ".." || (hashedOnly && !isHashedName(entry.name))) {
            continue;
        }
        // The system folder holds symbolic links to the bundle's certificates;
        // addPemFile follows them and reads only regular files.
        count += addPemFile(store, folder + "/" + entry.name);
    }
    return count;
}

// The folder is read when the bundle gave no certificate, so the two sources are not counted
// together.
int addSystemRoots(X509_STORE* store) {
    const int count = addPemFile(store, X509_get_default_cert_file());
    if (count > 0) {
        return count;
    }
    return addFolder(store, X509_get_default_cert_dir(), true);
}

int addLocation(X509_STORE* store, const std::string& location) {
    if (location == kSystemRootLocation) {
        return addSystemRoots(store);
    }
    if (location.empty() || location[0] != '/') {
        return 0;
    }
    switch (pathKind(location.c_str())) {
        case EntryKind::kRegularFile:
            return addPemFile(store, location);
        case EntryKind::kDirectory:
            return addFolder(store, location, false);
        default:
            return 0;
    }
}

}  // namespace

// The same certificate in two locations counts twice.
int addTrustedRootCertificates(X509_STORE* store, const std::vector<std::string>& locations) {
    if (store == nullptr) {
        return 0;
    }
    int count = 0;
    for (const std::string& location : locations) {
        count += addLocation(store, location);
    }
    return count;
}

void appendDefaultTrustedRootLocations(std::vector<std::string>& locations) {
    locations.emplace_back(kSystemRootLocation);
}

}  // namespace platform

extern "C" ONDRIX_API int32_t PlatformAddTrustedRootCertificates(struct x509_store_st* store,
                                                                 const char* const* locations, size_t count) {
    if (store == nullptr || locations == nullptr) {
        return 0;
    }
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (locations[i] != nullptr) {
            names.emplace_back(locations[i]);
        }
    }
    return platform::addTrustedRootCertificates(store, names);
}

// Example: count 2 and capacity 4 write index 2 and return 3; with capacity 2 nothing is written
// and 2 comes back. The stored pointer is a constant the caller must not free.
extern "C" ONDRIX_API size_t PlatformSetDefaultTrustedRootCertificateLocations(const char** locations, size_t count,
                                                                               size_t capacity) {
    if (locations == nullptr || count >= capacity) {
        return count;
    }
    locations[count] = platform::kSystemRootLocation;
    return count + 1;
}
