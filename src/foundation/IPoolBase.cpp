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
    const OutsideCounts totals = totalsLocked();
    stats.maxPooledBytes = maxPooledBytes_;
    stats.maxPooled = maxPooled_;
    stats.maxActive = maxActive_;
    stats.allocations = totals.allocations;
    stats.releases = totals.releases;
    stats.hits = totals.hits;
    stats.misses = totals.misses;
    stats.denials = denials_;
    stats.pooledCount = totals.pooledCount;
    stats.pooledBytes = totals.pooledBytes;
    stats.active = activeLocked();
    stats.hitPercent = percentOf(totals.hits, totals.allocations);
    stats.missPercent = percentOf(totals.misses, totals.allocations);
    stats.denyPercent = percentOf(denials_, totals.allocations);
}

IPoolBase::OutsideCounts IPoolBase::outsideCountsLocked() const {
    return {};
}

void IPoolBase::absorbLocked(const OutsideCounts& counts) {
    allocations_ += counts.allocations;
    releases_ += counts.releases;
    hits_ += counts.hits;
    misses_ += counts.misses;
    pooledCount_ += counts.pooledCount;
    pooledBytes_ += counts.pooledBytes;
}

bool IPoolBase::hasLimitsLocked() const {
    return maxPooledBytes_ != 0 || maxPooled_ != 0 || maxActive_ != 0;
}

IPoolBase::OutsideCounts IPoolBase::totalsLocked() const {
    OutsideCounts totals = outsideCountsLocked();
    totals.allocations += allocations_;
    totals.releases += releases_;
    totals.hits += hits_;
    totals.misses += misses_;
    totals.pooledCount += pooledCount_;
    totals.pooledBytes += pooledBytes_;
    return totals;
}

std::uint64_t IPoolBase::activeLocked() const {
    const OutsideCounts totals = totalsLocked();
    return totals.allocations > totals.releases ? totals.allocations - totals.releases : 0;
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
        const std::uint64_t pooledBytes = totalsLocked().pooledBytes;
        return pooledBytes <= maxPooledBytes_ && size <= maxPooledBytes_ - pooledBytes;
    }
    return maxPooled_ == 0 || totalsLocked().pooledCount < maxPooled_;
}

void IPoolBase::countKeptLocked(std::uint64_t size) {
    ++pooledCount_;
    pooledBytes_ += size;
}

void IPoolBase::countClearedLocked() {
    pooledCount_ = 0;
    pooledBytes_ = 0;
}
