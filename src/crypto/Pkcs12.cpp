// Opening a PKCS#12 bundle (loadPkcs12, declared in crypto/Certificates.h).
//
// The bundle is walked here rather than by PKCS12_parse so that nothing
// costly runs unmeasured: the bundle's outline is read and bounded before
// OpenSSL parses it (crypto/Pkcs12Shape.h), each part is parsed on its own
// once counted, each part's bags are counted before they are parsed, and
// every key derivation (the MAC, each encrypted part, the shrouded key) has
// its work read and charged to the bundle's budget before it runs
// (crypto/Pkcs12Cost.h), and the key's parameters are bounded before OpenSSL
// decodes it (crypto/PrivateKeyShape.h). The walk takes what PKCS12_parse
// takes: the MAC checked first (for an empty password, no password and then
// the empty one), then every plain or encrypted part in order, its safe bags
// nested or not, the first private key (plain or shrouded) and every X.509
// certificate; the certificate is the first that matches the key, and a key
// that matches none is refused. A bundle without a MAC is opened with the
// password given (PKCS12_parse refuses it unless the password is empty).
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/ByteArray.h"
#include "crypto/Certificates.h"
#include "crypto/OpenSslHandles.h"
#include "crypto/Pkcs12Cost.h"
#include "crypto/Pkcs12Shape.h"
#include "crypto/PrivateKeyReader.h"

namespace {

constexpr const char* kNotABundle = "not a PKCS#12 bundle";
constexpr const char* kContentsDoNotRead = "the bundle's contents do not read";

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

class BundleWalk {
public:
    BundleWalk(PKCS12* bundle, const std::vector<std::uint8_t>& safe, const char* password, std::uint64_t maxWork)
        : bundle_(bundle), safe_(safe), password_(password), budget_(maxWork) {}

    // False with `error` set when the bundle does not open.
    bool run(std::string& error) {
        if (!checkMac() || !readParts()) {
            error = error_.empty() ? kContentsDoNotRead : error_;
            return false;
        }
        return true;
    }

    Crypto::EvpPkeyPtr key;
    std::vector<Crypto::X509Ptr> certificates;

private:
    // Charges the derivation of `what` before it runs.
    bool afford(bool costRead, const Crypto::DerivationCost& cost, const std::string& reason, const char* what) {
        if (!costRead) {
            error_ = std::string(what) + ": " + reason;
            return false;
        }
        return budget_.spend(cost, what, error_);
    }

    // 1 when the MAC matches `password`, 0 when it does not, -1 when it
    // cannot be computed.
    static int macMatches(PKCS12* bundle, const char* password, int length) {
        ERR_clear_error();
        if (PKCS12_verify_mac(bundle, password, length) == 1) {
            return 1;
        }
        // A MAC that is computed and differs leaves no error behind.
        const bool computed = ERR_peek_error() == 0;
        ERR_clear_error();
        return computed ? 0 : -1;
    }

    bool checkMac() {
        const bool hasPassword = password_ != nullptr && password_[0] != '\0';
        if (PKCS12_mac_present(bundle_) != 1) {
            if (!hasPassword) {
                password_ = nullptr;
            }
            return true;
        }
        Crypto::DerivationCost cost;
        std::string reason;
        const bool costRead = Crypto::macDerivationCost(bundle_, cost, reason);
        if (!afford(costRead, cost, reason, kMac)) {
            return false;
        }
        if (hasPassword) {
            return macVerdict(macMatches(bundle_, password_, -1), kWrongPassword);
        }
        const int withoutPassword = macMatches(bundle_, nullptr, 0);
        if (withoutPassword == 1) {
            password_ = nullptr;
            return true;
        }
        if (!afford(costRead, cost, reason, kMac)) {
            return false;
        }
        password_ = "";
        return macVerdict(macMatches(bundle_, "", 0), kPasswordNeeded);
    }

    bool macVerdict(int matches, const char* mismatch) {
        if (matches != 1) {
            error_ = matches == 0 ? mismatch : "the bundle's MAC cannot be computed";
        }
        macChecked_ = matches == 1;
        return macChecked_;
    }

