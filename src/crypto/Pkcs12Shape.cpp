#include "crypto/Pkcs12Shape.h"

#include <cstring>

namespace Crypto {
namespace {

constexpr const char* kNotABundle = "not a PKCS#12 bundle";
constexpr const char* kPartsDoNotRead = "the bundle's parts do not read";
constexpr const char* kBagsDoNotRead = "the bundle's bags do not read";

// Elements inside elements; OpenSSL reads no deeper either.
constexpr int kMaxEncodingDepth = 32;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kConstructedOctetString = 0x24;
constexpr std::uint8_t kExplicit0 = 0xa0;

// The contents of the object identifiers the outline names.
constexpr std::uint8_t kData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr std::uint8_t kEncryptedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x06};
constexpr std::uint8_t kCertBag[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x03};
constexpr std::uint8_t kSafeContentsBag[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x06};

// One element: its identifier octet (class, form and a tag number below 31;
// 0x1f and up for higher numbers) and where its contents lie. An element of
// indefinite length ends with two zero octets after `contentEnd`.
struct Element {
    std::uint8_t identifier = 0;
    std::size_t begin = 0;
    std::size_t contentBegin = 0;
    std::size_t contentEnd = 0;
    std::size_t end = 0;
};

// Reads the element at `position`, which must end by `limit`.
bool readElement(const std::uint8_t* bytes, std::size_t position, std::size_t limit, int depth, Element& element) {
    if (depth > kMaxEncodingDepth || position >= limit) {
        return false;
    }
    element.begin = position;
    element.identifier = bytes[position++];
    if ((element.identifier & 0x1f) == 0x1f) {
        // A tag number in base 128; four octets are more than any schema uses.
        for (int i = 0;; ++i) {
            if (position >= limit || i == 4) {
                return false;
            }
            if ((bytes[position++] & 0x80) == 0) {
                break;
            }
        }
    }
    if (position >= limit) {
        return false;
    }
    const std::uint8_t first = bytes[position++];
    element.contentBegin = position;
    if (first == 0x80) {
        // Indefinite: constructed, its elements up to the end-of-contents.
        if ((element.identifier & 0x20) == 0) {
            return false;
        }
        while (true) {
            if (limit - position >= 2 && bytes[position] == 0 && bytes[position + 1] == 0) {
                element.contentEnd = position;
                element.end = position + 2;
                return true;
            }
            Element inner;
            if (!readElement(bytes, position, limit, depth + 1, inner)) {
                return false;
            }
            position = inner.end;
        }
    }
    std::size_t length = first;
    if (first > 0x80) {
        const int octets = first & 0x7f;
        if (octets > 4) {
            return false;
        }
        length = 0;
        for (int i = 0; i < octets; ++i) {
            if (position >= limit) {
                return false;
            }
            length = (length << 8) | bytes[position++];
        }
    }
    if (length > limit - position) {
        return false;
    }
    element.contentBegin = position;
    element.contentEnd = position + length;
    element.end = element.contentEnd;
    return true;
}

// The elements inside a constructed one, in order.
class Inside {
public:
    Inside(const std::uint8_t* bytes, const Element& outer, int depth)
        : bytes_(bytes), position_(outer.contentBegin), end_(outer.contentEnd), depth_(depth + 1) {}

    bool atEnd() const { return position_ >= end_; }

    // The next element, which must have `identifier` (0: any).
    bool next(Element& element, std::uint8_t identifier = 0) {
        if (!readElement(bytes_, position_, end_, depth_, element) ||
            (identifier != 0 && element.identifier != identifier)) {
            return false;
        }
        position_ = element.end;
        return true;
    }

