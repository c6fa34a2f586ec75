// The in-memory spent store: many shards, each a small lock and a hash map, so threads checking
// different stamps rarely meet. A key is kept as its 32-byte BLAKE2b digest (a fixed size whatever
// the key, and no collision is known or feasible), beside its expiry.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "argon2/blake2b.h"
#include "core/work.h"
#include "server/clock.h"
#include "stamp.h"

namespace stamp {
namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kShards = 256;

using KeyDigest = std::array<std::uint8_t, 32>;

struct KeyHash {
    std::size_t operator()(const KeyDigest& d) const noexcept {
        std::size_t h;
        std::memcpy(&h, d.data() + 8, sizeof h);  // bytes 0-7 chose the shard
        return h;
    }
};

class MemoryStore final : public SpentStore {
  public:
    MemoryStore(std::size_t maxEntries, std::function<std::int64_t()> now)
        : maxEntries_(maxEntries), now_(std::move(now)), shards_(new Shard[kShards]) {}

    std::error_code lookup(std::string_view key) noexcept override {
        const KeyDigest d = digestOf(key);
        Shard& shard = shardOf(d);
        const std::int64_t now = now_();
        std::lock_guard lock(shard.mutex);
        const auto it = shard.entries.find(d);
        if (it != shard.entries.end() && it->second > now) return errc::replayed;
        return {};
    }

    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        const KeyDigest d = digestOf(key);
        Shard& shard = shardOf(d);
        for (bool swept = false;; swept = true) {
            const std::int64_t now = now_();
            {
                std::lock_guard lock(shard.mutex);
                if (now >= shard.earliest) sweep(shard, now);
                const auto it = shard.entries.find(d);
                if (it != shard.entries.end()) {
                    // Present: live means spent; expired means free to spend again.
                    if (it->second > now) return errc::replayed;
                    it->second = expiry;
                    noteExpiry(shard, expiry);
                    return {};
                }
                // Already expired: nothing could replay it, so nothing to remember.
                if (expiry <= now) return {};
                if (size_.fetch_add(1, std::memory_order_relaxed) < maxEntries_) {
                    try {
                        shard.entries.emplace(d, expiry);
                    } catch (...) {
                        size_.fetch_sub(1, std::memory_order_relaxed);
                        return errc::store_unavailable;
                    }
                    noteExpiry(shard, expiry);
                    return {};
                }
                size_.fetch_sub(1, std::memory_order_relaxed);
            }
            // Full. Entries of other shards may have expired: sweep them all (one lock at a
            // time), unless no entry can have expired since the last such sweep, then retry once.
            // A live entry is never dropped to make room: that would let its stamp be replayed.
            if (swept || now < nextFullSweep_.load(std::memory_order_relaxed))
                return errc::store_unavailable;
            std::int64_t earliest = kNever;
            for (std::size_t i = 0; i < kShards; ++i) {
                std::lock_guard lock(shards_[i].mutex);
                sweep(shards_[i], now);
                earliest = std::min(earliest, shards_[i].earliest);
            }
            nextFullSweep_.store(earliest, std::memory_order_relaxed);
        }
    }

  private:
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<KeyDigest, std::int64_t, KeyHash> entries;
        std::int64_t earliest = kNever;  // no entry expires before this
    };

    static KeyDigest digestOf(std::string_view key) noexcept {
        KeyDigest d;
        argon2::blake2b(d, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
        return d;
    }

    Shard& shardOf(const KeyDigest& d) noexcept { return shards_[d[0] % kShards]; }

    // A new expiry, with the shard's lock held: the next sweeps must not come later than it.
    void noteExpiry(Shard& shard, std::int64_t expiry) noexcept {
        shard.earliest = std::min(shard.earliest, expiry);
        std::int64_t next = nextFullSweep_.load(std::memory_order_relaxed);
        while (expiry < next &&
               !nextFullSweep_.compare_exchange_weak(next, expiry, std::memory_order_relaxed)) {
        }
    }

    // Drops the shard's expired entries; called with its lock held, when one may have expired.
    void sweep(Shard& shard, std::int64_t now) noexcept {
        std::int64_t earliest = kNever;
        for (auto it = shard.entries.begin(); it != shard.entries.end();) {
            if (it->second <= now) {
                it = shard.entries.erase(it);
                size_.fetch_sub(1, std::memory_order_relaxed);
            } else {
                earliest = std::min(earliest, it->second);
                ++it;
            }
        }
        shard.earliest = earliest;
    }

    const std::size_t maxEntries_;
    const std::function<std::int64_t()> now_;
    std::unique_ptr<Shard[]> shards_;
    std::atomic<std::size_t> size_{0};
    std::atomic<std::int64_t> nextFullSweep_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace

std::shared_ptr<SpentStore> MemorySpentStore(std::size_t maxEntries,
                                             std::function<std::int64_t()> now) {
    try {
        // Entries are judged against the highest reading seen, so that a step of the clock
        // forwards and back cannot make the store forget an entry before its expiry by it.
        auto highest =
            std::make_shared<std::atomic<std::int64_t>>(std::numeric_limits<std::int64_t>::min());
        return std::make_shared<MemoryStore>(
            maxEntries,
            [read = now ? std::move(now) : std::function(detail::wallClockSeconds), highest] {
                const std::int64_t t = read();
                std::int64_t seen = highest->load(std::memory_order_relaxed);
                while (t > seen && !highest->compare_exchange_weak(seen, t)) {
                }
                return std::max(t, seen);
            });
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<SpentStore> MemorySpentStore(std::size_t maxEntries) {
    return MemorySpentStore(maxEntries, nullptr);
}

}  // namespace stamp
