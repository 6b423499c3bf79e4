/*
 * Collects a frame in two parts, the header in header_ and the payload in buffer_ behind room left
 * for the header. writePosition() and wanted() are worked out from readingHeader_, filled_ and
 * partSize_; commit() advances these and switches parts, and feed() repeats copy and commit over a
 * chunk.
 */
#include "relay/RelayFrameAssembler.h"

#include <algorithm>
#include <cstring>

#include "relay/ProtocolUtils.h"

static_assert(ProtocolUtils::kHeaderSize + ProtocolUtils::kMaxPayload <= 32768, "a frame fits the buffer");

RelayFrameAssembler::RelayFrameAssembler() : buffer_(new std::uint8_t[kBufferSize]) {}

std::uint8_t* RelayFrameAssembler::writePosition() {
    return readingHeader_ ? header_ + filled_ : buffer_.get() + ProtocolUtils::kHeaderSize + filled_;
}

std::size_t RelayFrameAssembler::wanted() const {
    return partSize_ - filled_;
}

RelayFrameAssembler::Step RelayFrameAssembler::commit(std::size_t n) {
    // Clamped to the part, so filled_ never passes partSize_ and the subtraction in wanted()
    // cannot wrap.
    filled_ += n < wanted() ? n : wanted();
    if (filled_ < partSize_) {
        return Step::more;
    }
    if (readingHeader_) {
        if (!ProtocolUtils::FrameHeader::check(header_, errorText_)) {
            reset();
            return Step::badHeader;
        }
        headerSeen_ = true;
        // Copied only once the header is accepted: until here buffer_ still holds the previous
        // frame.
        std::memcpy(buffer_.get(), header_, ProtocolUtils::kHeaderSize);
        const std::size_t payloadLength = ProtocolUtils::FrameHeader::readNetworkOrder(header_).payloadLength;
        frameSize_ = ProtocolUtils::kHeaderSize + payloadLength;
        if (payloadLength != 0) {
            readingHeader_ = false;
            filled_ = 0;
            partSize_ = payloadLength;
            return Step::more;
        }
    }
    // A header that announces no payload also ends here, as a frame of 10 bytes. reset() touches
    // neither buffer_ nor frameSize_, so the finished frame stays readable.
    reset();
    return Step::frame;
}

RelayFrameAssembler::Step RelayFrameAssembler::feed(const std::uint8_t* data, std::size_t size, std::size_t& used) {
    used = 0;
    while (used < size) {
        const std::size_t n = std::min(wanted(), size - used);
        std::memcpy(writePosition(), data + used, n);
        used += n;
        const Step step = commit(n);
        if (step != Step::more) {
            return step;
        }
    }
    return Step::more;
}

const std::uint8_t* RelayFrameAssembler::frameData() const {
    return buffer_.get();
}

std::size_t RelayFrameAssembler::frameSize() const {
    return frameSize_;
}

const std::string& RelayFrameAssembler::errorText() const {
    return errorText_;
}

void RelayFrameAssembler::reset() {
    readingHeader_ = true;
    filled_ = 0;
    partSize_ = ProtocolUtils::kHeaderSize;
}

bool RelayFrameAssembler::headerSeen() const {
    return headerSeen_;
}

void RelayFrameAssembler::resetConnection() {
    reset();
    headerSeen_ = false;
}
