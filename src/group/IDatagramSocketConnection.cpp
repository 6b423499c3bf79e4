/*
 * Holds the settings, owner values and extra destinations that the datagram transports share, and
 * gives -1 as the default answer for sockets and pulled receives. The setters here store their
 * value unchecked and touch no socket. The plain fields have no lock, so they rely on being set
 * before start; the two switches are atomic and the destination list is guarded by
 * destinationsMutex_, so those can change while the transport runs.
 */
#include "group/IDatagramSocketConnection.h"

#include <cstdio>

#include "foundation/StringUtils.h"

IDatagramSocketConnection::IDatagramSocketConnection(const char* name, std::int32_t itemKind, IPacketReceiver* receiver,
                                                     std::uint64_t context)
    : receiver_(receiver), context_(context), name_(name != nullptr ? name : "?"), itemKind_(itemKind) {
    // Called from the body because the tag is built from name_, which must be initialised first.
    setLogTagPrefix("dgs.");
}

IDatagramSocketConnection::~IDatagramSocketConnection() = default;

void IDatagramSocketConnection::setLogTagPrefix(const char* prefix) {
    // The size bound cuts a long tag instead of overrunning it: after "dgs.", 251 characters of
    // the escaped name fit before the terminator.
    std::snprintf(logTag_, sizeof(logTag_), "%s%s", prefix, Utils::escapedForLog(name_).c_str());
}

void IDatagramSocketConnection::setNicName(const std::string& name) {
    nicName_ = name;
}

void IDatagramSocketConnection::setRxAddress(const std::string& address) {
    rxAddress_ = address;
}

void IDatagramSocketConnection::setRxPort(std::int32_t port) {
    rxPort_ = port;
}

void IDatagramSocketConnection::setTxAddress(const std::string& address) {
    txAddress_ = address;
}

void IDatagramSocketConnection::setTxPort(std::int32_t port) {
    txPort_ = port;
}

void IDatagramSocketConnection::setTxPriority(std::int32_t priority) {
    txPriority_ = priority;
}

void IDatagramSocketConnection::setTxTtl(std::int32_t ttl) {
    txTtl_ = ttl;
}

void IDatagramSocketConnection::setMulticastRejoinSecs(std::int32_t seconds) {
    multicastRejoinSecs_ = seconds;
}

void IDatagramSocketConnection::setTxPayloadOffset(std::uint64_t offset) {
    txPayloadOffset_ = offset;
}

void IDatagramSocketConnection::setUserNumber(std::int32_t number) {
    userNumber_ = number;
}

std::int32_t IDatagramSocketConnection::getUserNumber() const {
    return userNumber_;
}

void IDatagramSocketConnection::setUserText(const std::string& text) {
    userText_ = text;
}

std::string IDatagramSocketConnection::getUserText() const {
    return userText_;
}

int IDatagramSocketConnection::receiveInto(SmartBuffer<std::uint8_t>& /*sink*/, std::int32_t /*timeoutMs*/) {
    return -1;
}

void IDatagramSocketConnection::setTxEnabled(bool enabled) {
    txEnabled_.store(enabled, std::memory_order_release);
}

void IDatagramSocketConnection::setRxEnabled(bool enabled) {
    rxEnabled_.store(enabled, std::memory_order_release);
}

std::string IDatagramSocketConnection::describe() const {
    return rxAddress_ + ":" + std::to_string(rxPort_) + "/" + txAddress_ + ":" + std::to_string(txPort_);
}

int IDatagramSocketConnection::getRxSocket() const {
    return -1;
}

int IDatagramSocketConnection::getTxSocket() const {
    return -1;
}

void IDatagramSocketConnection::addAdditionalTxDestination(const std::string& address, std::int32_t port) {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    DestinationRecord record;
    record.destination.address = address;
    record.destination.port = port;
    // The record goes in with addressLength still 0, meaning no socket address is built yet.
    // Duplicates are kept, so adding the same address and port twice yields two entries.
    destinations_.push_back(record);
}

void IDatagramSocketConnection::getAdditionalTxDestinations(std::vector<TxDestination>& out) const {
    out.clear();
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    for (const DestinationRecord& record : destinations_) {
        out.push_back(record.destination);
    }
}

bool IDatagramSocketConnection::isKnownTxAddress(const char* address) const {
    // Without the empty test, an empty argument would match a txAddress_ that was never set.
    if (address == nullptr || address[0] == '\0') {
        return false;
    }
    // Compares text only: a host name does not match its IP address, and ports are ignored.
    if (txAddress_ == address) {
        return true;
    }
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    for (const DestinationRecord& record : destinations_) {
        if (record.destination.address == address) {
            return true;
        }
    }
    return false;
}
