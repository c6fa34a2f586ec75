// The Redis store's replay cache. Inside the library.
#ifndef STAMP_SERVER_REDIS_CACHE_H
#define STAMP_SERVER_REDIS_CACHE_H

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stamp::detail {

// A stamp key known to be spent, until its expiry: a replay resent many times is refused here,
// without a round trip. Dropping an entry is always safe (Redis still has the key), so each
// shard is simply capped.
class SpentCache {
  public:
    bool has(std::string_view key, std::int64_t now) noexcept {
        Shard& s = shardOf(key);
        std::lock_guard lock(s.mutex);
        try {
            const auto it = s.entries.find(std::string(key));
            if (it == s.entries.end()) return false;
            if (it->second > now) return true;
            s.entries.erase(it);
        } catch (...) {
        }
        return false;
    }

    void put(std::string_view key, std::int64_t expiry, std::int64_t now) noexcept {
        if (expiry <= now) return;
        Shard& s = shardOf(key);
        std::lock_guard lock(s.mutex);
        try {
            if (s.entries.size() >= kPerShard) {
                std::erase_if(s.entries, [now](const auto& e) { return e.second <= now; });
                if (s.entries.size() >= kPerShard) s.entries.erase(s.entries.begin());
            }
            s.entries[std::string(key)] = expiry;
        } catch (...) {
            // No memory: the key is simply not cached.
        }
    }

    // Around fork(): what is known spent stays so in the child; only the locks are taken.
    void lockAll() noexcept {
        for (Shard& s : shards_) s.mutex.lock();
    }
    void unlockAll() noexcept {
        for (Shard& s : shards_) s.mutex.unlock();
    }

  private:
    static constexpr std::size_t kShards = 16, kPerShard = 1024;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, std::int64_t> entries;
    };
    Shard& shardOf(std::string_view key) noexcept {
        return shards_[std::hash<std::string_view>{}(key) % kShards];
    }
    std::array<Shard, kShards> shards_;
};

}  // namespace stamp::detail

#endif
