/*
 * Turns a text that may point at a certificate or key into the PEM text itself, in place.
 * certificateOrigin classifies the text by its prefix alone, and resolve acts on that answer: a
 * store id goes to the lookup passed in, a path is read from disk, and plain text only has its
 * line ends changed.
 */
#include "crypto/CertificateReference.h"

#include <atomic>
#include <string_view>

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"

namespace {

constexpr std::string_view kCertStorePrefix = "@certstore://";
constexpr std::string_view kFilePrefix = "@file://";

// Installed at set-up while other threads may already resolve references.
std::atomic<CertificateLookup> gCertificateLookup{nullptr};
std::atomic<CertificateLookup> gPrivateKeyLookup{nullptr};

void resolve(std::string& text, CertificateLookup lookup) {
    const CertificateOrigin origin = certificateOrigin(text);
    if (origin.kind == CertificateOrigin::kCertStore) {
        std::string found;
        // Whatever a failed lookup left in `found` is dropped, so a miss gives empty text and not
        // a partial one.
        if (lookup == nullptr || !lookup(origin.name.c_str(), found)) {
            found.clear();
        }
        text = std::move(found);
    } else if (origin.kind == CertificateOrigin::kFile) {
        text = Utils::readFileToString(origin.name);
    }
    Utils::crlfToLf(text);
}

}  // namespace

CertificateOrigin certificateOrigin(std::string_view text) {
    if (text.starts_with(kCertStorePrefix)) {
        return {CertificateOrigin::kCertStore, std::string(text.substr(kCertStorePrefix.size()))};
    }
    if (text.starts_with(kFilePrefix)) {
        return {CertificateOrigin::kFile, std::string(text.substr(kFilePrefix.size()))};
    }
    if (text.starts_with("@") && text.find("://") == std::string_view::npos) {
        return {CertificateOrigin::kFile, std::string(text.substr(1))};
    }
    return {};
}

void setCertificateLookups(CertificateLookup certificateLookup, CertificateLookup privateKeyLookup) {
    gCertificateLookup.store(certificateLookup);
    gPrivateKeyLookup.store(privateKeyLookup);
}

bool isCertificateReference(std::string_view text) {
    return text.starts_with("@");
}

void resolveCertificateReference(std::string& text) {
    resolve(text, gCertificateLookup.load());
}

void resolvePrivateKeyReference(std::string& text) {
    resolve(text, gPrivateKeyLookup.load());
}
