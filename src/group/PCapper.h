// PCapper: one capture file in the classic pcap format (little-endian,
// version 2.4, snapshot length 8192, Ethernet link type), holding the
// datagrams a group sends or receives. A group sees payloads only, so each
// record carries a synthetic Ethernet, IPv4 (0.0.0.0 to 0.0.0.0, TTL 63) and
// UDP (port 998 to 999) header in front of the datagram.
//
// With a size limit, a record that would take the record bytes written past
// it empties the file first, which then starts over with a new header.
//
// Threads: one direction's capturer is used by one thread at a time (the
// transport's reader for reception, "engineMainQ" for transmission); not
// locked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class PCapper {
public:
    static constexpr std::size_t kFileHeaderLength = 24;
    static constexpr std::size_t kRecordPrefixLength = 58;

    PCapper() = default;
    ~PCapper();
    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;

    // Opens `path` ("wb" for writing, "rb" otherwise) with a limit of
    // `maxMb` x 1000000 record bytes (0: none); writing puts the file header
    // first. True when open.
    bool open(const std::string& path, bool forWriting, std::uint32_t maxMb);
    // Writes to `file` (opened for writing at its start; taken over, null:
    // not open) the same way.
    bool open(std::FILE* file, std::uint32_t maxMb);
    // Appends one record of `n` bytes and flushes; nothing without a file or
    // bytes.
    void write(const std::uint8_t* bytes, std::size_t n);
    void close();

    bool isOpen() const { return file_ != nullptr; }
    // Record bytes written since the file was (re)opened.
    std::uint64_t written() const { return written_; }

private:
    // Takes `file` and writes the header when writing.
    bool start(std::FILE* file);
    // Empties the file and starts it over.
    bool restart();

    bool forWriting_ = false;
    std::FILE* file_ = nullptr;
    std::uint64_t limit_ = 0;
    std::uint64_t written_ = 0;
};
