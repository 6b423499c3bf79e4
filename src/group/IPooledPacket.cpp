/*
 * Runs a cipher over a packet's wire bytes by way of a scratch buffer, then copies the result
 * back.
 */
#include "group/IPooledPacket.h"

#include "crypto/Transformer.h"

bool IPooledPacket::transformWire(Crypto::Transformer* transformer, SmartBuffer<std::uint8_t>& wire,
                                  SmartBuffer<std::uint8_t>& scratch) {
    if (transformer == nullptr || wire.isFixed()) {
        return false;
    }
    // Encryption adds at most one IV and one cipher block; decryption shrinks.
    scratch.allocate(wire.length() + Crypto::Transformer::kEncryptOverhead);
    // Output goes to scratch first, so a zero result leaves the input in wire intact.
    const std::uint64_t produced = transformer->process(wire.data(), wire.length(), 0, scratch.data());
    if (produced == 0) {
        return false;
    }
    wire.assign(scratch.data(), produced);
    return true;
}
