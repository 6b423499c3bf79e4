// Random bytes for per-packet values (IVs and IV-pool offsets) from a
// deterministic random bit generator of the calling thread's own: OpenSSL's
// CTR-DRBG (AES-256) seeded from, and reseeded on OpenSSL's schedule by, the
// library's primary generator, and reseeded at its next use in a child after
// fork. The thread draws 4096 bytes per generator call and hands each byte
// out once, so a packet's IV costs a copy instead of a generator call (whose
// state update re-keys its cipher). Where the thread's generator cannot be
// made, and for requests over 4096 bytes, the bytes come from RAND_bytes.
//
// Threads: any thread; every thread draws from its own generator, freed when
// the thread ends.
#pragma once

#include <cstddef>

namespace Crypto {

// Fills `count` bytes; false when no generator could produce them.
bool packetRandomBytes(unsigned char* out, std::size_t count) noexcept;

}  // namespace Crypto
