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
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "argon2/blake2b.h"
#include "core/work.h"
#include "server/clock.h"
#include "server/fork.h"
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

// Expiry costs only what expired. Besides its hash map, a shard files each entry under its expiry
// second (a sorted map of seconds, each with the entries due then), so a sweep walks the seconds
// that have passed and touches their entries alone. A spend sweeps a few of its shard's expired
// entries before its own work, which keeps up with expiry (every entry came from a spend to the
// same shard) and bounds what the shard's lock is held for; only a store that looks full sweeps
// everything that expired, a batch at a time under each lock, before it refuses.
class MemoryStore final : public SpentStore {
  public:
    MemoryStore(std::size_t maxEntries, std::function<std::int64_t(std::int64_t)> now)
        : maxEntries_(maxEntries), now_(std::move(now)), shards_(new Shard[kShards]) {}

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

    // The clock's reading, or the caller's when it gives one (which the store's clock, never
    // running back, remembers, so that its own later readings stay at or above it).
    std::int64_t reading(std::int64_t given) const noexcept { return now_(given); }

    std::error_code lookupAt(std::string_view key, std::int64_t given) noexcept {
        if (forked()) return errc::store_unavailable;
        const KeyDigest d = digestOf(key);
        Shard& shard = shardOf(d);
        const std::int64_t now = reading(given);
        std::lock_guard lock(shard.mutex);
        const auto it = shard.entries.find(d);
        if (it != shard.entries.end() && it->second > now) return errc::replayed;
        return {};
    }

    std::error_code spendAt(std::string_view key, std::int64_t expiry,
                            std::int64_t given) noexcept {
        if (forked()) return errc::store_unavailable;
        const KeyDigest d = digestOf(key);
        Shard& shard = shardOf(d);
        for (bool swept = false;; swept = true) {
            const std::int64_t now = reading(given);
            {
                std::lock_guard lock(shard.mutex);
                sweep(shard, now, kSweepPerSpend);
                const auto it = shard.entries.find(d);
                if (it != shard.entries.end() && it->second > now) return errc::replayed;
                // Already expired: nothing could replay it, so nothing to remember.
                if (expiry <= now) return {};
                if (it != shard.entries.end()) {
                    // Expired but not yet swept: spent again in its place. Its old second still
                    // lists it, and passes it over (its expiry is no longer that second's).
                    const std::int64_t old = it->second;
                    it->second = expiry;
                    if (file(shard, *it)) return {};
                    it->second = old;
                    return errc::store_unavailable;
                }
                if (size_.fetch_add(1, std::memory_order_relaxed) < maxEntries_) {
                    try {
                        const auto added = shard.entries.emplace(d, expiry).first;
                        if (file(shard, *added)) return {};
                        shard.entries.erase(added);  // listed nowhere: no second refers to it
                    } catch (...) {
                    }
                    size_.fetch_sub(1, std::memory_order_relaxed);
                    return errc::store_unavailable;
                }
                size_.fetch_sub(1, std::memory_order_relaxed);
            }
            // Full. Entries of other shards may have expired: sweep them all (a batch at a time
            // under each lock), unless no entry can have expired since the last such sweep, then
            // retry once. A live entry is never dropped to make room: that would let its stamp
            // be replayed.
            if (swept || now < nextFullSweep_.load(std::memory_order_relaxed))
                return errc::store_unavailable;
            std::int64_t earliest = kNever;
            for (std::size_t i = 0; i < kShards; ++i) {
                Shard& other = shards_[i];
                for (bool more = true; more;) {
                    std::lock_guard lock(other.mutex);
                    more = sweep(other, now, kSweepBatch);
                    if (!more && !other.due.empty())
                        earliest = std::min(earliest, other.due.begin()->first);
                }
            }
            nextFullSweep_.store(earliest, std::memory_order_relaxed);
        }
    }

    using Entries = std::unordered_map<KeyDigest, std::int64_t, KeyHash>;
    using Entry = Entries::value_type;  // its address stays put while it is in the map

    // Expired entries a spend sweeps from its shard before its own work: twice as many as expire
    // per spend in a steady stream, so a backlog clears, and few enough that no spend pays for
    // many (an erase from a large table is a few cache misses, up to a microsecond). How many a
    // full store's sweep drops under one hold of a lock.
    static constexpr std::size_t kSweepPerSpend = 2;
    static constexpr std::size_t kSweepBatch = 64;

    struct alignas(64) Shard {
        std::mutex mutex;
        Entries entries;
        // Every entry that expires, under its expiry second. An entry spent again after it
        // expired is listed under its new second too; under the old one it is passed over, since
        // its expiry no longer matches. The seconds are swept in order, so by the time a second
        // is swept every earlier one is gone, and with it every other listing of its entries:
        // an entry is erased from its current second only, and no pointer to it outlives it.
        std::map<std::int64_t, std::vector<Entry*>> due;
        std::map<std::int64_t, std::vector<Entry*>>::iterator last = due.end();  // the last filed
    };

    static KeyDigest digestOf(std::string_view key) noexcept {
        KeyDigest d;
        argon2::blake2b(d, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
        return d;
    }

    Shard& shardOf(const KeyDigest& d) noexcept { return shards_[d[0] % kShards]; }

    // Lists the entry under its expiry second, with the shard's lock held; false when memory ran
    // out. An entry that never expires is listed nowhere.
    bool file(Shard& shard, Entry& entry) noexcept {
        const std::int64_t expiry = entry.second;
        if (expiry == kNever) return true;
        try {
            // Most spends share a second with the one before them (a stamp's expiry follows its
            // clock, and clocks follow the time), so the last second filed is tried first.
            if (shard.last == shard.due.end() || shard.last->first != expiry)
                shard.last = shard.due.try_emplace(expiry).first;
            shard.last->second.push_back(&entry);
        } catch (...) {
            return false;
        }
        std::int64_t next = nextFullSweep_.load(std::memory_order_relaxed);
        while (expiry < next &&
               !nextFullSweep_.compare_exchange_weak(next, expiry, std::memory_order_relaxed)) {
        }
        return true;
    }

    // Drops up to `budget` of the shard's expired entries, earliest second first, with its lock
    // held. True when expired entries remain.
    bool sweep(Shard& shard, std::int64_t now, std::size_t budget) noexcept {
        while (!shard.due.empty()) {
            const auto second = shard.due.begin();
            if (second->first > now) return false;
            std::vector<Entry*>& listed = second->second;
            for (; !listed.empty(); listed.pop_back()) {
                if (budget == 0) return true;
                --budget;
                Entry* entry = listed.back();
                if (entry->second != second->first) continue;  // spent again: listed later too
                shard.entries.erase(entry->first);
                size_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (shard.last == second) shard.last = shard.due.end();
            shard.due.erase(second);
        }
        return false;
    }

    const std::size_t maxEntries_;
    // The store's time, never below a reading it gave before: given a reading, that one (or
    // the highest seen when above it); else its clock's.
    const std::function<std::int64_t(std::int64_t)> now_;
    const std::uint64_t generation_ = detail::processGeneration();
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
            maxEntries, [read = now ? std::move(now) : std::function(detail::wallClockSeconds),
                         highest](std::int64_t given) {
                const std::int64_t t =
                    given == std::numeric_limits<std::int64_t>::min() ? read() : given;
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
