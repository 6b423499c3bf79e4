// MD5 (RFC 1321), used to fingerprint gateway and radio data during
// discovery. Not for security: MD5 is broken against collisions.
#pragma once

#include <cstddef>
#include <string>

// The MD5 digest of `length` bytes at `data` as 32 upper-case hexadecimal
// characters. A null `data` counts as no bytes.
std::string md5(const void* data, std::size_t length);
