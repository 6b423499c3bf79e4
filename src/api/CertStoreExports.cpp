// The certificate-store exports. They act on the process store of
// GlobalVars on the caller's thread and need only the library set-up; every
// failure is -4 (or an empty text), with the reason in the store's log lines.
#include <ondrix/ondrix.h>
#include <openssl/crypto.h>

#include <string>

#include "api/ApiResult.h"
#include "api/GlobalVars.h"
#include "api/ResultText.h"
#include "certstore/CertStore.h"
#include "config/CertStoreRecords.h"
#include "foundation/Logger.h"

namespace {

using OndrixApi::kInterfaceTag;
using OndrixApi::setResultText;

// Null becomes an empty text, because building a std::string from a null pointer is undefined. The
// exports below pass their text arguments through here, so the store is handed valid C strings.
std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The process store, or null without the globals.
CertStore* processStore() {
    // The pointer is borrowed: GlobalVars keeps the ownership, so callers use it for the one call
    // and never delete or keep it.
    GlobalVars* globals = globalVars();
    return globals != nullptr ? globals->certStore.get() : nullptr;
}

// Folds the store's yes or no into the C result: true gives 0, false gives -4. Callers write
// "store != nullptr && ...", so a missing store also ends up as -4 without being dereferenced.
std::int32_t resultOf(bool ok) {
    return ok ? arOk : arRequestFailed;
}

// A store descriptor with the certificate texts, as compact JSON. False when
// the store is not loaded (`out` is then the text of an empty descriptor).
bool describe(CertStore& store, std::string& out) {
    ConfigurationObjects::CertStoreDescriptor descriptor;
    const bool loaded = store.getDescriptor(descriptor, true);
    // Written whether or not the store is loaded. ondrixGetCertStoreDescriptor hands this text out
    // in both cases, while ondrixQueryCertStoreContents turns false into an empty result.
    out = descriptor.serialize(-1);
    return loaded;
}

// The tags of element `id` in `store`, empty when it has none or is missing.
std::string tagsOf(CertStore& store, const std::string& id) {
    ConfigurationObjects::CertStoreDescriptor descriptor;
    // Only the tags are wanted, so the certificate texts are left out. The result can be ignored:
    // a store that is not loaded lists no elements, and the loop then finds nothing.
    store.getDescriptor(descriptor, false);
    for (const ConfigurationObjects::CertStoreCertificateElement& element : descriptor.certificates) {
        if (element.id == id) {
            return element.tags;
        }
    }
    return std::string();
}

}  // namespace

extern "C" ONDRIX_API int32_t ondrixCreateCertStore(const char* fileName, const char* passwordHex) {
    const std::string name = textOf(fileName);
    const std::string password = textOf(passwordHex);
    CertStore* store = processStore();
    return resultOf(store != nullptr && store->create(name.c_str(), password.c_str()));
}

extern "C" ONDRIX_API int32_t ondrixOpenCertStore(const char* fileName, const char* passwordHex) {
    const std::string name = textOf(fileName);
    const std::string password = textOf(passwordHex);
    CertStore* store = processStore();
    return resultOf(store != nullptr && store->loadFile(name.c_str(), password.c_str()));
}

extern "C" ONDRIX_API int32_t ondrixOpenCertStoreForAdministration(const char* fileName, const char* passwordHex) {
    const std::string name = textOf(fileName);
    const std::string password = textOf(passwordHex);
    CertStore* store = processStore();
    return resultOf(store != nullptr && store->loadFileForAdministration(name.c_str(), password.c_str()));
}

