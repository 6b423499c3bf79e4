/*
 * Walks DER and BER encodings by offsets into the caller's bytes. readElement finds the bounds of
 * one element and calls itself only for indefinite lengths, whose end is known just by reading the
 * elements inside. appendOctets descends through Inside, which calls readElement for each piece,
 * and integerBits works on bounds already read.
 */
#include "crypto/DerReader.h"

namespace Crypto::der {

bool readElement(const std::uint8_t* bytes, std::size_t position, std::size_t limit, int depth, Element& element) {
    // The depth test bounds the recursion on nested indefinite lengths, so hostile nesting cannot
    // exhaust the stack.
    if (depth > kMaxDepth || position >= limit) {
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
            // Two zero octets end the contents: `contentEnd` stops before them and `end` lies
            // after them. `position` does not pass `limit`, so the subtraction cannot wrap.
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
        // The low seven bits count the length octets that follow: 82 01 00 means two octets and a
        // length of 256. At most four are accepted, which keeps the value within 32 bits.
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
    // Compared by subtraction because `position + length` could overflow where std::size_t has 32
    // bits.
    if (length > limit - position) {
        return false;
    }
    element.contentBegin = position;
    element.contentEnd = position + length;
    element.end = element.contentEnd;
    return true;
}

bool appendOctets(const std::uint8_t* bytes, const Element& element, int depth, std::vector<std::uint8_t>& out) {
    if (element.identifier == kOctetString) {
        out.insert(out.end(), bytes + element.contentBegin, bytes + element.contentEnd);
        return true;
    }
    if (element.identifier != kConstructedOctetString) {
        return false;
    }
    // Pieces may themselves be constructed, so each goes through this function again, one level
    // deeper. On failure `out` keeps the pieces already appended.
    Inside pieces(bytes, element, depth);
    while (!pieces.atEnd()) {
        Element piece;
        if (!pieces.next(piece) || !appendOctets(bytes, piece, pieces.depth(), out)) {
            return false;
        }
    }
    return true;
}

std::size_t integerBits(const std::uint8_t* bytes, const Element& element) {
    std::size_t at = element.contentBegin;
    while (at < element.contentEnd && bytes[at] == 0) {
        ++at;
    }
    if (at == element.contentEnd) {
        return 0;
    }
    // Counts whole octets, then takes off the leading zero bits of the first one. 01 00 01 gives
    // 24 - 7 = 17, and 00 80 gives 8. The first octet is not zero here, so the loop ends.
    std::size_t bits = 8 * (element.contentEnd - at);
    for (std::uint8_t top = bytes[at]; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) {
        --bits;
    }
    return bits;
}

}  // namespace Crypto::der
