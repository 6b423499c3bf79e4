// RIFF/WAVE files of 16-bit PCM with the engine's own chunks: writing,
// signing, reading and verifying. Timeline events and recordings are stored
// this way; the file microphone reads its WAVE files through here.
//
// Layout (integers little-endian): "RIFF", u32 file size - 8, "WAVE", then
// chunks, each a FOURCC, a u32 body size and the body. RIFF keeps chunks on
// even offsets: an odd body is followed by one pad byte that its size does
// not count. The writer never writes an odd size: for an odd length n the
// size field says n + 1 and one zero byte follows, so its files read alike
// whether a reader steps over pads or not. The reader steps over the pad
// after every odd body, and reads a file whose last body is odd and ends the
// file without its pad (its RIFF size counting that pad or not). Where a
// writer left a pad out in the middle of a file, against RIFF, the reader
// reads on from the byte after the body: when the offset after the pad holds
// no chunk header that fits the file (four printable characters, a size
// within what is left, and a chunk that ends the file or is followed by
// another such header) and the offset after the body holds one; a warning
// names the file and the first such chunk. The writer emits, in order:
//   "json"  when given: the JSON text and its NUL;
//   "fmt "  16 bytes: format 1 (PCM), channels, rate, rate x channels x 2,
//           channels x 2, 16 bits;
//   "data"  the samples, interleaved;
//   "cert"  signed files: the signer's certificate as PEM text and its NUL;
//   "sig "  signed files: the signature as upper-case hexadecimal and its NUL.
// The signature (SHA-256) covers every byte from offset 8 ("WAVE") to the end
// of the "cert" chunk, pads included; the reader feeds its verifier the same
// bytes: "WAVE" and every chunk but "sig ", header, body and pad, in file
// order.
// A signature proves that the bytes are those the holder of the certificate's
// key wrote; whether that certificate is to be trusted is for the caller to
// judge. The "cert" chunk is only ever read as PEM text: a text that names a
// file or a store element instead is an invalid certificate.
//
// Free functions without state; any thread. Each call opens, reads or writes
// and closes one file (once: a read never opens its file a second time);
// callers serialise the use of one file. Failures are
// one error line under "RiffUtils" and a false result; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "config/IVerifier.h"
#include "platform/AtomicFile.h"
#include "timeline/ISigner.h"

class RateLimitedLines;

