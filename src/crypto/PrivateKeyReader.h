// Decoding private keys, and only keys whose parameters were checked first.
//
// OpenSSL is never handed a text to look for a key in: a PEM text is read
// block by block here (crypto/PrivateKeyShape.h: the blocks OpenSSL would
// take a private key from, whatever their names), each key's encoding is
// checked against the bounds, and only the checked bytes go to OpenSSL, with
// their structure and algorithm named, so it decodes exactly what was
// checked. Every way a key comes in (key texts and files, store elements,
// PKCS#12 bundles) reads it through here.
//
// Free functions without state; any thread. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/OpenSslHandles.h"
#include "crypto/PrivateKeyShape.h"

namespace Crypto {

// The key encoded in `der` as `encoding`, once checkPrivateKeyShape has
// found it within the bounds. An EC key whose explicit parameters are a
// named curve's becomes that curve's key, named as such (written back with
// the curve's name). Null when the key is beyond the bounds (`error` as
// checkPrivateKeyShape gives it) or does not decode (`error` is then "a key
// whose encoding does not read", or left as it was when OpenSSL refuses the
// key for what it checks itself).
EvpPkeyPtr decodePrivateKey(PrivateKeyEncoding encoding, const std::uint8_t* der, std::size_t size,
                            std::string& error);

// The first private key of `pemText` that decodes, as OpenSSL's PEM key
// reader takes the first (visitPemPrivateKeys names the blocks read). A key
// beyond the bounds ends the reading: null, with `error` naming the bound.
// Null with `error` left as it was when the text holds no key that decodes
// (encrypted keys are never decoded: no password is given).
EvpPkeyPtr readPemPrivateKey(std::string_view pemText, std::string& error);

// How many private keys OpenSSL has been asked to decode in this process;
// for tests, to count how often a key is read.
std::uint64_t privateKeyDecodeCount();

}  // namespace Crypto
