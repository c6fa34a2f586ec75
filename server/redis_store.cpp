// The Redis spent store, for servers of a farm that must refuse a stamp spent on any of them: the
// spend and look-up commands, over the pool (server/redis_pool.h), judged by the loss rules
// (server/redis_watch.h), with a replay cache in front (server/redis_cache.h). Built only when
// STAMP_HAVE_REDIS is 1; otherwise RedisSpentStore answers std::errc::not_supported.
//
// Each operation has one deadline, the timeout from its start: waiting for a connection (which
// has a shorter bound of its own), connecting and its checks, the command and its whole reply all
// fit within it, so a stuck, absent or trickling Redis costs a caller at most the timeout.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/clock.h"
#include "server/redis_url.h"
#include "stamp.h"

#if STAMP_HAVE_REDIS
#include "server/at_fork.h"
#include "server/redis_cache.h"
#include "server/redis_pool.h"
#include "server/redis_sentinel.h"
#include "server/redis_watch.h"
#endif

namespace stamp {
namespace {

#if STAMP_HAVE_REDIS

using detail::appendCommand;
using detail::RedisReply;
using detail::RedisWatch;
using std::chrono::milliseconds;

constexpr std::string_view kKeyPrefix = "stamp:spent:";
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
// Redis refuses an expiry whose milliseconds overflow 64 bits: no key is kept past this time
// (31 million years away).
constexpr std::int64_t kMaxExpiry = 1'000'000'000'000'000;

class RedisStore final : public SpentStore, private detail::ForkAware {
  public:
    RedisStore(detail::RedisEndpoint endpoint, std::string url, milliseconds timeout)
        : url_(std::move(url)),
          endpoint_(std::move(endpoint)),
          pool_(
              [this](detail::RedisClock::time_point deadline, std::string& why) {
                  return dial(deadline, why);
              },
              timeout,
              [this](detail::RedisConnection& c, detail::RedisClock::time_point deadline,
                     std::string& why, bool& refused) { return setup(c, deadline, why, refused); }),
          waitMs_(std::to_string(std::clamp<long long>(timeout.count() / 2, 1, 3'600'000))),
          tokenPrefix_(detail::hex64(detail::redisRandomWord())) {
        watch_.onChange([this] { pool_.dropAll(); });
    }

    std::error_code lookup(std::string_view key) noexcept override {
        // No work known: no loss judged, nothing cached.
        return lookupWork(key, {std::numeric_limits<std::int64_t>::max(), kUnset});
    }

    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        return spendWork(key, {std::numeric_limits<std::int64_t>::max(), expiry});
    }

    std::error_code lookupWork(std::string_view key, const SpentWork& work) noexcept override {
        try {
            const std::int64_t now = nowOf(work);
            if (cache_.has(key, now)) return errc::replayed;
            if (watch_.lostSince(work.since)) return errc::spend_unknown;
            if (watch_.refusing())
                if (const std::error_code err = recheck(work, now)) return err;
            const std::string name = std::string(kKeyPrefix).append(key);
            Request r(watch_, now);
            appendCommand(r.text, {"EXISTS", name});
            r.commands = 1;
            std::array<RedisReply, 3> replies;
            bool sent = false;
            if (!r.execute(*this, replies, sent)) return errc::store_unavailable;
            if (!r.judge(*this, replies)) return errc::store_unavailable;
            if (replies[0]->type != REDIS_REPLY_INTEGER) return errc::store_unavailable;
            if (replies[0]->integer != 0) {
                cache_.put(key, work.expiry, now);
                return errc::replayed;
            }
            // Not there: but it may have been, before a loss.
            if (watch_.lostSince(work.since)) return errc::spend_unknown;
            return {};
        } catch (...) {
            return errc::store_unavailable;
        }
    }

