/*
 * Decides whether a server certificate is acceptable, going from cheap checks to a full chain
 * verification. certificateVerifier looks at presence, dates and self-signing and stops at the
 * first refusal; what remains undecided goes to verifyChain. That builds a new OpenSSL store and
 * context for each call, so no verdict or setting carries over from one certificate to the next.
 */
#include "net/CertificateVerifier.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "crypto/CertificateDescription.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/SocketAddress.h"

namespace {

constexpr const char* kTag = "UrlRetriever";

// Either test is enough. Equal subject and issuer names also catch a certificate that
// X509_check_issued turns down for another reason, such as its key usage. The signature itself is
// not checked here.
bool isSelfSigned(X509* certificate) {
    return X509_check_issued(certificate, certificate) == X509_V_OK ||
           X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
}

// X509_cmp compares whole certificates, so one that merely has the same subject name as a trusted
// one does not match.
bool isTrusted(X509* certificate, const CertificateVector* trusted) {
    if (trusted == nullptr) {
        return false;
    }
    for (X509* t : *trusted) {
        if (X509_cmp(certificate, t) == 0) {
            return true;
        }
    }
    return false;
}

bool verifyChain(X509* certificate, STACK_OF(X509) * untrustedChain, int depth, const CertificateCheck& check) {
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (context == nullptr) {
        RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag, "X509_STORE_CTX_new failed - denying access");
        return false;
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        X509_STORE_CTX_free(context);
        RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag, "X509_STORE_new failed - denying access");
        return false;
    }
    // Without trusted certificates the store stays empty, and a chain can then be accepted only
    // through allowSelfSigned below. The store takes its own reference to each certificate, so
    // freeing it leaves the caller's list intact.
    if (check.trusted != nullptr) {
        for (X509* ca : *check.trusted) {
            if (X509_STORE_add_cert(store, ca) != 1) {
                RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag,
                                          "X509_STORE_add_cert failed for ca certificate - denying access");
            }
        }
    }
    bool accepted = false;
    if (X509_STORE_CTX_init(context, store, certificate, untrustedChain) != 1) {
        RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag, "X509_STORE_CTX_init failed - denying access");
    } else {
        // Only the server's own certificate carries the host name; its issuers, at depth 1 and
        // above, would fail the comparison. Addresses and DNS names are held in different kinds of
        // certificate entries and so need different setters.
        if (depth == 0 && !check.host.empty()) {
            X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
            if (Utils::addressFamilyOf(check.host) > 0) {
                X509_VERIFY_PARAM_set1_ip_asc(parameters, check.host.c_str());
            } else {
                X509_VERIFY_PARAM_set1_host(parameters, check.host.c_str(), check.host.size());
            }
        }
        const int result = X509_verify_cert(context);
        const int error = X509_STORE_CTX_get_error(context);
        // The two tolerated errors are a self-signed certificate standing alone and a chain that
        // ends in a self-signed root missing from the store. Any other error is refused even with
        // allowSelfSigned.
        if (result == 1) {
            accepted = true;
        } else if (check.allowSelfSigned &&
                   (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
            accepted = true;
        } else {
            RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag,
                                      "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", result,
                                      error, X509_verify_cert_error_string(error));
        }
    }
    // The context refers to the store without owning it, so it is freed first.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return accepted;
}

}  // namespace

bool certificateVerifier(X509* certificate, STACK_OF(X509) * untrustedChain, int depth, const CertificateCheck& check) {
    if (certificate == nullptr) {
        RateLimitedLines::writeTo(check.lines, ILogger::kWarning, kTag,
                                  "far-end did not present a certificate - denying access");
        return false;
    }
    // The description is built only when debug lines are wanted, as this runs for each certificate
    // of a handshake.
    if (isLoggable(ILogger::kDebug)) {
        RateLimitedLines::writeTo(check.lines, ILogger::kDebug, kTag, "certificateVerifier - far-end certificate:\n%s",
                                  describeCertificate(certificate).c_str());
    }
    // The dates come before the self-signed test, so allowSelfSigned does not excuse an expired
    // certificate.
    switch (checkCertificateValidity(certificate)) {
        case kCertificateValid:
            break;
        case kCertificateNotYetValid:
            RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag,
                                      "far-end's certificate is not yet valid - denying access");
            return false;
        case kCertificateExpired:
            RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag,
                                      "far-end's certificate has expired - denying access");
            return false;
        default:
            RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag,
                                      "far-end's certificate dates could not be verified - denying access");
            return false;
    }
    if (isSelfSigned(certificate)) {
        // Accepted here as it stands: verifyChain, with its host name comparison, is not reached.
        if (check.allowSelfSigned) {
            return true;
        }
        // A trusted root the server sent along with its chain is not a
        // reason to refuse the chain it anchors.
        if (!isTrusted(certificate, check.trusted)) {
            RateLimitedLines::writeTo(check.lines, ILogger::kError, kTag,
                                      "far-end presented a self-signed certificate - denying access");
            return false;
        }
    }
    // For a chain of three, a trusted root at depth 2 and the intermediate at depth 1 are verified
    // without a host name, and the server's certificate at depth 0 with it.
    return verifyChain(certificate, untrustedChain, depth, check);
}