    bool readParts() {
        std::vector<Crypto::Pkcs12Part> parts;
        if (!Crypto::listPkcs12Parts(safe_.data(), safe_.size(), parts, error_)) {
            return false;
        }
        for (const Crypto::Pkcs12Part& entry : parts) {
            if (entry.kind == Crypto::Pkcs12Part::Kind::kOther) {
                continue;  // enveloped or other parts are not read
            }
            const unsigned char* in = safe_.data() + entry.offset;
            const std::unique_ptr<PKCS7, Pkcs7Free> part(d2i_PKCS7(nullptr, &in, static_cast<long>(entry.length)));
            if (!part) {
                return false;
            }
            BagsPtr bags;
            if (entry.kind == Crypto::Pkcs12Part::Kind::kData) {
                const ASN1_OCTET_STRING* data = PKCS7_type_is_data(part.get()) ? part->d.data : nullptr;
                if (data == nullptr || !tally_.add(data->data, static_cast<std::size_t>(data->length), error_)) {
                    return false;
                }
                bags.reset(PKCS12_unpack_p7data(part.get()));
            } else if (!readEncryptedPart(part.get(), bags)) {
                return false;
            }
            if (!bags || !readBags(bags.get(), 0)) {
                return false;
            }
        }
        return true;
    }

    // Decrypts an encrypted part, counts its bags, then parses them.
    bool readEncryptedPart(PKCS7* part, BagsPtr& bags) {
        const PKCS7_ENC_CONTENT* content =
            PKCS7_type_is_encrypted(part) && part->d.encrypted != nullptr ? part->d.encrypted->enc_data : nullptr;
        if (content == nullptr || content->enc_data == nullptr) {
            return false;
        }
        Crypto::DerivationCost cost;
        std::string reason;
        const bool costRead = Crypto::pbeDerivationCost(content->algorithm, cost, reason);
        if (!afford(costRead, cost, reason, kEncryptedPart)) {
            return false;
        }
        unsigned char* plain = nullptr;
        int plainLength = 0;
        if (PKCS12_pbe_crypt(content->algorithm, password_, -1, content->enc_data->data, content->enc_data->length,
                             &plain, &plainLength, 0) == nullptr) {
            error_ = std::string(kEncryptedPart) + " does not decrypt: " + decryptFailure();
            return false;
        }
        const unsigned char* in = plain;
        if (tally_.add(plain, static_cast<std::size_t>(plainLength), error_)) {
            bags.reset(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
                ASN1_item_d2i(nullptr, &in, plainLength, ASN1_ITEM_rptr(PKCS12_SAFEBAGS))));
        }
        OPENSSL_clear_free(plain, static_cast<std::size_t>(plainLength));
        return bags != nullptr;
    }

    // Why a decryption failed, as far as the bundle tells: after its MAC
    // matched the password, the part is damaged or sealed with another one.
    const char* decryptFailure() const {
        return macChecked_ ? "the bundle is damaged, or sealed with another password than its MAC"
                           : "the password is wrong (the bundle has no MAC to tell it from damage)";
    }

    bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int nesting) {
        if (bags == nullptr || nesting > Crypto::kMaxPkcs12Nesting) {
            return false;
        }
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            if (!readBag(sk_PKCS12_SAFEBAG_value(bags, i), nesting)) {
                return false;
            }
        }
        return true;
    }

    bool readBag(const PKCS12_SAFEBAG* bag, int nesting) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                return key != nullptr || decodeKey(PKCS12_SAFEBAG_get0_p8inf(bag));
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
                return readBags(PKCS12_SAFEBAG_get0_safes(bag), nesting + 1);
            default:
                return true;
        }
    }

    bool readShroudedKey(const PKCS12_SAFEBAG* bag) {
        const X509_ALGOR* algorithm = nullptr;
        if (const X509_SIG* sealed = PKCS12_SAFEBAG_get0_pkcs8(bag); sealed != nullptr) {
            X509_SIG_get0(sealed, &algorithm, nullptr);
        }
        Crypto::DerivationCost cost;
        std::string reason;
        const bool costRead = Crypto::pbeDerivationCost(algorithm, cost, reason);
        if (!afford(costRead, cost, reason, kPrivateKey)) {
            return false;
        }
        PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password_, -1);
        if (info == nullptr) {
            error_ = std::string(kPrivateKey) + " does not decrypt: " + decryptFailure();
            return false;
        }
        const bool decoded = decodeKey(info);
        PKCS8_PRIV_KEY_INFO_free(info);
        return decoded;
    }

    // The key of `info`, once its parameters are known to be within bounds:
    // OpenSSL computes a DSA or DH public value while it decodes a key, at a
    // cost that grows with the parameters without limit.
    bool decodeKey(const PKCS8_PRIV_KEY_INFO* info) {
        unsigned char* der = nullptr;
        const int length = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : 0;
        std::string reason;
        if (length > 0) {
            key = Crypto::decodePrivateKey(Crypto::PrivateKeyEncoding::kPkcs8, der, static_cast<std::size_t>(length),
                                           reason);
        }
        OPENSSL_clear_free(der, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (key == nullptr && !reason.empty()) {
            error_ = std::string(kPrivateKey) + " is " + reason;
        }
        return key != nullptr;
    }

    static constexpr const char* kMac = "the bundle's MAC";
    static constexpr const char* kEncryptedPart = "an encrypted part of the bundle";
    static constexpr const char* kPrivateKey = "the bundle's private key";
    static constexpr const char* kWrongPassword = "the password is wrong: the bundle's MAC does not match it";
    static constexpr const char* kPasswordNeeded =
        "the bundle needs a password: its MAC matches neither no password nor the empty one";

    PKCS12* bundle_;
    const std::vector<std::uint8_t>& safe_;
    const char* password_;
    Crypto::DerivationBudget budget_;
    Crypto::Pkcs12BagTally tally_;
    bool macChecked_ = false;
    std::string error_;
};

