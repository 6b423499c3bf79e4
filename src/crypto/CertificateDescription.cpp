/*
 * Turns an X509 certificate into readable text and judges its validity period.
 * getCertificateDescriptor gathers the fields through small helpers that return an empty string
 * when OpenSSL fails, so one unreadable field does not stop the rest. describeCertificate formats
 * that record for a log line, and describeCertificatePem first loads a certificate from text and
 * passes it on. The thread's OpenSSL error queue is cleared before a filled descriptor is
 * returned, since an entry left there could be taken by a later call for its own error.
 */
#include "crypto/CertificateDescription.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "crypto/Certificates.h"
#include "crypto/OpenSslHandles.h"
#include "foundation/Encoding.h"
#include "foundation/StringUtils.h"

namespace {

using ConfigurationObjects::CertificateSubjectElement;

struct BignumFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

std::string oneLineName(const X509_NAME* name) {
    // Given a null buffer, X509_NAME_oneline allocates the text itself, so it is copied into a
    // string and released with OPENSSL_free.
    char* text = name != nullptr ? X509_NAME_oneline(name, nullptr, 0) : nullptr;
    if (text == nullptr) {
        ERR_clear_error();
        return {};
    }
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

std::vector<CertificateSubjectElement> nameElements(const std::string& oneLine) {
    std::vector<CertificateSubjectElement> elements;
    for (const std::string& piece : Utils::split(oneLine, "/")) {
        CertificateSubjectElement element;
        const std::size_t equals = piece.find('=');
        // Without a '=' the position is npos, so the whole piece becomes the name and the value
        // stays empty. A piece "OU=a=b" gives the name "OU" and the value "a=b".
        element.name = piece.substr(0, equals);
        if (equals != std::string::npos) {
            element.value = piece.substr(equals + 1);
        }
        elements.push_back(std::move(element));
    }
    return elements;
}

std::string timeText(const ASN1_TIME* time) {
    Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1) {
        ERR_clear_error();
        return {};
    }
    char line[256] = {};
    if (BIO_gets(bio.get(), line, sizeof(line)) <= 0) {
        return {};
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Sized from the number itself: serials have no fixed upper length.
std::string serialText(X509* certificate) {
    std::unique_ptr<BIGNUM, BignumFree> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!number) {
        ERR_clear_error();
        return {};
    }
    // A serial of 4660 (0x1234) needs two bytes and becomes "12:34". Zero needs none, which leaves
    // both the vector and the text empty.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number.get())));
    const int length = BN_bn2bin(number.get(), bytes.data());
    return Utils::bytesToHexWithSeparator(bytes.data(), static_cast<std::size_t>(length), ':');
}

std::string fingerprintText(X509* certificate) {
    // Fetched explicitly: a name lookup finds nothing when OpenSSL was
    // started without its digest table, and fetching also honours FIPS mode.
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = sha1 != nullptr && X509_digest(certificate, sha1, digest, &length) == 1;
    // A fetched digest is reference counted and has to be released on both paths; null is
    // accepted.
    EVP_MD_free(sha1);
    if (!ok) {
        ERR_clear_error();
        return {};
    }
    return Utils::bytesToHexWithSeparator(digest, length, ':');
}

std::string publicKeyPem(X509* certificate) {
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (key == nullptr || !bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    // data points into the BIO's own memory, so the bytes are copied into the string before bio is
    // destroyed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor) {
    if (certificate == nullptr) {
        return false;
    }
    descriptor.subject = oneLineName(X509_get_subject_name(certificate));
    descriptor.subjectElements = nameElements(descriptor.subject);
    descriptor.issuer = oneLineName(X509_get_issuer_name(certificate));
    descriptor.issuerElements = nameElements(descriptor.issuer);
    // Compares the names and, where present, the key identifiers; it does not verify the
    // signature.
    descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
    // The encoded version counts from zero: 2 stands for X.509 v3 and is stored as 3.
    descriptor.version = static_cast<std::int32_t>(X509_get_version(certificate) + 1);
    descriptor.notBefore = timeText(X509_get0_notBefore(certificate));
    descriptor.notAfter = timeText(X509_get0_notAfter(certificate));
    descriptor.serial = serialText(certificate);
    descriptor.fingerprint = fingerprintText(certificate);
    descriptor.certificatePem = certificateToPem(certificate);
    descriptor.publicKeyPem = publicKeyPem(certificate);
    ERR_clear_error();
    return true;
}

std::string describeCertificate(X509* certificate) {
    ConfigurationObjects::CertificateDescriptor d;
    if (!getCertificateDescriptor(certificate, d)) {
        return "null certificate";
    }
    std::string text;
    // The names are the far end's text: escaped as every outside text in a
    // log line is, bounded well above any real name.
    text += "subject..........: [" + Utils::escapedForLog(d.subject, 1024) + "]\n";
    text += "issuer...........: [" + Utils::escapedForLog(d.issuer, 1024) + "]\n";
    // The explicit std::string is needed because two C string pointers cannot be added.
    text += std::string("selfSigned.......: [") + (d.selfSigned ? "1" : "0") + "]\n";
    text += "version..........: [" + std::to_string(d.version) + "]\n";
    text += "notBefore........: [" + d.notBefore + "]\n";
    text += "notAfter.........: [" + d.notAfter + "]\n";
    text += "serial...........: [" + d.serial + "]\n";
    text += "fingerprint......: [" + d.fingerprint + "]";
    return text;
}

std::string describeCertificatePem(const std::string& text) {
    X509* certificate = nullptr;
    std::string error;
    if (!loadCertificateAndKey(text, std::string(), &certificate, nullptr, nullptr, error)) {
        return error;
    }
    std::string description = describeCertificate(certificate);
    // The loaded certificate belongs to this function, and the description is a separate string
    // that outlives it.
    X509_free(certificate);
    return description;
}

// The start is tested first, so a certificate whose start lies ahead is reported as not yet valid
// whatever its end says.
int checkCertificateValidity(X509* certificate) {
    if (certificate == nullptr) {
        return kCertificateNotYetValid;
    }
    // X509_cmp_time: -1 when the time is not after now, 1 when later, 0 when
    // it cannot be compared.
    if (X509_cmp_time(X509_get0_notBefore(certificate), nullptr) != -1) {
        return kCertificateNotYetValid;
    }
    // An end equal to now compares as -1 and an unreadable one as 0, so both fall through to
    // expired.
    if (X509_cmp_time(X509_get0_notAfter(certificate), nullptr) == 1) {
        return kCertificateValid;
    }
    return kCertificateExpired;
}
