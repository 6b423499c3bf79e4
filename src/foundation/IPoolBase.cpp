#include "foundation/IPoolBase.h"

namespace {

float percentOf(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0f : static_cast<float>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

}  // namespace

IPoolBase::~IPoolBase() = default;

std::string IPoolBase::describe() const {
    PoolStats stats;
    getStats(stats);
    return describePoolStats(stats);
}

void IPoolBase::setMaxPooledBytes(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxPooledBytes_ = bytes;
}

void IPoolBase::setMaxPooled(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxPooled_ = count;
}

void IPoolBase::setMaxActive(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxActive_ = count;
}

void IPoolBase::getStats(PoolStats& stats) const {
    std::lock_guard<std::mutex> lock(mutex_);
    stats.maxPooledBytes = maxPooledBytes_;
    stats.maxPooled = maxPooled_;
    stats.maxActive = maxActive_;
    stats.allocations = allocations_;
    stats.releases = releases_;
    stats.hits = hits_;
    stats.misses = misses_;
    stats.denials = denials_;
    stats.pooledCount = pooledCount_;
    stats.pooledBytes = pooledBytes_;
    stats.active = activeLocked();
    stats.hitPercent = percentOf(hits_, allocations_);
    stats.missPercent = percentOf(misses_, allocations_);
    stats.denyPercent = percentOf(denials_, allocations_);
}

bool IPoolBase::admitLocked() {
    if (maxActive_ != 0 && activeLocked() >= maxActive_) {
        ++denials_;
        return false;
    }
    return true;
}

void IPoolBase::countHitLocked(std::uint64_t size) {
    ++allocations_;
    ++hits_;
    --pooledCount_;
    pooledBytes_ -= size;
}

void IPoolBase::countMissLocked() {
    ++allocations_;
    ++misses_;
}

void IPoolBase::cancelMissLocked() {
    --allocations_;
    --misses_;
}

bool IPoolBase::countReleaseLocked(std::uint64_t size) {
    ++releases_;
    if (maxPooledBytes_ != 0) {
        return pooledBytes_ <= maxPooledBytes_ && size <= maxPooledBytes_ - pooledBytes_;
    }
    return maxPooled_ == 0 || pooledCount_ < maxPooled_;
}

void IPoolBase::countKeptLocked(std::uint64_t size) {
    ++pooledCount_;
    pooledBytes_ += size;
}

void IPoolBase::countClearedLocked() {
    pooledCount_ = 0;
    pooledBytes_ = 0;
}