// Why a bundle's key was refused: it belongs to none of `certificates`.
std::string mismatchText(EVP_PKEY* key, const std::vector<Crypto::X509Ptr>& certificates) {
    const char* type = EVP_PKEY_get0_type_name(key);
    const std::string kind = type != nullptr ? type : "unknown";
    std::size_t sameKind = 0;
    for (const Crypto::X509Ptr& certificate : certificates) {
        const char* certificateType = EVP_PKEY_get0_type_name(X509_get0_pubkey(certificate.get()));
        if (certificateType != nullptr && kind == certificateType) {
            ++sameKind;
        }
    }
    const std::size_t count = certificates.size();
    std::string text = "the bundle's private key (" + kind + ") belongs to none of its " + std::to_string(count) +
                       (count == 1 ? " certificate" : " certificates");
    if (sameKind == 0) {
        return text + (count == 1 ? ", which holds" : ", which hold") + " no " + kind + " key";
    }
    return text + " (" + std::to_string(sameKind) + " of them " + (sameKind == 1 ? "holds" : "hold") + " another " +
           kind + " key)";
}

}  // namespace

bool loadPkcs12(const ByteArray& bytes, const char* password, X509** certificate, EVP_PKEY** privateKey,
                std::string& error, std::uint64_t maxWork) {
    *certificate = nullptr;
    *privateKey = nullptr;
    // The outline first: nothing is parsed before the size and the mode are
    // known.
    std::vector<std::uint8_t> safe;
    if (bytes.data == nullptr || bytes.length == 0) {
        error = kNotABundle;
        return false;
    }
    if (!Crypto::readPkcs12Outline(bytes.data, static_cast<std::size_t>(bytes.length), safe, error)) {
        return false;
    }
    const unsigned char* in = bytes.data;
    std::unique_ptr<PKCS12, Pkcs12Free> bundle(d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.length)));
    if (!bundle) {
        ERR_clear_error();
        OPENSSL_cleanse(safe.data(), safe.size());
        error = kNotABundle;
        return false;
    }
    BundleWalk walk(bundle.get(), safe, password, maxWork);
    const bool opened = walk.run(error);
    OPENSSL_cleanse(safe.data(), safe.size());
    ERR_clear_error();
    if (!opened) {
        return false;
    }
    if (walk.certificates.empty()) {
        error = "the bundle holds no certificate";
        return false;
    }
    // The certificate of the key; without a key (a trust bundle), the
    // bundle's last certificate. A key that none of them holds is refused:
    // stored beside another certificate it could never be used with it.
    auto chosen = walk.certificates.end() - 1;
    if (walk.key) {
        chosen = std::find_if(walk.certificates.begin(), walk.certificates.end(), [&](const Crypto::X509Ptr& c) {
            return X509_check_private_key(c.get(), walk.key.get()) == 1;
        });
        if (chosen == walk.certificates.end()) {
            ERR_clear_error();
            error = mismatchText(walk.key.get(), walk.certificates);
            return false;
        }
    }
    ERR_clear_error();
    *certificate = chosen->release();
    *privateKey = walk.key.release();
    return true;
}
