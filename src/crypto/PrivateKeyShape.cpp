#include "crypto/PrivateKeyShape.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/DerReader.h"

namespace Crypto {
namespace {

using der::Element;
using der::Inside;
using der::integerBits;
using der::isObject;

constexpr const char* kDoesNotRead = kKeyDoesNotRead;

// The contents of the algorithms' object identifiers.
constexpr std::uint8_t kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr std::uint8_t kRsaPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
constexpr std::uint8_t kDsa[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
constexpr std::uint8_t kDhKeyAgreement[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};
constexpr std::uint8_t kDhPublicNumber[] = {0x2a, 0x86, 0x48, 0xce, 0x3e, 0x02, 0x01};
constexpr std::uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t kSm2[] = {0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82, 0x2d};
constexpr std::uint8_t kX25519[] = {0x2b, 0x65, 0x6e};
constexpr std::uint8_t kX448[] = {0x2b, 0x65, 0x6f};
constexpr std::uint8_t kEd25519[] = {0x2b, 0x65, 0x70};
constexpr std::uint8_t kEd448[] = {0x2b, 0x65, 0x71};

// Primes of an RSA key beyond p and q: OpenSSL takes at most five in all.
constexpr std::size_t kMaxRsaOtherPrimes = 3;

// "a DSA key", "an RSA key": the names are read letter by letter.
std::string aKey(const char* kind) {
    const bool vowelSound = std::string_view("AEFHILMNORSX").find(kind[0]) != std::string_view::npos;
    return std::string(vowelSound ? "an " : "a ") + kind + " key";
}

// "a DSA key whose p has 16400 bits, above the limit of 4096".
bool tooLong(const char* kind, const char* number, std::size_t bits, std::size_t limit, std::string& error) {
    error = aKey(kind) + " whose " + number + " has " + std::to_string(bits) + " bits, above the limit of " +
            std::to_string(limit);
    return false;
}

// The key's encoding in one piece.
class Key {
public:
    Key(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    const std::uint8_t* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }

    // The INTEGER that is the whole encoding (a DSA or DH private value),
    // into `bits`.
    bool wholeInteger(std::size_t& bits) const {
        Element element;
        if (!der::readElement(bytes_, 0, size_, 0, element) || element.identifier != der::kInteger ||
            element.end != size_) {
            return false;
        }
        bits = integerBits(bytes_, element);
        return true;
    }

    // The outermost element, a SEQUENCE spanning the whole encoding.
    bool outer(Element& element) const {
        return der::readElement(bytes_, 0, size_, 0, element) && element.identifier == der::kSequence &&
               element.end == size_;
    }

    // The next INTEGER of `inside` into `bits`.
    bool integer(Inside& inside, std::size_t& bits) const {
        Element element;
        if (!inside.next(element, der::kInteger)) {
            return false;
        }
        bits = integerBits(bytes_, element);
        return true;
    }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
};

// RSAPrivateKey: SEQUENCE { version, n, e, d, p, q, dp, dq, qinv,
// otherPrimeInfos SEQUENCE OF SEQUENCE { r, d, t } OPTIONAL }.
bool checkRsa(const Key& key, std::string& error) {
    Element outer;
    if (!key.outer(outer)) {
        error = kDoesNotRead;
        return false;
    }
    Inside inside(key.bytes(), outer, 0);
    static const char* const kNumbers[] = {"version", "modulus", "public exponent", "private exponent", "p", "q", "dp",
                                           "dq",      "qinv"};
    for (const char* number : kNumbers) {
        std::size_t bits = 0;
        if (!key.integer(inside, bits)) {
            error = kDoesNotRead;
            return false;
        }
        if (bits > kMaxRsaModulusBits) {
            return tooLong("RSA", number, bits, kMaxRsaModulusBits, error);
        }
    }
    Element others;
    if (inside.nextIf(others, der::kSequence)) {
        Inside inOthers(key.bytes(), others, inside.depth());
        for (std::size_t count = 0; !inOthers.atEnd(); ++count) {
            Element prime;
            if (count == kMaxRsaOtherPrimes) {
                error = "an RSA key of more than " + std::to_string(kMaxRsaOtherPrimes + 2) + " primes";
                return false;
            }
            if (!inOthers.next(prime, der::kSequence)) {
                error = kDoesNotRead;
                return false;
            }
            Inside inPrime(key.bytes(), prime, inOthers.depth());
            while (!inPrime.atEnd()) {
                std::size_t bits = 0;
                if (!key.integer(inPrime, bits)) {
                    error = kDoesNotRead;
                    return false;
                }
                if (bits > kMaxRsaModulusBits) {
                    return tooLong("RSA", "other prime", bits, kMaxRsaModulusBits, error);
                }
            }
        }
    }
    if (!inside.atEnd()) {
        error = kDoesNotRead;
        return false;
    }
    return true;
}

// The sizes of a DSA key's numbers.
struct DsaNumbers {
    std::size_t p = 0;
    std::size_t q = 0;
    std::size_t g = 0;
    std::size_t y = 0;
    std::size_t x = 0;
};

bool checkDsaNumbers(const DsaNumbers& n, std::string& error) {
    if (n.p > kMaxDsaPrimeBits) {
        return tooLong("DSA", "p", n.p, kMaxDsaPrimeBits, error);
    }
    if (n.q > kMaxDsaSubprimeBits) {
        return tooLong("DSA", "q", n.q, kMaxDsaSubprimeBits, error);
    }
    if (n.g > n.p) {
        return tooLong("DSA", "g", n.g, n.p, error);
    }
    if (n.y > n.p) {
        return tooLong("DSA", "public value", n.y, n.p, error);
    }
    if (n.x > n.q) {
        return tooLong("DSA", "private value", n.x, n.q, error);
    }
    return true;
}

// Dss-Parms: SEQUENCE { p, q, g }.
bool readDsaParameters(const Key& key, const Element& parameters, int depth, DsaNumbers& numbers) {
    if (parameters.identifier != der::kSequence) {
        return false;
    }
    Inside inside(key.bytes(), parameters, depth);
    return key.integer(inside, numbers.p) && key.integer(inside, numbers.q) && key.integer(inside, numbers.g) &&
           inside.atEnd();
}

// DSAPrivateKey (OpenSSL's own): SEQUENCE { version, p, q, g, y, x }.
bool checkDsa(const Key& key, std::string& error) {
    Element outer;
    DsaNumbers numbers;
    std::size_t version = 0;
    if (!key.outer(outer)) {
        error = kDoesNotRead;
        return false;
    }
    Inside inside(key.bytes(), outer, 0);
    if (!key.integer(inside, version) || !key.integer(inside, numbers.p) || !key.integer(inside, numbers.q) ||
        !key.integer(inside, numbers.g) || !key.integer(inside, numbers.y) || !key.integer(inside, numbers.x) ||
        !inside.atEnd()) {
        error = kDoesNotRead;
        return false;
    }
    return checkDsaNumbers(numbers, error);
}

// DHParameter (PKCS#3): SEQUENCE { p, g, privateValueLength OPTIONAL };
// DomainParameters (X9.42): SEQUENCE { p, g, q, j OPTIONAL,
// validationParms OPTIONAL }. Into `p` the bits of p; every other number
// no longer.
bool readDhParameters(const Key& key, const Element& parameters, int depth, std::size_t& p, std::string& error) {
    if (parameters.identifier != der::kSequence) {
        error = kDoesNotRead;
        return false;
    }
    Inside inside(key.bytes(), parameters, depth);
    if (!key.integer(inside, p)) {
        error = kDoesNotRead;
        return false;
    }
    if (p > kMaxDhPrimeBits) {
        return tooLong("DH", "p", p, kMaxDhPrimeBits, error);
    }
    Element element;
    while (inside.nextIf(element, der::kInteger)) {
        if (const std::size_t bits = integerBits(key.bytes(), element); bits > p) {
            return tooLong("DH", "parameter", bits, p, error);
        }
    }
    return true;
}

// ECParameters: a named curve's identifier, or the curve spelled out by
// parameters that are exactly a named curve's. OpenSSL compares parameters
// it reads with its named curves (the seed aside) and takes a match as that
// curve; bounded in size (and OpenSSL refuses fields of more than 661 bits
// itself), reading them costs microseconds. Parameters that name no curve,
// or none at all (implicitlyCA), are refused.
bool checkCurve(const std::uint8_t* bytes, const Element& parameters, const char* kind, std::string& error) {
    if (parameters.identifier == der::kObjectId) {
        return true;
    }
    if (parameters.identifier != der::kSequence) {
        error = aKey(kind) + " whose curve is not given";
        return false;
    }
    if (const std::size_t size = parameters.end - parameters.begin; size <= kMaxEcParametersOctets) {
        const unsigned char* in = bytes + parameters.begin;
        EC_GROUP* group = d2i_ECPKParameters(nullptr, &in, static_cast<long>(size));
        const int curve = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
        EC_GROUP_free(group);
        ERR_clear_error();
        if (curve != NID_undef) {
            return true;
        }
    }
    error = aKey(kind) + " on a curve given by parameters that name no curve";
    return false;
}

// ECPrivateKey: SEQUENCE { version, privateKey OCTET STRING,
// [0] ECParameters OPTIONAL, [1] BIT STRING OPTIONAL }.
bool checkEc(const Key& key, const char* kind, std::string& error) {
    Element outer;
    Element version;
    Element value;
    if (!key.outer(outer)) {
        error = kDoesNotRead;
        return false;
    }
    Inside inside(key.bytes(), outer, 0);
    if (!inside.next(version, der::kInteger) || !inside.next(value, der::kOctetString)) {
        error = kDoesNotRead;
        return false;
    }
    if (value.contentLength() > kMaxEcPrivateKeyOctets) {
        error = aKey(kind) + " whose private value has " + std::to_string(value.contentLength()) +
                " octets, above the limit of " + std::to_string(kMaxEcPrivateKeyOctets);
        return false;
    }
    Element wrapper;
    if (inside.nextIf(wrapper, der::kExplicit0)) {
        Inside inWrapper(key.bytes(), wrapper, inside.depth());
        Element parameters;
        if (!inWrapper.next(parameters)) {
            error = kDoesNotRead;
            return false;
        }
        return checkCurve(key.bytes(), parameters, kind, error);
    }
    return true;
}

// The private key octets of a PrivateKeyInfo, joined when in pieces.
class KeyOctets {
public:
    bool read(const std::uint8_t* bytes, const Element& element, int depth) {
        if (element.identifier == der::kOctetString) {
            data_ = bytes + element.contentBegin;
            size_ = element.contentLength();
            return true;
        }
        if (!der::appendOctets(bytes, element, depth, joined_)) {
            return false;
        }
        data_ = joined_.data();
        size_ = joined_.size();
        return true;
    }

    Key key() const { return Key(data_, size_); }

private:
    std::vector<std::uint8_t> joined_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// PrivateKeyInfo: SEQUENCE { version, AlgorithmIdentifier { algorithm,
// parameters OPTIONAL }, privateKey OCTET STRING, ... }.
bool checkPkcs8(const Key& info, std::string& error) {
    Element outer;
    Element version;
    Element algorithmIdentifier;
    Element algorithm;
    Element value;
    if (!info.outer(outer)) {
        error = kDoesNotRead;
        return false;
    }
    Inside inside(info.bytes(), outer, 0);
    if (!inside.next(version, der::kInteger) || !inside.next(algorithmIdentifier, der::kSequence) ||
        !inside.next(value)) {
        error = kDoesNotRead;
        return false;
    }
    Inside inAlgorithm(info.bytes(), algorithmIdentifier, inside.depth());
    Element parameters;
    if (!inAlgorithm.next(algorithm, der::kObjectId)) {
        error = kDoesNotRead;
        return false;
    }
    const bool hasParameters = !inAlgorithm.atEnd() && inAlgorithm.next(parameters);
    KeyOctets octets;
    if (!octets.read(info.bytes(), value, inside.depth())) {
        error = kDoesNotRead;
        return false;
    }
    const std::uint8_t* bytes = info.bytes();
    if (isObject(bytes, algorithm, kRsaEncryption) || isObject(bytes, algorithm, kRsaPss)) {
        return checkRsa(octets.key(), error);
    }
    if (isObject(bytes, algorithm, kDsa)) {
        DsaNumbers numbers;
        if (!hasParameters || !readDsaParameters(info, parameters, inAlgorithm.depth(), numbers) ||
            !octets.key().wholeInteger(numbers.x)) {
            error = kDoesNotRead;
            return false;
        }
        return checkDsaNumbers(numbers, error);
    }
    if (isObject(bytes, algorithm, kDhKeyAgreement) || isObject(bytes, algorithm, kDhPublicNumber)) {
        std::size_t p = 0;
        std::size_t x = 0;
        if (!hasParameters) {
            error = kDoesNotRead;
            return false;
        }
        if (!readDhParameters(info, parameters, inAlgorithm.depth(), p, error)) {
            return false;
        }
        if (!octets.key().wholeInteger(x)) {
            error = kDoesNotRead;
            return false;
        }
        return x <= p || tooLong("DH", "private value", x, p, error);
    }
    const bool sm2 = isObject(bytes, algorithm, kSm2);
    if (sm2 || isObject(bytes, algorithm, kEcPublicKey)) {
        const char* kind = sm2 ? "SM2" : "EC";
        if (hasParameters && !checkCurve(bytes, parameters, kind, error)) {
            return false;
        }
        return checkEc(octets.key(), kind, error);
    }
    if (isObject(bytes, algorithm, kX25519) || isObject(bytes, algorithm, kX448) ||
        isObject(bytes, algorithm, kEd25519) || isObject(bytes, algorithm, kEd448)) {
        return true;
    }
    error = "a key of an algorithm other than RSA, DSA, DH, EC, X25519, X448, Ed25519 and Ed448";
    return false;
}

// The names OpenSSL 3 decodes a private key from, as a private key: into
// `own` the algorithm's own structure the block may hold besides PKCS#8
// (kPkcs8: none). Its legacy reader takes "<name> PRIVATE KEY" for each
// algorithm with a structure of its own, comparing the name without case;
// its decoders take "SM2 PRIVATE KEY" as it stands.
bool keyBlock(std::string_view name, PrivateKeyEncoding& own) {
    own = PrivateKeyEncoding::kPkcs8;
    if (name == "PRIVATE KEY" || name == "ENCRYPTED PRIVATE KEY") {
        return true;
    }
    if (name == "SM2 PRIVATE KEY") {
        own = PrivateKeyEncoding::kSm2;
        return true;
    }
    constexpr std::string_view kSuffix = " PRIVATE KEY";
    if (!name.ends_with(kSuffix)) {
        return false;
    }
    const std::string_view algorithm = name.substr(0, name.size() - kSuffix.size());
    const auto is = [&](std::string_view expected) {
        return algorithm.size() == expected.size() &&
               std::equal(algorithm.begin(), algorithm.end(), expected.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == b;
               });
    };
    static const struct {
        std::string_view name;
        PrivateKeyEncoding encoding;
    } kAlgorithms[] = {
        {"RSA", PrivateKeyEncoding::kRsa}, {"DSA", PrivateKeyEncoding::kDsa}, {"EC", PrivateKeyEncoding::kEc}};
    for (const auto& entry : kAlgorithms) {
        if (is(entry.name)) {
            own = entry.encoding;
            return true;
        }
    }
    return false;
}

// Whether OpenSSL reads a block under `header` in the clear: without one,
// and under one of 10 characters or fewer, which its decoders pass over. A
// "Proc-Type: 4,ENCRYPTED" header seals the block with a password; any other
// longer header makes OpenSSL refuse the block.
bool readInTheClear(const char* header) {
    return header == nullptr || std::strlen(header) <= 10;
}

// A PrivateKeyInfo rather than an algorithm's own structure: its second
// element is the AlgorithmIdentifier, a SEQUENCE, where the others have an
// INTEGER or an OCTET STRING.
bool pkcs8Shaped(const std::uint8_t* bytes, std::size_t size) {
    Element outer;
    Element version;
    Element second;
    if (!der::readElement(bytes, 0, size, 0, outer) || outer.identifier != der::kSequence) {
        return false;
    }
    Inside inside(bytes, outer, 0);
    return inside.next(version, der::kInteger) && inside.next(second, der::kSequence);
}

}  // namespace

bool checkPrivateKeyShape(PrivateKeyEncoding encoding, const std::uint8_t* der, std::size_t size, std::string& error) {
    if (der == nullptr || size == 0) {
        error = kDoesNotRead;
        return false;
    }
    const Key key(der, size);
    switch (encoding) {
        case PrivateKeyEncoding::kPkcs8:
            return checkPkcs8(key, error);
        case PrivateKeyEncoding::kRsa:
            return checkRsa(key, error);
        case PrivateKeyEncoding::kDsa:
            return checkDsa(key, error);
        case PrivateKeyEncoding::kEc:
            return checkEc(key, "EC", error);
        case PrivateKeyEncoding::kSm2:
            return checkEc(key, "SM2", error);
    }
    error = kDoesNotRead;
    return false;
}

void visitPemPrivateKeys(std::string_view pemText, const std::function<bool(const PemPrivateKey&)>& visit) {
    if (pemText.size() > static_cast<std::size_t>(INT_MAX)) {
        return;
    }
    BIO* bio = BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size()));
    if (bio == nullptr) {
        return;
    }
    bool more = true;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (more) {
        const long left = static_cast<long>(BIO_pending(bio));
        if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
            // A block that does not read is passed over, as OpenSSL's key
            // reader passes it over; the end of the text ends the scan.
            if (left == 0 || static_cast<long>(BIO_pending(bio)) == left) {
                break;
            }
            continue;
        }
        PrivateKeyEncoding own = PrivateKeyEncoding::kPkcs8;
        if (keyBlock(name, own) && readInTheClear(header)) {
            const auto* der = static_cast<const std::uint8_t*>(data);
            const std::size_t size = static_cast<std::size_t>(length);
            const PrivateKeyEncoding encoding =
                own == PrivateKeyEncoding::kPkcs8 || pkcs8Shaped(der, size) ? PrivateKeyEncoding::kPkcs8 : own;
            more = visit(PemPrivateKey{encoding, der, size});
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
    // The end of the text reads as an error of its own.
    ERR_clear_error();
    BIO_free(bio);
}

bool checkPemPrivateKeys(std::string_view pemText, std::string& error) {
    bool within = true;
    visitPemPrivateKeys(pemText, [&](const PemPrivateKey& key) {
        std::string reason;
        if (checkPrivateKeyShape(key.encoding, key.der, key.size, reason) || reason == kDoesNotRead) {
            return true;
        }
        error = reason;
        within = false;
        return false;
    });
    return within;
}

}  // namespace Crypto