    int depth() const { return depth_; }

private:
    const std::uint8_t* bytes_;
    std::size_t position_;
    std::size_t end_;
    int depth_;
};

template <std::size_t N>
bool isObject(const std::uint8_t* bytes, const Element& element, const std::uint8_t (&contents)[N]) {
    return element.identifier == kObjectId && element.contentEnd - element.contentBegin == N &&
           std::memcmp(bytes + element.contentBegin, contents, N) == 0;
}

// The octets of an OCTET STRING, primitive or constructed of pieces.
bool appendOctets(const std::uint8_t* bytes, const Element& element, int depth, std::vector<std::uint8_t>& out) {
    if (element.identifier == kOctetString) {
        out.insert(out.end(), bytes + element.contentBegin, bytes + element.contentEnd);
        return true;
    }
    if (element.identifier != kConstructedOctetString) {
        return false;
    }
    Inside pieces(bytes, element, depth);
    while (!pieces.atEnd()) {
        Element piece;
        if (!pieces.next(piece) || !appendOctets(bytes, piece, pieces.depth(), out)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool checkPkcs12Size(std::uint64_t size, std::string& error) {
    if (size <= kMaxPkcs12Bytes) {
        return true;
    }
    error = "the bundle is " + std::to_string(size) + " bytes, above the limit of " + std::to_string(kMaxPkcs12Bytes);
    return false;
}

bool readPkcs12Outline(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& safe,
                       std::string& error) {
    safe.clear();
    if (!checkPkcs12Size(size, error)) {
        return false;
    }
    // PFX: SEQUENCE { version, authSafe ContentInfo, macData OPTIONAL }.
    Element pfx;
    Element version;
    Element authSafe;
    Element type;
    if (bytes == nullptr || !readElement(bytes, 0, size, 0, pfx) || pfx.identifier != kSequence) {
        error = kNotABundle;
        return false;
    }
    Inside inPfx(bytes, pfx, 0);
    if (!inPfx.next(version, kInteger) || !inPfx.next(authSafe, kSequence)) {
        error = kNotABundle;
        return false;
    }
    Inside inAuthSafe(bytes, authSafe, inPfx.depth());
    if (!inAuthSafe.next(type, kObjectId)) {
        error = kNotABundle;
        return false;
    }
    if (!isObject(bytes, type, kData)) {
        error = "the bundle's contents are not plain data (a bundle signed with a public key is not read)";
        return false;
    }
    Element content;
    Element octets;
    if (!inAuthSafe.next(content, kExplicit0)) {
        error = kNotABundle;
        return false;
    }
    Inside inContent(bytes, content, inAuthSafe.depth());
    if (!inContent.next(octets) || !appendOctets(bytes, octets, inContent.depth(), safe)) {
        safe.clear();
        error = kNotABundle;
        return false;
    }
    return true;
}

bool listPkcs12Parts(const std::uint8_t* bytes, std::size_t size, std::vector<Pkcs12Part>& parts,
                     std::string& error) {
    parts.clear();
    Element safe;
    if (bytes == nullptr || !readElement(bytes, 0, size, 0, safe) || safe.identifier != kSequence) {
        error = kPartsDoNotRead;
        return false;
    }
    Inside inSafe(bytes, safe, 0);
    while (!inSafe.atEnd()) {
        if (parts.size() == kMaxPkcs12Parts) {
            error = "the bundle holds more than " + std::to_string(kMaxPkcs12Parts) + " parts";
            parts.clear();
            return false;
        }
        Element part;
        Element type;
        if (!inSafe.next(part, kSequence)) {
            error = kPartsDoNotRead;
            parts.clear();
            return false;
        }
        Inside inPart(bytes, part, inSafe.depth());
        if (!inPart.next(type, kObjectId)) {
            error = kPartsDoNotRead;
            parts.clear();
            return false;
        }
        Pkcs12Part entry;
        entry.kind = isObject(bytes, type, kData)            ? Pkcs12Part::Kind::kData
                     : isObject(bytes, type, kEncryptedData) ? Pkcs12Part::Kind::kEncrypted
                                                             : Pkcs12Part::Kind::kOther;
        entry.offset = part.begin;
        entry.length = part.end - part.begin;
        parts.push_back(entry);
    }
    return true;
}

bool Pkcs12BagTally::add(const std::uint8_t* bytes, std::size_t size, std::string& error) {
    error.clear();
    Element contents;
    if (bytes == nullptr || !readElement(bytes, 0, size, 0, contents) || contents.identifier != kSequence) {
        error = kBagsDoNotRead;
        return false;
    }
    return addContents(bytes, contents.begin, contents.end, 0, error);
}

// SafeContents: SEQUENCE OF SafeBag, the element at `begin`.
bool Pkcs12BagTally::addContents(const std::uint8_t* bytes, std::size_t begin, std::size_t end, int nesting,
                                 std::string& error) {
    Element contents;
    if (!readElement(bytes, begin, end, nesting, contents) || contents.identifier != kSequence) {
        error = kBagsDoNotRead;
        return false;
    }
    Inside inContents(bytes, contents, nesting);
    while (!inContents.atEnd()) {
        Element bag;
        if (!inContents.next(bag, kSequence) || !addBag(bytes, bag.begin, bag.end, nesting, error)) {
            if (error.empty()) {
                error = kBagsDoNotRead;
            }
            return false;
        }
    }
    return true;
}

// SafeBag: SEQUENCE { bagId, [0] EXPLICIT bagValue, bagAttributes OPTIONAL }.
bool Pkcs12BagTally::addBag(const std::uint8_t* bytes, std::size_t begin, std::size_t end, int nesting,
                            std::string& error) {
    if (++bags_ > kMaxPkcs12Bags) {
        error = "the bundle holds more than " + std::to_string(kMaxPkcs12Bags) + " bags";
        return false;
    }
    Element bag;
    Element type;
    Element wrapper;
    Element value;
    if (!readElement(bytes, begin, end, nesting, bag)) {
        return false;
    }
    Inside inBag(bytes, bag, nesting);
    if (!inBag.next(type, kObjectId) || !inBag.next(wrapper, kExplicit0)) {
        return false;
    }
    Inside inWrapper(bytes, wrapper, inBag.depth());
    if (!inWrapper.next(value)) {
        return false;
    }
    if (isObject(bytes, type, kSafeContentsBag)) {
        if (nesting + 1 > kMaxPkcs12Nesting) {
            error = "the bundle's bags are nested more than " + std::to_string(kMaxPkcs12Nesting) + " deep";
            return false;
        }
        return addContents(bytes, value.begin, value.end, nesting + 1, error);
    }
    if (!isObject(bytes, type, kCertBag)) {
        return true;
    }
    // CertBag: SEQUENCE { certId, [0] EXPLICIT certValue }.
    Element certificateType;
    Element certificateWrapper;
    Inside inValue(bytes, value, inWrapper.depth());
    if (value.identifier != kSequence || !inValue.next(certificateType, kObjectId) ||
        !inValue.next(certificateWrapper, kExplicit0)) {
        return false;
    }
    if (++certificates_ > kMaxPkcs12Certificates) {
        error = "the bundle holds more than " + std::to_string(kMaxPkcs12Certificates) + " certificates";
        return false;
    }
    certificateBytes_ += certificateWrapper.contentEnd - certificateWrapper.contentBegin;
    if (certificateBytes_ > kMaxPkcs12CertificateBytes) {
        error = "the bundle's certificates take more than " + std::to_string(kMaxPkcs12CertificateBytes) + " bytes";
        return false;
    }
    return true;
}

}  // namespace Crypto
