// The outline of a PKCS#12 bundle, read from its encoding before OpenSSL
// parses it, and the bounds every bundle keeps.
//
// OpenSSL turns each part, bag and certificate of a bundle into objects of
// its own, several times the encoding's size, and decrypts every encrypted
// part however many there are: a few megabytes of small bags or parts keep a
// thread busy for tens of seconds and take hundreds of megabytes. Bundles
// that people make hold a certificate, its key and a chain of a few CA
// certificates in two or three parts. So the bundle's size is bounded, then
// its parts are counted before OpenSSL reads them, and each part's bags
// (plain ones, or an encrypted part's once decrypted) are counted and their
// nesting measured before OpenSSL parses the bags. The encoding may be BER
// (indefinite lengths, constructed strings), as some tools write it and
// OpenSSL reads it.
//
// Free functions and a plain tally without locks; any thread. Nothing here
// allocates beyond the safe's bytes and the list of parts, or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Crypto {

// A bundle's whole encoding.
inline constexpr std::size_t kMaxPkcs12Bytes = std::size_t{1} << 20;
// Parts of its authenticated safe (plain, encrypted or other).
inline constexpr std::size_t kMaxPkcs12Parts = 16;
// Certificate bags: as many certificates as a store element keeps, a trust
// bundle of every public root with room to spare (Debian's has 144, a Java
// keystore of trusted certificates some 150; bundles of up to 300 are made).
// Their bytes are bounded by the bundle's.
inline constexpr std::size_t kMaxPkcs12Certificates = 512;
// Safe bags of every kind, nested ones included: two for each certificate.
inline constexpr std::size_t kMaxPkcs12Bags = 2 * kMaxPkcs12Certificates;
// Safe-contents bags inside safe-contents bags (tools write none).
inline constexpr int kMaxPkcs12Nesting = 4;

// True when a bundle of `size` bytes is within kMaxPkcs12Bytes; else false
// with `error` naming both, so that a caller can refuse a bundle before it
// copies it.
bool checkPkcs12Size(std::uint64_t size, std::string& error);

// Checks that `bytes` is at most kMaxPkcs12Bytes and opens as a PFX whose
// authenticated safe is plain data (password integrity, the only mode
// OpenSSL reads), and gives the safe's bytes in `safe` (the pieces of a
// constructed string joined). False with `error`: "not a PKCS#12 bundle"
// when the outline does not read, else a text naming the bound or the mode.
bool readPkcs12Outline(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& safe,
                       std::string& error);

// One part of the authenticated safe: where its ContentInfo lies in the
// safe's bytes and what it holds.
struct Pkcs12Part {
    enum class Kind { kData, kEncrypted, kOther };
    Kind kind = Kind::kOther;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The parts of the authenticated safe `bytes` (the content of the bundle's
// data), at most kMaxPkcs12Parts. False with `error` when they do not read
// or are too many.
bool listPkcs12Parts(const std::uint8_t* bytes, std::size_t size, std::vector<Pkcs12Part>& parts, std::string& error);

// What the bags of one bundle hold so far.
class Pkcs12BagTally {
public:
    // Adds the bags of the SafeContents `bytes` (a plain part's content, or an
    // encrypted part's once decrypted). False with `error` naming the bound
    // passed, or "the bundle's bags do not read"; the tally is then of no
    // further use.
    bool add(const std::uint8_t* bytes, std::size_t size, std::string& error);

    std::size_t bags() const { return bags_; }
    std::size_t certificates() const { return certificates_; }

private:
    bool addContents(const std::uint8_t* bytes, std::size_t begin, std::size_t end, int nesting, std::string& error);
    bool addBag(const std::uint8_t* bytes, std::size_t begin, std::size_t end, int nesting, std::string& error);

    std::size_t bags_ = 0;
    std::size_t certificates_ = 0;
};

}  // namespace Crypto
