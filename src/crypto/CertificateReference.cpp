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
    const std::string_view view(text);
    if (view.starts_with(kCertStorePrefix)) {
        const std::string id(view.substr(kCertStorePrefix.size()));
        std::string found;
        if (lookup == nullptr || !lookup(id.c_str(), found)) {
            found.clear();
        }
        text = std::move(found);
    } else if (view.starts_with(kFilePrefix)) {
        text = Utils::readFileToString(std::string(view.substr(kFilePrefix.size())));
    } else if (view.starts_with("@") && view.find("://") == std::string_view::npos) {
        text = Utils::readFileToString(std::string(view.substr(1)));
    }
    Utils::crlfToLf(text);
}

}  // namespace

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
