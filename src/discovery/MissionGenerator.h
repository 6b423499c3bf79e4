// Sample missions: a JSON document of one presence group and a number of
// audio groups, with multicast addresses, ports, crypto passwords and an
// optional Veskapoint, ready for an application to load.
//
// Every value that looks random is drawn from key material derived from the
// key phrase and a certificate with its private key, so the same inputs give
// the same document apart from "meta"."created" and "generator"."execMs";
// "generator"."fieldHash" (SHA-256 of the key material) lets a holder of the
// same inputs recognise the mission.
//
// A generator is made for one generation on any thread and used by that
// thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/MissionKeyPool.h"

class MissionGenerator {
public:
    // The most audio groups one mission holds; a larger count is refused at
    // once (no key material is made for it).
    static constexpr std::int32_t kMaxGroupCount = 1000;
    // The longest relay host (a DNS name) and mission name taken; longer
    // ones are refused, since the host is copied into every group.
    static constexpr std::size_t kMaxRelayHostLength = 253;
    static constexpr std::size_t kMaxMissionNameLength = 256;
    // Attempts (each with fresh key material) at a mission whose groups are
    // all distinct, before the generation gives up.
    static constexpr std::uint32_t kMaxAttempts = 16;
    static constexpr std::size_t kPoolSize = 16384;

    MissionGenerator() = default;
    virtual ~MissionGenerator() = default;
    MissionGenerator(const MissionGenerator&) = delete;
    MissionGenerator& operator=(const MissionGenerator&) = delete;

    // The mission as JSON text (keys sorted, indented by 3 spaces), or the
    // empty text with an error line under "MissionGenerator" when the key
    // phrase, the certificate or the key is empty, the group count is above
    // kMaxGroupCount, the host or the name is longer than its limit, the key
    // material cannot be made (a certificate or key that does not read), or
    // every attempt gave groups that repeat an id, password, address or port.
    // A count of 0 or below gives the presence group alone. `veskapointHost`
    // null or empty: no Veskapoint entries; `missionName` null or empty:
    // "Sample Generated Mission". The certificate and key may be
    // certificate-store references.
    std::string generate(const char* keyPhrase, std::int32_t groupCount, const char* veskapointHost,
                         const char* missionName, const char* certificatePem, const char* privateKeyPem);

protected:
    // The kPoolSize bytes of key material of one attempt, from its seed text
    // and the certificate and key; false when they cannot be made.
    virtual bool makeKeyMaterial(const std::string& seed, const char* certificatePem, const char* privateKeyPem,
                                 std::vector<std::uint8_t>& out);

private:
    std::optional<MissionKeyPool> pool_;
    std::uint16_t portCounter_ = 0;
};

// The port of the next group after the one at `portCounter`, which it
// advances: one on, 13333 when outside 7000..60000, then odd for the
// presence group and even for an audio group.
std::uint16_t nextMissionGroupPort(std::uint16_t& portCounter, bool presenceGroup);

// "239.b0.b1.b2", where a byte of 0 or 255 at position k becomes k + 1.
std::string missionGroupAddress(const std::uint8_t bytes[3]);
