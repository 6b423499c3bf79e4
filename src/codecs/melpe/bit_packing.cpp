/*
 * Moves integer fields bit by bit through a cursor the caller owns, so successive calls carry on
 * where the last one stopped and a reader must repeat the writer's field order and widths.
 */
#include "codecs/melpe/bit_packing.h"

void pack_bits(int32_t value, uint8_t** byte, int16_t* bit, int count, int bits_per_byte) {
    for (int i = 0; i < count; ++i) {
        const uint8_t b = static_cast<uint8_t>((value >> i) & 1);
        if (*bit == 0) {
            **byte = b;
        } else {
            **byte = static_cast<uint8_t>(**byte | (b << *bit));
        }
        if (++*bit >= bits_per_byte) {
            *bit = 0;
            ++*byte;
        }
    }
}

int32_t unpack_bits(const uint8_t** byte, int16_t* bit, int count, int bits_per_byte) {
    int32_t value = 0;
    for (int i = 0; i < count; ++i) {
        // Nothing is sign-extended: -1 packed with a count of 3 reads back as 7.
        value |= static_cast<int32_t>((**byte >> *bit) & 1) << i;
        if (++*bit >= bits_per_byte) {
            *bit = 0;
            ++*byte;
        }
    }
    return value;
}
