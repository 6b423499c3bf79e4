// A small reader of DER and BER encodings, for looking at what a file holds
// (a PKCS#12 bundle's outline, a private key's parameters) before OpenSSL
// turns it into objects of its own.
//
// It reads one element at a time in place: its identifier octet, where its
// contents lie, where it ends. Lengths of indefinite form (BER) are followed
// to their end-of-contents octets. Nothing is allocated or copied but by
// appendOctets. Free functions and plain values without locks; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Crypto::der {

// Elements inside elements; OpenSSL reads no deeper either.
inline constexpr int kMaxDepth = 32;

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectId = 0x06;
inline constexpr std::uint8_t kConstructedOctetString = 0x24;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kExplicit0 = 0xa0;

// One element: its identifier octet (class, form and a tag number below 31;
// 0x1f and up for higher numbers) and where its contents lie. An element of
// indefinite length ends with two zero octets after `contentEnd`.
struct Element {
    std::uint8_t identifier = 0;
    std::size_t begin = 0;
    std::size_t contentBegin = 0;
    std::size_t contentEnd = 0;
    std::size_t end = 0;

    std::size_t contentLength() const { return contentEnd - contentBegin; }
};

// Reads the element at `position`, which must end by `limit`; `depth` is how
// deep it sits (at most kMaxDepth).
bool readElement(const std::uint8_t* bytes, std::size_t position, std::size_t limit, int depth, Element& element);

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

    // The next element when it has `identifier`; false, and nothing read,
    // when there is none or it is another.
    bool nextIf(Element& element, std::uint8_t identifier) {
        if (atEnd() || bytes_[position_] != identifier) {
            return false;
        }
        return next(element, identifier);
    }

    int depth() const { return depth_; }

private:
    const std::uint8_t* bytes_;
    std::size_t position_;
    std::size_t end_;
    int depth_;
};

// True when `element` is the object identifier whose contents are `contents`.
template <std::size_t N>
bool isObject(const std::uint8_t* bytes, const Element& element, const std::uint8_t (&contents)[N]) {
    return element.identifier == kObjectId && element.contentLength() == N &&
           std::memcmp(bytes + element.contentBegin, contents, N) == 0;
}

// The octets of an OCTET STRING, primitive or constructed of pieces.
bool appendOctets(const std::uint8_t* bytes, const Element& element, int depth, std::vector<std::uint8_t>& out);

// The bits of the INTEGER `element` read as a magnitude (its sign octet and
// leading zero octets not counted): 0 for zero, and what a negative number's
// encoding spans otherwise.
std::size_t integerBits(const std::uint8_t* bytes, const Element& element);

}  // namespace Crypto::der
