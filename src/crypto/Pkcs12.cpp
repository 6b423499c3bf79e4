// Opening a PKCS#12 bundle (loadPkcs12, declared in crypto/Certificates.h).
//
// The bundle is walked here rather than by PKCS12_parse so that every key
// derivation it asks for (the MAC, each encrypted part, the shrouded key,
// also one found inside an encrypted part) has its cost read and charged to
// the bundle's budget before it runs. The walk takes what PKCS12_parse
// takes: the MAC checked first (for an empty password, no password and then
// the empty one), then every plain or encrypted part in order, its safe
// bags nested or not, the first private key (plain or shrouded) and every
// X.509 certificate; the certificate is the first that matches the key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <vector>

#include "crypto/ByteArray.h"
#include "crypto/Certificates.h"
#include "crypto/OpenSslHandles.h"
#include "crypto/Pkcs12Cost.h"

namespace {

constexpr const char* kParseFailed = "PKCS12_parse() failed";
// Safe bags inside safe bags; OpenSSL's own reader limits the nesting too.
constexpr int kMaxBagDepth = 16;

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct SafesFree {
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

class BundleWalk {
public:
    BundleWalk(PKCS12* bundle, const char* password, std::uint64_t maxIterations)
        : bundle_(bundle), password_(password), budget_(maxIterations) {}

    // False with `error` set when the bundle does not open.
    bool run(std::string& error) {
        if (!checkMac() || !readParts()) {
            error = error_.empty() ? kParseFailed : error_;
            return false;
        }
        return true;
    }

    Crypto::EvpPkeyPtr key;
    std::vector<Crypto::X509Ptr> certificates;

private:
    // Charges the derivation of `what` before it runs.
    bool afford(bool costRead, std::uint64_t cost, const std::string& reason, const char* what) {
        if (!costRead) {
            error_ = std::string(what) + ": " + reason;
            return false;
        }
        return budget_.spend(cost, what, error_);
    }

    bool checkMac() {
        const bool macPresent = PKCS12_mac_present(bundle_) == 1;
        std::uint64_t cost = 0;
        std::string reason;
        const bool costRead = !macPresent || Crypto::macDerivationCost(bundle_, cost, reason);
        if (password_ != nullptr && password_[0] != '\0') {
            // Without a MAC the check fails before deriving anything.
            return (!macPresent || afford(costRead, cost, reason, kMac)) &&
                   PKCS12_verify_mac(bundle_, password_, -1) == 1;
        }
        if (!macPresent) {
            password_ = nullptr;
            return true;
        }
        if (!afford(costRead, cost, reason, kMac)) {
            return false;
        }
        if (PKCS12_verify_mac(bundle_, nullptr, 0) == 1) {
            password_ = nullptr;
            return true;
        }
        if (!afford(costRead, cost, reason, kMac) || PKCS12_verify_mac(bundle_, "", 0) != 1) {
            return false;
        }
        password_ = "";
        return true;
    }

    bool readParts() {
        const std::unique_ptr<STACK_OF(PKCS7), SafesFree> parts(PKCS12_unpack_authsafes(bundle_));
        if (!parts) {
            return false;
        }
        for (int i = 0; i < sk_PKCS7_num(parts.get()); ++i) {
            PKCS7* part = sk_PKCS7_value(parts.get(), i);
            BagsPtr bags;
            if (PKCS7_type_is_data(part)) {
                bags.reset(PKCS12_unpack_p7data(part));
            } else if (PKCS7_type_is_encrypted(part)) {
                const X509_ALGOR* algorithm = part->d.encrypted != nullptr && part->d.encrypted->enc_data != nullptr
                                                  ? part->d.encrypted->enc_data->algorithm
                                                  : nullptr;
                std::uint64_t cost = 0;
                std::string reason;
                const bool costRead = Crypto::pbeDerivationCost(algorithm, cost, reason);
                if (!afford(costRead, cost, reason, kEncryptedPart)) {
                    return false;
                }
                bags.reset(PKCS12_unpack_p7encdata(part, password_, -1));
            } else {
                continue;  // enveloped or other parts are not read
            }
            if (!bags || !readBags(bags.get(), 0)) {
                return false;
            }
        }
        return true;
    }

    bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
        if (bags == nullptr || depth > kMaxBagDepth) {
            return false;
        }
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            if (!readBag(sk_PKCS12_SAFEBAG_value(bags, i), depth)) {
                return false;
            }
        }
        return true;
    }

    bool readBag(const PKCS12_SAFEBAG* bag, int depth) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                if (!key) {
                    key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
                    return key != nullptr;
                }
                return true;
            case NID_pkcs8ShroudedKeyBag:
                return key != nullptr || readShroudedKey(bag);
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
                    return true;
                }
                Crypto::X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
                if (!certificate) {
                    return false;
                }
                certificates.push_back(std::move(certificate));
                return true;
            }
            case NID_safeContentsBag:
                return readBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
            default:
                return true;
        }
    }

    bool readShroudedKey(const PKCS12_SAFEBAG* bag) {
        const X509_ALGOR* algorithm = nullptr;
        if (const X509_SIG* sealed = PKCS12_SAFEBAG_get0_pkcs8(bag); sealed != nullptr) {
            X509_SIG_get0(sealed, &algorithm, nullptr);
        }
        std::uint64_t cost = 0;
        std::string reason;
        const bool costRead = Crypto::pbeDerivationCost(algorithm, cost, reason);
        if (!afford(costRead, cost, reason, kPrivateKey)) {
            return false;
        }
        PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password_, -1);
        if (info == nullptr) {
            return false;
        }
        key.reset(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
        return key != nullptr;
    }

    static constexpr const char* kMac = "the bundle's MAC";
    static constexpr const char* kEncryptedPart = "an encrypted part of the bundle";
    static constexpr const char* kPrivateKey = "the bundle's private key";

    PKCS12* bundle_;
    const char* password_;
    Crypto::DerivationBudget budget_;
    std::string error_;
};

}  // namespace

bool loadPkcs12(const ByteArray& bytes, const char* password, X509** certificate, EVP_PKEY** privateKey,
                std::string& error, std::uint64_t maxIterations) {
    *certificate = nullptr;
    *privateKey = nullptr;
    std::unique_ptr<PKCS12, Pkcs12Free> bundle;
    if (bytes.data != nullptr && bytes.length > 0 && bytes.length <= static_cast<std::uint64_t>(INT_MAX)) {
        Crypto::BioPtr bio(BIO_new_mem_buf(bytes.data, static_cast<int>(bytes.length)));
        if (bio) {
            bundle.reset(d2i_PKCS12_bio(bio.get(), nullptr));
        }
    }
    if (!bundle) {
        ERR_clear_error();
        error = "d2i_PKCS12_bio() failed";
        return false;
    }
    BundleWalk walk(bundle.get(), password, maxIterations);
    const bool opened = walk.run(error);
    if (!opened || walk.certificates.empty()) {
        ERR_clear_error();
        if (opened) {
            error = kParseFailed;
        }
        return false;
    }
    // The certificate of the key; without one, the bundle's last certificate.
    auto chosen = walk.certificates.end() - 1;
    if (walk.key) {
        for (auto it = walk.certificates.begin(); it != walk.certificates.end(); ++it) {
            if (X509_check_private_key(it->get(), walk.key.get()) == 1) {
                chosen = it;
                break;
            }
        }
    }
    ERR_clear_error();
    *certificate = chosen->release();
    *privateKey = walk.key.release();
    return true;
}