extern "C" ONDRIX_API int32_t ondrixCloseCertStore(void) {
    // Closing is never an error: without the globals there is nothing to close and the host still
    // gets 0.
    if (CertStore* store = processStore(); store != nullptr) {
        store->close();
    }
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixSetCertStore(const uint8_t* image, uint64_t length, const char* passwordHex) {
    const std::string password = textOf(passwordHex);
    CertStore* store = processStore();
    // Only the password is copied; the image pointer and its length go to the store as the host
    // gave them.
    return resultOf(store != nullptr && store->parse(image, length, password.c_str()));
}

extern "C" ONDRIX_API int32_t ondrixSetCertStoreCertificatePem(const char* id, const char* certificatePem,
                                                               const char* privateKeyPem, const char* tags) {
    const std::string idText = textOf(id);
    // The certificate text may hold a key too (the store leaves it out).
    std::string certificate = textOf(certificatePem);
    // A null or empty key arrives at the store as an empty text, not as a null pointer.
    std::string key = textOf(privateKeyPem);
    const std::string tagText = textOf(tags);
    CertStore* store = processStore();
    const bool ok =
        store != nullptr && store->setCertificatePem(idText.c_str(), certificate.c_str(), key.c_str(), tagText.c_str());
    // Both local copies can contain a private key, so they are overwritten before their memory is
    // freed. OPENSSL_cleanse is used because a plain memset just before destruction may be
    // optimised away. This has to stay after the store call, which reads the same buffers, and it
    // runs on failure too. The host's own buffers are not touched.
    OPENSSL_cleanse(certificate.data(), certificate.size());
    OPENSSL_cleanse(key.data(), key.size());
    return resultOf(ok);
}

extern "C" ONDRIX_API int32_t ondrixSetCertStoreCertificateP12(const char* id, const uint8_t* data, uint64_t size,
                                                               const char* p12Password, const char* tags) {
    const std::string idText = textOf(id);
    // Not const, unlike its neighbours, because it is wiped in place below.
    std::string password = textOf(p12Password);
    const std::string tagText = textOf(tags);
    CertStore* store = processStore();
    const bool ok =
        store != nullptr && store->setCertificateP12(idText.c_str(), data, size, password.c_str(), tagText.c_str());
    // Wiped whether or not the store accepted the container. The container bytes are never copied
    // here, so they remain the host's to clear.
    OPENSSL_cleanse(password.data(), password.size());
    return resultOf(ok);
}

extern "C" ONDRIX_API int32_t ondrixSetCertStoreCertificateTags(const char* id, const char* tags) {
    // Null tags are passed on as an empty text, the same as an explicit "".
    const std::string idText = textOf(id);
    const std::string tagText = textOf(tags);
    CertStore* store = processStore();
    return resultOf(store != nullptr && store->setCertificateTags(idText.c_str(), tagText.c_str()));
}

extern "C" ONDRIX_API int32_t ondrixDeleteCertStoreCertificate(const char* id) {
    const std::string idText = textOf(id);
    CertStore* store = processStore();
    return resultOf(store != nullptr && store->deleteCertificate(idText.c_str()));
}

extern "C" ONDRIX_API const char* ondrixGetCertStoreCertificatePem(const char* id) {
    const std::string idText = textOf(id);
    std::string pem;
    if (CertStore* store = processStore(); store != nullptr) {
        // The result is not needed: a failed lookup leaves the text empty, which is what the host
        // then receives.
        store->getCertificatePem(idText.c_str(), pem);
    }
    return setResultText(pem);
}

extern "C" ONDRIX_API const char* ondrixGetCertStoreDescriptor(void) {
    CertStore* store = processStore();
    // Without the globals the host gets an empty text; with a store that is not loaded it gets the
    // JSON of an empty descriptor, so the two cases can be told apart.
    if (store == nullptr) {
        return setResultText("");
    }
    std::string text;
    describe(*store, text);
    return setResultText(text);
}

extern "C" ONDRIX_API const char* ondrixQueryCertStoreContents(const char* fileName, const char* passwordHex) {
    const std::string name = textOf(fileName);
    const std::string password = textOf(passwordHex);
    // The process store is not read here; its presence only shows that the library is set up.
    if (processStore() == nullptr) {
        return setResultText("");
    }
    // A separate store on the stack, so looking into another file leaves the process store and its
    // contents as they are. It is gone when the call returns, and the result text holds its own
    // JSON.
    CertStore other;
    if (!other.loadFile(name.c_str(), password.c_str())) {
        LOGE(kInterfaceTag, "cannot load certificate store '%s'", name.c_str());
        return setResultText("");
    }
    std::string text;
    if (!describe(other, text)) {
        LOGE(kInterfaceTag, "failed to obtain descriptor for certificate store '%s'", name.c_str());
        return setResultText("");
    }
    return setResultText(text);
}

// Loads the source file into a temporary store, reads the element there as PEM texts and writes it
// to the process store under `id`, which may differ from `srcId`.
extern "C" ONDRIX_API int32_t ondrixImportCertStoreElementFromCertStore(const char* id, const char* srcId,
                                                                        const char* srcFileName,
                                                                        const char* srcPasswordHex, const char* tags) {
    const std::string idText = textOf(id);
    const std::string sourceId = textOf(srcId);
    const std::string sourceFile = textOf(srcFileName);
    const std::string sourcePassword = textOf(srcPasswordHex);
    std::string tagText = textOf(tags);
    CertStore* store = processStore();
    // Checked before the source file is opened, since there would be nowhere to put the element.
    if (store == nullptr) {
        return arRequestFailed;
    }
    CertStore source;
    if (!source.loadFile(sourceFile.c_str(), sourcePassword.c_str())) {
        return arRequestFailed;
    }
    // Null and "" both mean "keep the source's tags". With tags "" and a source element tagged
    // "a,b", the import stores "a,b"; passing "c" stores "c" instead. To import a tagged element
    // without its tags, clear them afterwards with ondrixSetCertStoreCertificateTags.
    if (tagText.empty()) {
        tagText = tagsOf(source, sourceId);
    }
    std::string certificate;
    std::string key;
    // The order matters: the process store is written only after both reads succeeded, so a
    // missing source element changes nothing there. An element without a private key still reads
    // as true with an empty key, so it can be imported as well.
    const bool ok = source.getCertificatePem(sourceId.c_str(), certificate) &&
                    source.getPrivateKeyPem(sourceId.c_str(), key) &&
                    store->setCertificatePem(idText.c_str(), certificate.c_str(), key.c_str(), tagText.c_str());
    // There is no early return between reading the key and this line, so the copy is wiped on
    // failure as well.
    OPENSSL_cleanse(key.data(), key.size());
    return resultOf(ok);
}
