/*
 * Reads one element of the process certificate store for the crypto module, clearing the output
 * itself when there are no globals so that no old text remains in it.
 */
#include "api/CertStoreLookups.h"

#include "api/GlobalVars.h"
#include "certstore/CertStore.h"

bool certStoreCertificateLookup(const char* id, std::string& out) {
    GlobalVars* globals = globalVars();
    if (globals == nullptr) {
        out.clear();
        return false;
    }
    return globals->certStore->getCertificatePem(id, out);
}

bool certStorePrivateKeyLookup(const char* id, std::string& out) {
    GlobalVars* globals = globalVars();
    if (globals == nullptr) {
        out.clear();
        return false;
    }
    return globals->certStore->getPrivateKeyPem(id, out);
}