    std::error_code spendWork(std::string_view key, const SpentWork& work) noexcept override {
        try {
            const std::int64_t now = nowOf(work);
            if (cache_.has(key, now)) return errc::replayed;
            if (watch_.lostSince(work.since)) return errc::spend_unknown;
            if (watch_.refusing())
                if (const std::error_code err = recheck(work, now)) return err;
            const std::string name = std::string(kKeyPrefix).append(key);
            // Our own token: a retry that finds it learns that the first attempt ran.
            const std::string token = tokenPrefix_ + "-" + std::to_string(++tokens_);
            // Relative, from our clock: a Redis whose clock runs ahead keeps the key all the same.
            const std::int64_t left = std::clamp<std::int64_t>(
                std::min(work.expiry, kMaxExpiry) - std::min(now, kMaxExpiry), 1, kMaxExpiry);
            char ex[24];
            const auto end = std::to_chars(ex, ex + sizeof ex, left).ptr;
            Request r(watch_, now);
            appendCommand(r.text, {"SET", name, token, "NX", "GET", "EX",
                                   std::string_view(ex, static_cast<std::size_t>(end - ex))});
            r.commands = 1;
            const int replicas = endpoint_.replicas;
            if (replicas > 0) {
                // Held by that many replicas before it counts, within the operation's deadline
                // (half of it, the rest for connecting and the replies).
                appendCommand(r.text, {"WAIT", std::to_string(replicas), waitMs_});
                r.commands = 2;
            }
            std::array<RedisReply, 4> replies;
            bool sent = false;
            if (!r.execute(*this, replies, sent))
                return sent ? errc::spend_unknown : errc::store_unavailable;
            const redisReply& set = *replies[0];
            const bool ours = set.type == REDIS_REPLY_NIL ||
                              (set.type == REDIS_REPLY_STRING && detail::text(set) == token);
            if (!ours && set.type != REDIS_REPLY_STRING) {
                // A replica now (a demoted primary): its connections are not used again.
                if (set.type == REDIS_REPLY_ERROR && detail::text(set).starts_with("READONLY"))
                    pool_.dropAll();
                return errc::store_unavailable;
            }
            cache_.put(key, work.expiry, now);
            if (!ours) return errc::replayed;
            if (!r.judge(*this, replies)) return errc::spend_unknown;
            // Not on enough replicas: a failover now could lose it.
            if (replicas > 0 &&
                (replies[1]->type != REDIS_REPLY_INTEGER || replies[1]->integer < replicas))
                return errc::spend_unknown;
            if (watch_.lostSince(work.since)) return errc::spend_unknown;
            return {};
        } catch (...) {
            return errc::store_unavailable;
        }
    }

    void reserve(unsigned concurrency) noexcept override { pool_.reserve(concurrency); }

    StoreStatus status() noexcept override {
        StoreStatus out;
        try {
            Request r(watch_, clock(), true);
            std::array<RedisReply, 2> replies;
            bool sent = false;
            if (r.execute(*this, replies, sent)) (void)r.judge(*this, replies);
            const std::string& why = r.why;
            out.detail = "redis " + url_ + ": ";
            if (!why.empty()) {
                out.error = errc::store_unavailable;
                out.detail += why;
                return out;
            }
            out.detail += "answers (";
            if (!endpoint_.sentinels.empty()) {
                std::lock_guard lock(primaryMutex_);
                out.detail += "primary " + primary_ + " named by the sentinels, ";
            }
            out.detail += watch_.describe();
        } catch (...) {
            out.error = errc::store_unavailable;
        }
        return out;
    }

  private:
    // One request: the caller's commands (`commands` of them) first, then the marker's SET NX
    // GET, then the policy and identity query when it is due (or always when asked).
    struct Request {
        Request(RedisWatch& watch, std::int64_t now, bool queryAlways = false)
            : now(now), candidate(watch.markerCandidate(now)), query(queryAlways || watch.due()) {}

        // Sends it all; `replies` has room for every reply.
        bool execute(RedisStore& store, std::span<RedisReply> replies, bool& sent) {
            appendCommand(text, {"SET", RedisWatch::kMarkerKey, candidate, "NX", "GET"});
            if (query) byConfig = store.watch_.appendQuery(text);
            return store.pool_.execute(text, replies.first(commands + 1 + query), why, sent);
        }
        // Judges the marker's and the query's replies: false when the store must not vouch for
        // this request's answer. Tells the marker of a loss learnt.
        bool judge(RedisStore& store, std::span<RedisReply> replies) {
            // The policy first: when it forbids serving, that is the cause to tell.
            bool ok =
                !query || store.watch_.observeQuery(*replies[commands + 1], byConfig, now, why);
            const redisReply& marker = *replies[commands];
            if (ok && !store.watch_.observeMarker(marker, candidate, now)) {
                why = "unexpected reply to the marker's SET";
                if (marker.type == REDIS_REPLY_ERROR) why.append(": ").append(detail::text(marker));
                ok = false;
            }
            store.tellLoss();
            return ok;
        }

        std::string text, why;
        std::size_t commands = 0;
        std::int64_t now;
        std::string candidate;
        bool query;
        bool byConfig = false;
    };