namespace RiffUtils {

// Writes one chunk at the stream's position: the 8-byte header (length + 1
// in its size field when the length is odd), then, when `body` is not null
// and `length` not 0, the body and for an odd length one zero byte. With a
// signer each piece (header, body, pad) is fed to it before it is written;
// `counter`, when given, grows by every byte written. False as soon as a
// write is short, or when an odd `length` leaves no room for the pad.
bool writeChunk(std::FILE* file, const char* fourcc, const void* body, std::uint32_t length, std::uint64_t* counter,
                ISigner* signer);

// Writes "RIFF" and `riffSize` at offset 0. False when the seek or the write
// fails.
bool updateRiffHeader(std::FILE* file, std::uint32_t riffSize);

// Writes `sampleCount` samples of `channels` interleaved channels at
// `sampleRate` Hz as a WAVE file, with a "json" chunk when `json` is not
// null, signed when `signer` is given (initialised; the writer feeds and
// finishes it). The file appears whole or not at all: it is written under a
// temporary name in the same folder, flushed to disk and renamed over `path`
// (permission bits 0600). A failed write leaves `path` as it was. With a
// signer whose certificate or signature is missing no file is made: the
// writer never falls back to an unsigned one. Channels must be 1 to 32767
// and the file must fit the 32-bit RIFF size. With a `folderFd` (a folder
// open as a descriptor) the file is `path`'s last component in that folder
// (platform::AtomicFileWriter). Its error lines go through `lines` when
// given (a writer that outside traffic can make write again and again).
bool writeWaveFile(const std::string& path, int channels, std::uint32_t sampleRate, const std::int16_t* samples,
                   std::size_t sampleCount, const char* json, ISigner* signer, int folderFd = -1,
                   RateLimitedLines* lines = nullptr);
// The two halves of writeWaveFile without its commit, for a writer of many
// files that flushes them side by side and then commits each
// (platform::AtomicFileWriter::commit): openWaveFile opens `file` for `path`
// (permission bits 0600) in `folderFd` when given; writeWaveInto writes the
// file into it and leaves it uncommitted. False, with the line writeWaveFile
// would write and the writer abandoned, on failure; errno then tells why
// when a call of the system refused it (a disk without room: ENOSPC).
bool openWaveFile(platform::AtomicFileWriter& file, const std::string& path, int folderFd = -1,
                  RateLimitedLines* lines = nullptr);
bool writeWaveInto(platform::AtomicFileWriter& file, const std::string& path, int channels, std::uint32_t sampleRate,
                   const std::int16_t* samples, std::size_t sampleCount, const char* json, ISigner* signer,
                   RateLimitedLines* lines = nullptr);

// Finds the first chunk `fourcc` of the RIFF/WAVE file open as `file`, after
// checking the RIFF header, its size (file size - 8, or one more where the
// last chunk's pad is missing) and the "WAVE" tag.
// `size` receives the chunk's size field; `body` its `size` bytes, or nothing
// when the size is 0 or the body cannot be read whole. False when the header
// is invalid, a chunk header announces more than file size - 8 bytes, or no
// such chunk exists. The stream's position is restored.
bool findChunk(std::FILE* file, const char* fourcc, std::vector<std::uint8_t>& body, std::uint32_t& size);

// Where a read delivers what it finds. Every member is optional (null: not
// wanted). channels, sampleRate, json, certificate and signature are filled
// as the reader meets them, so a failed read leaves what it had found;
// sampleCount once every chunk was read; samples only on success.
struct WaveOutputs {
    // From the "fmt " chunk.
    int* channels = nullptr;
    std::uint32_t* sampleRate = nullptr;
    // Every "data" chunk's bytes (without their pads), concatenated, as
    // 16-bit samples; an odd byte at the end, half a sample, is dropped.
    std::vector<std::int16_t>* samples = nullptr;
    // Bytes of all "data" chunks / 2, whatever the channel count.
    std::uint64_t* sampleCount = nullptr;
    // The "json" chunk's text (up to its first NUL).
    std::string* json = nullptr;
    // The "cert" chunk's text (up to its first NUL).
    std::string* certificate = nullptr;
    // The "sig " chunk's text (up to its first NUL).
    std::string* signature = nullptr;
};

// How a read treats a file it found rather than one it was given (the
// rebuild reads whatever lies in the timeline folder).
struct WaveReadBounds {
    // The largest "json" chunk (its size field: text, NUL and pad) read: a
    // larger one fails the read, with its line, before a byte of it is read.
    std::uint64_t maxJsonChunkBytes = std::numeric_limits<std::uint32_t>::max();
    // Where the read's error lines go (null: straight to the log): a reader
    // of many files writes a few lines, not one per file.
    RateLimitedLines* lines = nullptr;
};

// Reads the WAVE file `path`. Without a verifier, true means the structure
// was read: "fmt " present, 16-bit PCM (format 1 with or without its
// extension bytes, or WAVE_FORMAT_EXTENSIBLE with the PCM sub-format),
// every chunk whole. With one, true
// also means the "cert" chunk gave the verifier its certificate and the
// "sig " chunk's signature matches the covered bytes. Every reason for false
// is logged. When `synthesise` is set, json is wanted and the file carries
// none, a successful read makes up a timeline event description from the
// file: {"ondrixEvent":{"id":<file name without extension>,"groupId":<name
// of its folder>,"type":1,"direction":4,"started":<ended - duration>,
// "ended":<modification time, ms since 1970>,"inProgress":false,
// "audio":{"ms":<sampleCount / channels / (rate / 1000)>,"samples":
// <sampleCount>},"uri":"file://<path as given>"}} (ms is 0 for a rate of 0).
// What the read holds is what it delivers, whatever sizes the file declares:
// a chunk body that is neither wanted nor verified is passed over unread,
// and the "json" text is read in pieces up to its first NUL (a body of
// zeros, a sparse file's hole, costs one piece).
bool readWaveFile(const std::string& path, const WaveOutputs& outputs, IVerifier* verifier, bool synthesise,
                  const WaveReadBounds& bounds = {});

// The same with one argument per output, each optional (null: not wanted).
bool readWaveFile(const std::string& path, int* channels, std::uint32_t* sampleRate, std::vector<std::int16_t>* samples,
                  std::uint64_t* sampleCount, std::string* json, IVerifier* verifier, bool synthesise,
                  std::string* certificate, std::string* signature);

// The reader over a file image already in memory (`size` bytes at `bytes`),
// with `name` standing for the path in log lines. Checks and outputs as
// readWaveFile, without the made-up description. Reads nothing outside the
// image and allocates no more than a few times its size, so any bytes may be
// given: this is the entry point for fuzzing the reader.
bool readWaveImage(const std::uint8_t* bytes, std::size_t size, const char* name, const WaveOutputs& outputs,
                   IVerifier* verifier, const WaveReadBounds& bounds = {});

// One file read whole through one open: its bytes and that same file's
// modification time. Several reads of one image (a description, then a
// verification) judge the same bytes, whatever happens to the path
// meanwhile.
struct WaveFileImage {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::int64_t modifiedMs = 0;  // ms since 1970
};

// The largest file loadWaveFile reads (256 MiB: about 70 minutes of 16 kHz
// stereo).
inline constexpr std::uint64_t kMaxWaveFileImageBytes = 256ull * 1024 * 1024;

// Reads the regular file `path` whole into `image`. False, with an error
// line, when it cannot be opened ("cannot open '%s' for read"), is larger
// than kMaxWaveFileImageBytes ("'%s' is too large to be read whole"), or
// reads short.
bool loadWaveFile(const std::string& path, WaveFileImage& image);

// readWaveFile over a loaded image: the same checks, outputs and made-up
// description (from the image's path and modification time).
bool readWaveFile(const WaveFileImage& image, const WaveOutputs& outputs, IVerifier* verifier, bool synthesise);

// For tests: called with the path, on the reading thread, each time a reader
// has opened a file (before it reads a byte). Null: none.
using FileOpenedHook = void (*)(const char* path);
void setFileOpenedHook(FileOpenedHook hook);

}  // namespace RiffUtils
