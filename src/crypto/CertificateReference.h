// Certificate references: wherever a certificate or private key is accepted
// as text, the text may name where to find it instead.
//
//   "@certstore://<id>"   the element <id> of the open certificate store
//                         (its certificate, or in a key position its private
//                         key), through the lookup functions that
//                         initCryptoModule received; empty when the store
//                         does not hold the id or no lookup is installed;
//   "@file://<path>"      the whole content of the file, empty when it
//                         cannot be read;
//   "@<path>"             the same, when the text holds no "://";
//   anything else         the text itself.
// Every CR LF of the result then becomes LF (also for texts that are not
// references), so PEM from any source parses alike.
//
// Any thread: the lookup functions are called on the resolving thread.
#pragma once

#include <string>
#include <string_view>

// Fills `out` with the PEM text of certificate-store element `id` and
// returns true, or returns false when the store has no such element. Called
// from any thread.
using CertificateLookup = bool (*)(const char* id, std::string& out);

// Installs the two lookups behind "@certstore://" (null: such references
// resolve to empty text). Called by initCryptoModule and deinitCryptoModule.
void setCertificateLookups(CertificateLookup certificateLookup, CertificateLookup privateKeyLookup);

// Where a certificate or key text comes from: the text itself, a file (its
// path), or an element of the certificate store (its id).
struct CertificateOrigin {
    enum Kind { kText, kFile, kCertStore };
    Kind kind = kText;
    std::string name;
};
CertificateOrigin certificateOrigin(std::string_view text);

// True when `text` is a reference rather than PEM itself (it starts with
// '@'): text from outside (a file's certificate chunk) that must never make
// the engine read a local file or its store.
bool isCertificateReference(std::string_view text);

// Resolve `text` in place; they differ only in the lookup used for
// "@certstore://".
void resolveCertificateReference(std::string& text);
void resolvePrivateKeyReference(std::string& text);