    // Serving was refused when this operation began (an evicting policy, a replica behind the
    // address): only the query and the marker are sent. Still refused: unavailable; served again
    // (a loss, when the policy was the cause): the operation goes on.
    std::error_code recheck(const SpentWork& work, std::int64_t now) {
        Request r(watch_, now, true);
        std::array<RedisReply, 2> replies;
        bool sent = false;
        if (!r.execute(*this, replies, sent) || !r.judge(*this, replies))
            return errc::store_unavailable;
        return watch_.lostSince(work.since) ? errc::spend_unknown : std::error_code();
    }

    // Where the requests go: the address, or the primary the sentinels name now.
    std::unique_ptr<detail::RedisConnection> dial(detail::RedisClock::time_point deadline,
                                                  std::string& why) {
        if (endpoint_.sentinels.empty())
            return detail::RedisConnection::dial(endpoint_, deadline, why);
        detail::RedisEndpoint primary;
        if (!detail::askSentinels(endpoint_, deadline, primary, why)) return nullptr;
        {
            std::lock_guard lock(primaryMutex_);
            primary_ = primary.host + ":" + std::to_string(primary.port);
        }
        auto c = detail::RedisConnection::dial(primary, deadline, why);
        if (!c) why = "primary " + primary.host + ":" + std::to_string(primary.port) + ": " + why;
        return c;
    }

    // Writes a loss this store learnt into the marker (keeping its identifier, so that no store
    // takes the write for another loss), for the stores started later.
    void tellLoss() {
        const std::string value = watch_.takeTell();
        if (value.empty()) return;
        std::string request, why;
        appendCommand(request, {"SET", RedisWatch::kMarkerKey, value, "XX"});
        std::array<RedisReply, 1> replies;
        bool sent = false;
        (void)pool_.execute(request, replies, why, sent);
    }

    // Readies a new connection: SELECT, then the policy and identity check.
    bool setup(detail::RedisConnection& c, detail::RedisClock::time_point deadline,
               std::string& why, bool& refused) {
        std::string request;
        const int db = endpoint_.db;
        if (db != 0) appendCommand(request, {"SELECT", std::to_string(db)});
        return watch_.checkConnection(c, std::move(request), db != 0 ? 1 : 0, deadline, clock(),
                                      why, refused);
    }

    // The wall clock in Unix seconds, never running backwards (shared with the Verifiers).
    static std::int64_t clock() noexcept { return detail::serverClockSeconds(); }
    // The Verifier's one reading for this check, or ours when it gave none.
    static std::int64_t nowOf(const SpentWork& work) noexcept {
        return work.now != kUnset ? work.now : clock();
    }

    void prepareFork() noexcept override {
        watch_.lockForFork();
        pool_.lockForFork();
        cache_.lockAll();
    }
    void parentAfterFork() noexcept override {
        cache_.unlockAll();
        pool_.unlockAfterFork();
        watch_.unlockAfterFork();
    }
    void childAfterFork() noexcept override {
        // A child's tokens must differ from its parent's and its siblings', or each would take
        // the others' spends for its own.
        std::uint64_t v = detail::redisRandomWord();
        for (char& c : tokenPrefix_) {
            c = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        }
        pool_.dropInherited();
        parentAfterFork();
    }

    const std::string url_;
    const detail::RedisEndpoint endpoint_;
    std::mutex primaryMutex_;
    std::string primary_;  // the primary the sentinels named last
    detail::RedisPool pool_;
    const std::string waitMs_;  // WAIT's timeout
    std::string tokenPrefix_;   // drawn per process
    std::atomic<std::uint64_t> tokens_{0};
    detail::SpentCache cache_;
    RedisWatch watch_;
    detail::AtFork atFork_{*this};  // last: registered once the rest is made
};

#endif  // STAMP_HAVE_REDIS

}  // namespace

std::pair<std::shared_ptr<SpentStore>, std::error_code> RedisSpentStore(
    std::string_view url, std::chrono::milliseconds timeout) {
    detail::RedisEndpoint endpoint;
#if STAMP_HAVE_REDIS
    if (!detail::parseRedisUrl(url, endpoint) || timeout <= std::chrono::milliseconds{0})
        return {nullptr, std::make_error_code(std::errc::invalid_argument)};
    try {
        return {std::make_shared<RedisStore>(std::move(endpoint), std::string(url), timeout), {}};
    } catch (...) {
        return {nullptr, std::make_error_code(std::errc::not_enough_memory)};
    }
#else
    (void)url;
    (void)timeout;
    return {nullptr, std::make_error_code(std::errc::not_supported)};
#endif
}

std::pair<std::shared_ptr<SpentStore>, std::error_code> RedisSpentStore(std::string_view url) {
    return RedisSpentStore(url, std::chrono::milliseconds{200});
}

}  // namespace stamp
