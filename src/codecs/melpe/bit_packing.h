/*
 * MELPe bit writer and reader: fields go least significant bit first into
 * bytes that fill from their least significant bit, either eight bits per
 * byte (a coded frame) or one bit per byte (a bit buffer that is permuted
 * afterwards). Pure functions over the caller's buffers; any thread.
 */
#pragma once

#include <cstdint>

/* Writes the `count` low bits of value, lowest first, at (*byte, *bit) and
 * advances the position. A bit written at position 0 of a byte clears the
 * rest of that byte; after the last position of a byte (bits_per_byte 8 or
 * 1) the writer moves to the next byte. */
void pack_bits(int32_t value, uint8_t** byte, int16_t* bit, int count, int bits_per_byte);

/* Reads `count` bits written as above: the first bit read becomes the
 * field's least significant bit. */
int32_t unpack_bits(const uint8_t** byte, int16_t* bit, int count, int bits_per_byte);
