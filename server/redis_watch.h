// What the Redis store knows of whether Redis still holds every key it wrote: the loss marker,
// the eviction policy, and which server it is. Inside the library; built only with hiredis.
//
// A loss is a moment T after which Redis may lack keys written before it: a stamp minted before
// T (SpentWork::since < T) could have been spent then, so the store cannot vouch for it until it
// is stale. Stamps minted after T are served at once. A loss is learnt from:
//   - the marker key, written when absent, never expiring, carrying an identifier and the latest
//     loss its writer knew: found absent (a FLUSHALL, a restart without persistence, a Redis never
//     used, the key deleted) it is a loss now; found replaced, a loss at the time it carries, or
//     now when it carries none; a store that learns of a loss the marker does not carry writes it
//     in, so that stores started later learn it too;
//   - the eviction policy, re-read at least every kWatchEvery on a live connection and at each
//     new one: any policy but noeviction may evict spent keys (every key has a TTL), so the store
//     refuses to serve while it holds, and when noeviction is back, that is a loss; so is any
//     rise of INFO's count of evicted keys (a policy changed and put back between two readings);
//   - the server's run id and replication id: a new one (a restart, a promoted replica, another
//     server behind the same address) is a loss now, since writes the old one took may be missing.
#ifndef STAMP_SERVER_REDIS_WATCH_H
#define STAMP_SERVER_REDIS_WATCH_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "server/redis_connection.h"
#include "server/redis_resp.h"

namespace stamp::detail {

// 64 random bits, for identifiers that must not repeat between processes: the marker's and the
// spend tokens' prefix.
std::uint64_t redisRandomWord() noexcept;
std::string hex64(std::uint64_t v);

class RedisWatch {
  public:
    static constexpr std::string_view kMarkerKey = "stamp:marker";
    static constexpr std::int64_t kNoLoss = std::numeric_limits<std::int64_t>::min();
    static constexpr auto kWatchEvery = std::chrono::milliseconds(250);

    // Whether a stamp minted at `since` could have been spent before a known loss.
    bool lostSince(std::int64_t since) const noexcept {
        const std::int64_t t = lossTime_.load();
        return t != kNoLoss && since < t;
    }
    std::int64_t lossTime() const noexcept { return lossTime_.load(); }

    // The marker's value this request writes if it finds none: a fresh identifier, and the loss
    // time that its absence means (now + 1: every stamp of this second or before could have been
    // spent before), or a later one already known.
    std::string markerCandidate(std::int64_t now);

    // Judges the reply to the marker's SET NX GET (nil: it was absent and `candidate` is written
    // now). False when the reply is not one it can be.
    bool observeMarker(const redisReply& r, const std::string& candidate, std::int64_t now);

    // Whether this request should carry the policy and identity query (kWatchEvery since the
    // last); one caller at a time is told so.
    bool due() noexcept;
    // Appends that query: INFO's server, replication, memory and stats sections, or CONFIG GET
    // where INFO is refused.
    // Returns which it appended (true: CONFIG GET), for observeQuery.
    bool appendQuery(std::string& request) const;
    // Whether the store refuses to serve: the last policy seen may evict, or none could be read.
    // Every request then carries the query, so that the fix is seen at once.
    bool refusing() const noexcept { return evicting_.load() || replica_.load(); }
    // Whether the server last seen is a replica (role:slave): nothing is written to it.
    bool notPrimary() const noexcept { return replica_.load(); }
    // Judges its reply: false with `why` set when the store must refuse to serve.
    // A refusal of a query that a new connection's check has since found the other way to ask
    // (INFO renamed away) is not judged: the next request asks again.
    bool observeQuery(const redisReply& r, bool byConfig, std::int64_t now, std::string& why);
    // A new connection's check: the same query and judgement, on `c`, by the deadline. `refused`
    // when Redis answered and serving is refused.
    // `request` holds `before` commands of the caller's, each answered +OK (SELECT), sent first.
    bool checkConnection(RedisConnection& c, std::string request, std::size_t before,
                         RedisClock::time_point deadline, std::int64_t now, std::string& why,
                         bool& refused);

    // The marker's value to write (SET XX) when this store knows of a later loss than the marker
    // carries; empty when there is none. Each such value is handed out once.
    std::string takeTell();

    // What status() says after "answers": the policy, the server, the last loss and its cause.
    std::string describe() const;

    // Called (under the watch's lock) when the server behind the address is another, or a
    // replica: no connection to the one before may be used again.
    void onChange(std::function<void()> f) { changed_ = std::move(f); }

    // Around fork(): the child keeps what it knows (the same Redis); only the lock is taken.
    void lockForFork() noexcept { mutex_.lock(); }
    void unlockAfterFork() noexcept { mutex_.unlock(); }

  private:
    // A loss at `at`, for `why`, to be told to the marker: under mutex_.
    void lose(std::int64_t at, std::string why);
    bool judge(std::string_view policy, std::string_view maxmemory, std::string_view identity,
               std::string_view evicted, std::string_view role, std::int64_t now, std::string& why);

    std::function<void()> changed_;
    mutable std::mutex mutex_;
    std::string knownMarker_;      // the marker's identifier last seen; empty before the first
    std::int64_t markerLoss_ = 0;  // the loss time the marker carried when last seen
    std::atomic<std::int64_t> lossTime_{kNoLoss};
    std::string lossWhy_;
    std::string identity_;  // "run id/replication id" last seen; empty before the first
    std::string policy_, maxmemory_;
    std::string evicted_;  // INFO's evicted_keys last read, with the identity it belongs to
    std::atomic<bool> evicting_{false};
    std::atomic<bool> replica_{false};
    std::atomic<bool> byConfig_{false};  // INFO refused: CONFIG GET tells the policy
    std::atomic<std::int64_t> lastQuery_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace stamp::detail

#endif
