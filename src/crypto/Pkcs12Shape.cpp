/*
 * Walks the nested DER/BER elements of a PKCS#12 bundle and stops with an error text as soon as
 * the structure does not fit or a bound is passed. The steps build on each other:
 * readPkcs12Outline yields the authenticated safe's bytes, listPkcs12Parts takes those bytes and
 * returns ranges within them, and Pkcs12BagTally takes the bags of one part at a time. Nothing is
 * decrypted here, so an encrypted part must be decrypted before its bags can be tallied. The tally
 * recurses between addContents and addBag, and its two counters run on across calls, which makes
 * the limits apply to a whole bundle when one tally serves all its parts.
 */
#include "crypto/Pkcs12Shape.h"

#include "crypto/DerReader.h"

namespace Crypto {
namespace {

using der::appendOctets;
using der::Element;
using der::Inside;
using der::isObject;
using der::kExplicit0;
using der::kInteger;
using der::kObjectId;
using der::kSequence;
using der::readElement;

constexpr const char* kNotABundle = "not a PKCS#12 bundle";
constexpr const char* kPartsDoNotRead = "the bundle's parts do not read";
constexpr const char* kBagsDoNotRead = "the bundle's bags do not read";

// The contents of the object identifiers the outline names.
constexpr std::uint8_t kData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr std::uint8_t kEncryptedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x06};
constexpr std::uint8_t kCertBag[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x03};
constexpr std::uint8_t kSafeContentsBag[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x06};

}  // namespace

bool checkPkcs12Size(std::uint64_t size, std::string& error) {
    // The limit itself passes: 1048576 bytes are accepted, 1048577 are refused.
    if (size <= kMaxPkcs12Bytes) {
        return true;
    }
    error = "the bundle is " + std::to_string(size) + " bytes, above the limit of " + std::to_string(kMaxPkcs12Bytes);
    return false;
}

bool readPkcs12Outline(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& safe,
                       std::string& error) {
    // Emptied first because appendOctets adds to the vector, and so that every early return leaves
    // the caller no stale bytes.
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
    // Only the version's presence as an INTEGER matters; its value is not compared. Reading stops
    // after authSafe, so a macData that follows is not examined.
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
    // No identifier is asked of the element here; appendOctets decides whether it is a string it
    // can join. It may fail after some pieces were added, hence the clear below.
    if (!inContent.next(octets) || !appendOctets(bytes, octets, inContent.depth(), safe)) {
        safe.clear();
        error = kNotABundle;
        return false;
    }
    return true;
}

bool listPkcs12Parts(const std::uint8_t* bytes, std::size_t size, std::vector<Pkcs12Part>& parts, std::string& error) {
    parts.clear();
    Element safe;
    if (bytes == nullptr || !readElement(bytes, 0, size, 0, safe) || safe.identifier != kSequence) {
        error = kPartsDoNotRead;
        return false;
    }
    Inside inSafe(bytes, safe, 0);
    while (!inSafe.atEnd()) {
        // Tested only while another element remains, so exactly 16 parts pass and a 17th is
        // refused before it is read.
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
        // An unknown type is no error: the part is listed as kOther and still counts towards the
        // limit.
        entry.kind = isObject(bytes, type, kData)            ? Pkcs12Part::Kind::kData
                     : isObject(bytes, type, kEncryptedData) ? Pkcs12Part::Kind::kEncrypted
                                                             : Pkcs12Part::Kind::kOther;
        // The range covers the whole ContentInfo, its header included, and is relative to `bytes`,
        // so it is of use only with the same safe.
        entry.offset = part.begin;
        entry.length = part.end - part.begin;
        parts.push_back(entry);
    }
    return true;
}

bool Pkcs12BagTally::add(const std::uint8_t* bytes, std::size_t size, std::string& error) {
    // An empty `error` is a signal further down: addBag returns false without a text when a bag
    // does not read, and addContents then fills in the general one. A text left from an earlier
    // call would hide that.
    error.clear();
    Element contents;
    if (bytes == nullptr || !readElement(bytes, 0, size, 0, contents) || contents.identifier != kSequence) {
        error = kBagsDoNotRead;
        return false;
    }
    // Passes the element's full range, header included, because addContents reads the SEQUENCE
    // again from its start. Nesting 0 is the outermost level.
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
            // A text already set names a passed bound or comes from a nested level, and is kept.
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
    // Counted before the bag is read and whatever its type, so a container bag costs one as well
    // as each bag inside it. With a limit of 1024, the 1025th bag fails.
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
        // Bounds the recursion between addBag and addContents. Containers may open levels 1 to 4;
        // one found at level 4 would open level 5 and is refused.
        if (nesting + 1 > kMaxPkcs12Nesting) {
            error = "the bundle's bags are nested more than " + std::to_string(kMaxPkcs12Nesting) + " deep";
            return false;
        }
        return addContents(bytes, value.begin, value.end, nesting + 1, error);
    }
    // Other types, such as key bags, add to bags_ alone, and their values are not looked into.
    if (!isObject(bytes, type, kCertBag)) {
        return true;
    }
    // CertBag: SEQUENCE { certId, [0] EXPLICIT certValue }.
    Element certificateType;
    Element certificateWrapper;
    Inside inValue(bytes, value, inWrapper.depth());
    // The certificate's type must be present but is not compared, so a certificate of any type
    // counts. A malformed bag returns before certificates_ is raised.
    if (value.identifier != kSequence || !inValue.next(certificateType, kObjectId) ||
        !inValue.next(certificateWrapper, kExplicit0)) {
        return false;
    }
    if (++certificates_ > kMaxPkcs12Certificates) {
        error = "the bundle holds more than " + std::to_string(kMaxPkcs12Certificates) + " certificates";
        return false;
    }
    return true;
}

}  // namespace Crypto
