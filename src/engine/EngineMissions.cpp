// Sample missions for the C interface: finds the certificate and private key
// that key the mission and hands them to the generator. Runs on the caller's
// thread ("apiCallQ").
#include <string>

#include "certstore/CertStore.h"
#include "discovery/MissionGenerator.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kDefaultCertificateTag = "-enginedefault";

bool isEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// Element `certificateId` (or the first one tagged "-enginedefault") of the
// store file; both texts empty when the file does not open or the element
// lacks either.
void readStoredCertificate(const char* fileName, const char* password, const char* certificateId,
                           std::string& certificate, std::string& key) {
    CertStore store;
    if (!store.loadFile(fileName, password != nullptr ? password : "")) {
        return;
    }
    std::string id = certificateId != nullptr ? certificateId : "";
    if (id.empty() && !store.findElementIdByTag(kDefaultCertificateTag, id)) {
        id.clear();
    }
    if (id.empty() || !store.getCertificatePem(id.c_str(), certificate) || !store.getPrivateKeyPem(id.c_str(), key)) {
        certificate.clear();
        key.clear();
    }
}

}  // namespace

std::string Engine::generateMission(const char* keyPhrase, std::int32_t groupCount, const char* relayHost,
                                    const char* missionName, const char* certStoreFileName,
                                    const char* certStorePassword, const char* certificateId) const {
    std::string certificate;
    std::string key;
    if (!isEmpty(certStoreFileName)) {
        readStoredCertificate(certStoreFileName, certStorePassword, certificateId, certificate, key);
    } else {
        certificate = policy_.security.certificate.certificate;
        key = policy_.security.certificate.key;
    }
    if (certificate.empty() || key.empty()) {
        LOGE(kEngineTag, "no certificate and/or key available for mission generation");
        return {};
    }
    return MissionGenerator().generate(keyPhrase, groupCount, relayHost, missionName, certificate.c_str(), key.c_str());
}
