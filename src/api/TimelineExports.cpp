// The recording-file exports: the description and signature check of a
// signed RIFF/WAVE recording. They run on the host's thread and check no
// state: they work before ondrixInitialize and after ondrixShutdown. Their
// verification proves that a file is whole and signed by the key of the
// certificate it carries; whether that certificate is trusted is the host's
// call (the descriptor's "certDescriptor"). (The group timeline exports live
// with the group exports.)
#include <ondrix/ondrix.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "api/ResultText.h"
#include "config/RiffDescriptor.h"
#include "crypto/CertificateDescription.h"
#include "crypto/CertificateReference.h"
#include "crypto/Certificates.h"
#include "crypto/Verifier.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "timeline/RiffUtils.h"

namespace {

using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;

// 0 when the image reads whole and its signature verifies with the
// certificate it carries, else -4; the reader logs why.
ApiResult verifyRiff(const RiffUtils::WaveFileImage& image) {
    Crypto::SignatureVerifier verifier;
    return RiffUtils::readWaveFile(image, {}, &verifier, false) ? arOk : arRequestFailed;
}

// The descriptor of the certificate a file carries; defaults when the text
// is not a readable PEM certificate. A reference is never resolved: the
// text comes from the file.
ConfigurationObjects::CertificateDescriptor describeCarriedCertificate(const std::string& pem) {
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (pem.empty() || isCertificateReference(pem)) {
        return descriptor;
    }
    X509* certificate = loadCertificateFromPem(pem);
    if (certificate != nullptr && !getCertificateDescriptor(certificate, descriptor)) {
        descriptor = ConfigurationObjects::CertificateDescriptor();
    }
    freeCertificate(certificate);
    return descriptor;
}

}  // namespace

extern "C" ONDRIX_API const char* ondrixGetRiffDescriptor(const char* fileName) {
    LOGD(kInterfaceTag, "ondrixGetRiffDescriptor()");
    OndrixApi::setResultText({});
    ConfigurationObjects::RiffDescriptor descriptor;
    descriptor.file = copyArgument(fileName);
    int channels = 0;
    std::uint64_t sampleCount = 0;
    // The file is read once: the description and the verdict are both of
    // those bytes, even when the path is given another file meanwhile.
    RiffUtils::WaveFileImage image;
    if (RiffUtils::loadWaveFile(descriptor.file, image)) {
        RiffUtils::WaveOutputs outputs;
        outputs.channels = &channels;
        outputs.sampleCount = &sampleCount;
        outputs.json = &descriptor.meta;
        outputs.certificate = &descriptor.certPem;
        outputs.signature = &descriptor.signature;
        descriptor.verified = RiffUtils::readWaveFile(image, outputs, nullptr, true) && verifyRiff(image) == arOk;
    }
    descriptor.channels = channels;
    // A RIFF file holds fewer than 2^31 samples; the clamp only guards the
    // record's type.
    descriptor.sampleCount = static_cast<std::int32_t>(
        std::min<std::uint64_t>(sampleCount, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    descriptor.certDescriptor = describeCarriedCertificate(descriptor.certPem);
    // Texts from the file (or a path) that are not UTF-8 would blank the
    // whole record.
    for (std::string* text : {&descriptor.file, &descriptor.meta, &descriptor.certPem, &descriptor.signature}) {
        *text = Utils::replaceInvalidUtf8(*text);
    }
    return OndrixApi::setResultText(descriptor.serialize(-1));
}

extern "C" ONDRIX_API int32_t ondrixVerifyRiff(const char* fileName) {
    const std::string file = copyArgument(fileName);
    LOGD(kInterfaceTag, "ondrixVerifyRiff(%s)", file.c_str());
    RiffUtils::WaveFileImage image;
    return RiffUtils::loadWaveFile(file, image) ? verifyRiff(image) : arRequestFailed;
}
