// The in-memory spent store: many shards, each a small lock and a table of core/rules.h (which
// holds the store's logic: keys by digest, filed by expiry second), so threads checking different
// stamps rarely meet.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "core/rules.h"
#include "core/work.h"
#include "server/at_fork.h"
#include "server/clock.h"
#include "stamp.h"

namespace stamp {
namespace {

using detail::rules::KeyDigest;
using detail::rules::SpentTable;

constexpr std::int64_t kNever = SpentTable::kNever;
constexpr std::size_t kShards = 256;

// A spend sweeps a few of its shard's expired entries before its own work (SpentTable); only a
// store that looks full sweeps everything that expired, a batch at a time under each lock, before
// it refuses.
class MemoryStore final : public SpentStore {
  public:
    MemoryStore(std::size_t maxEntries, std::function<std::int64_t()> now)
        : now_(std::move(now)), shards_(new Shard[kShards]), room_(maxEntries) {}

    std::error_code lookup(std::string_view key) noexcept override {
        return lookupAt(key, kNoReading);
    }
    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        return spendAt(key, expiry, kNoReading);
    }
    // Judged against the Verifier's one reading for the check, when it gives one.
    std::error_code lookupWork(std::string_view key, const SpentWork& work) noexcept override {
        return lookupAt(key, work.now);
    }
    std::error_code spendWork(std::string_view key, const SpentWork& work) noexcept override {
        return spendAt(key, work.expiry, work.now);
    }

    // A process forked after the store was made has a copy of its entries, which the parent (and
    // every other child) goes on adding to unseen: a stamp spent in one would be accepted again
    // in the other. The copy refuses rather than answer for the parent.
    StoreStatus status() noexcept override {
        if (!forked()) return {};
        return {errc::store_unavailable,
                "memory store: this process was forked after the store was made, and a spend in "
                "one process is unknown to the others; make the store (or the Verifier) in each "
                "process, or use a shared store such as Redis"};
    }

  private:
    static constexpr std::int64_t kNoReading = std::numeric_limits<std::int64_t>::min();

    bool forked() const noexcept { return detail::processGeneration() != generation_; }

    // The store's time: the caller's reading when it gives one, else its clock's; or the highest
    // reading seen when above it, so that a step of the clock forwards and back cannot make the
    // store forget an entry before its expiry by it.
    std::int64_t reading(std::int64_t given) noexcept {
        return detail::notBelowSeen(highest_, given == kNoReading ? now_() : given);
    }

    std::error_code lookupAt(std::string_view key, std::int64_t given) noexcept {
        if (forked()) return errc::store_unavailable;
        const KeyDigest d = detail::rules::keyDigest(key);
        Shard& shard = shardOf(d);
        const std::int64_t now = reading(given);
        std::lock_guard lock(shard.mutex);
        return shard.table.live(d, now) ? errc::replayed : std::error_code();
    }

    std::error_code spendAt(std::string_view key, std::int64_t expiry,
                            std::int64_t given) noexcept {
        if (forked()) return errc::store_unavailable;
        const KeyDigest d = detail::rules::keyDigest(key);
        Shard& shard = shardOf(d);
        for (bool swept = false;; swept = true) {
            const std::int64_t now = reading(given);
            {
                std::lock_guard lock(shard.mutex);
                switch (shard.table.spend(d, expiry, now, room_)) {
                    case SpentTable::Spent::recorded:
                        return {};
                    case SpentTable::Spent::replayed:
                        return errc::replayed;
                    case SpentTable::Spent::no_memory:
                        return errc::store_unavailable;
                    case SpentTable::Spent::full:
                        break;
                }
            }
            // Full. Entries of other shards may have expired: sweep them all (a batch at a time
            // under each lock), unless no entry can have expired since the last such sweep, then
            // retry once. A live entry is never dropped to make room: that would let its stamp
            // be replayed.
            if (swept || now < room_.nextFullSweep.load(std::memory_order_relaxed))
                return errc::store_unavailable;
            std::int64_t earliest = kNever;
            for (std::size_t i = 0; i < kShards; ++i) {
                Shard& other = shards_[i];
                for (bool more = true; more;) {
                    std::lock_guard lock(other.mutex);
                    more = other.table.sweep(now, kSweepBatch, room_);
                    if (!more) earliest = std::min(earliest, other.table.earliestDue());
                }
            }
            room_.nextFullSweep.store(earliest, std::memory_order_relaxed);
        }
    }

    // How many a full store's sweep drops under one hold of a lock.
    static constexpr std::size_t kSweepBatch = 64;

    struct alignas(64) Shard {
        std::mutex mutex;
        SpentTable table;
    };

    // The count of live entries across the shards, and the earliest expiry filed in any.
    struct Room final : detail::rules::SpentRoom {
        explicit Room(std::size_t max) : max(max) {}
        bool take() noexcept override {
            if (size.fetch_add(1, std::memory_order_relaxed) < max) return true;
            size.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        void give() noexcept override { size.fetch_sub(1, std::memory_order_relaxed); }
        void filed(std::int64_t expiry) noexcept override {
            std::int64_t next = nextFullSweep.load(std::memory_order_relaxed);
            while (expiry < next &&
                   !nextFullSweep.compare_exchange_weak(next, expiry, std::memory_order_relaxed)) {
            }
        }
        const std::size_t max;
        std::atomic<std::size_t> size{0};
        // When a full store's sweep can next find something expired.
        std::atomic<std::int64_t> nextFullSweep{std::numeric_limits<std::int64_t>::min()};
    };

    Shard& shardOf(const KeyDigest& d) noexcept { return shards_[d[0] % kShards]; }

    const std::function<std::int64_t()> now_;
    std::atomic<std::int64_t> highest_{kNoReading};  // the highest reading seen
    const std::uint64_t generation_ = detail::processGeneration();
    std::unique_ptr<Shard[]> shards_;
    Room room_;
};

}  // namespace

std::shared_ptr<SpentStore> MemorySpentStore(std::size_t maxEntries,
                                             std::function<std::int64_t()> now) {
    try {
        return std::make_shared<MemoryStore>(
            maxEntries, now ? std::move(now) : std::function(detail::wallClockSeconds));
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<SpentStore> MemorySpentStore(std::size_t maxEntries) {
    return MemorySpentStore(maxEntries, nullptr);
}

}  // namespace stamp
