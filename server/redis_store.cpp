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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/clock.h"
#include "server/redis_url.h"
#include "stamp.h"

#if STAMP_HAVE_REDIS
#include "server/at_fork.h"
#include "server/redis_cache.h"
#include "server/redis_cluster.h"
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

// The two plain calls, for a store that judges by the work: told none, no loss is judged and
// nothing is cached.
class WorkStore : public SpentStore {
  public:
    std::error_code lookup(std::string_view key) noexcept final {
        return lookupWork(key, {std::numeric_limits<std::int64_t>::max(), kUnset});
    }
    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept final {
        return spendWork(key, {std::numeric_limits<std::int64_t>::max(), expiry});
    }
};

class RedisStore final : public WorkStore, private detail::ForkAware {
  public:
    // How a cluster's operation reaches this node: its deadline, whether the slot is being
    // imported here (ASK: the command goes after ASKING), and where Redis sent it instead.
    struct Route {
        detail::RedisClock::time_point by = detail::RedisClock::time_point::max();
        bool asking = false;
        std::string redirect;  // "MOVED SLOT HOST:PORT" or "ASK SLOT HOST:PORT"; empty: none
    };

    // `markerKey`: the loss marker's, which for a cluster's primary hashes to one of its slots.
    // `member`: one of a cluster's primaries, at the address retarget() names last.
    RedisStore(detail::RedisEndpoint endpoint, std::string url, milliseconds timeout,
               std::string markerKey = std::string(RedisWatch::kMarkerKey), bool member = false)
        : url_(std::move(url)),
          endpoint_(std::move(endpoint)),
          markerKey_(std::move(markerKey)),
          member_(member),
          target_(endpoint_),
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

    std::error_code lookupWork(std::string_view key, const SpentWork& work) noexcept override {
        return lookupAt(key, work, nullptr);
    }

    std::error_code spendWork(std::string_view key, const SpentWork& work) noexcept override {
        return spendAt(key, work, nullptr);
    }

    // The look-up and the spend, on a cluster's route: a redirect leaves store_unavailable, with
    // nothing written, and the redirect in `route`.
    std::error_code lookupAt(std::string_view key, const SpentWork& work, Route* route) noexcept {
        try {
            const std::int64_t now = nowOf(work);
            if (const std::error_code err = settled(key, work, now, route)) return err;
            const std::string name = std::string(kKeyPrefix).append(key);
            Request r(watch_, now, route);
            const std::size_t at = r.asking(route);
            appendCommand(r.text, {"EXISTS", name});
            r.commands = at + 1;
            std::array<RedisReply, 4> replies;
            bool sent = false;
            if (!r.execute(*this, replies, sent)) return errc::store_unavailable;
            if (redirected(*replies[at], route)) return errc::store_unavailable;
            if (!r.judge(*this, replies)) return errc::store_unavailable;
            if (replies[at]->type != REDIS_REPLY_INTEGER) return errc::store_unavailable;
            if (replies[at]->integer != 0) {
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

    std::error_code spendAt(std::string_view key, const SpentWork& work, Route* route) noexcept {
        try {
            const std::int64_t now = nowOf(work);
            if (const std::error_code err = settled(key, work, now, route)) return err;
            const std::string name = std::string(kKeyPrefix).append(key);
            // Our own token: a retry that finds it learns that the first attempt ran.
            const std::string token = tokenPrefix_ + "-" + std::to_string(++tokens_);
            // Relative, from our clock: a Redis whose clock runs ahead keeps the key all the same.
            const std::int64_t left = std::clamp<std::int64_t>(
                std::min(work.expiry, kMaxExpiry) - std::min(now, kMaxExpiry), 1, kMaxExpiry);
            char ex[24];
            const auto end = std::to_chars(ex, ex + sizeof ex, left).ptr;
            Request r(watch_, now, route);
            const std::size_t at = r.asking(route);
            appendCommand(r.text, {"SET", name, token, "NX", "GET", "EX",
                                   std::string_view(ex, static_cast<std::size_t>(end - ex))});
            r.commands = at + 1;
            const int replicas = endpoint_.replicas;
            if (replicas > 0) {
                // Held by that many replicas before it counts, within the operation's deadline
                // (half of it, the rest for connecting and the replies).
                appendCommand(r.text, {"WAIT", std::to_string(replicas), waitMs_});
                r.commands = at + 2;
            }
            std::array<RedisReply, 5> replies;
            bool sent = false;
            if (!r.execute(*this, replies, sent))
                return sent ? errc::spend_unknown : errc::store_unavailable;
            const redisReply& set = *replies[at];
            if (redirected(set, route)) return errc::store_unavailable;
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
            if (replicas > 0 && (replies[at + 1]->type != REDIS_REPLY_INTEGER ||
                                 replies[at + 1]->integer < replicas))
                return errc::spend_unknown;
            if (watch_.lostSince(work.since)) return errc::spend_unknown;
            return {};
        } catch (...) {
            return errc::store_unavailable;
        }
    }

    void reserve(unsigned concurrency) noexcept override { pool_.reserve(concurrency); }

    // A cluster's primary for these slots is now at `address` (a replica promoted): no
    // connection to the one before is used again, and the new one's identity is a loss.
    void retarget(const std::string& host, int port) {
        {
            std::lock_guard lock(primaryMutex_);
            if (target_.host == host && target_.port == port) return;
            target_.host = host;
            target_.port = port;
        }
        pool_.dropAll();
    }

    StoreStatus status() noexcept override {
        StoreStatus out;
        try {
            Request r(watch_, clock(), nullptr, true);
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
            if (member_) out.detail += "marker " + markerKey_ + ", ";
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
        Request(RedisWatch& watch, std::int64_t now, const Route* route, bool queryAlways = false)
            : now(now),
              by(route ? route->by : detail::RedisClock::time_point::max()),
              candidate(watch.markerCandidate(now)),
              query(queryAlways || watch.due()) {}

        // ASKING first when the route asks for it: how many commands that put before the
        // caller's.
        std::size_t asking(const Route* route) {
            if (!route || !route->asking) return 0;
            appendCommand(text, {"ASKING"});
            return 1;
        }

        // Sends it all; `replies` has room for every reply.
        bool execute(RedisStore& store, std::span<RedisReply> replies, bool& sent) {
            appendCommand(text, {"SET", store.markerKey_, candidate, "NX", "GET"});
            if (query) byConfig = store.watch_.appendQuery(text);
            return store.pool_.execute(text, replies.first(commands + 1 + query), why, sent, by);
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
        detail::RedisClock::time_point by;
        std::string candidate;
        bool query;
        bool byConfig = false;
    };

    // What a look-up and a spend settle before asking Redis: a replay known here, a loss known,
    // a refusal that still holds. No error: Redis is asked.
    std::error_code settled(std::string_view key, const SpentWork& work, std::int64_t now,
                            const Route* route) {
        if (cache_.has(key, now)) return errc::replayed;
        if (watch_.lostSince(work.since)) return errc::spend_unknown;
        if (watch_.refusing()) return recheck(work, now, route);
        return {};
    }

    // Serving was refused when this operation began (an evicting policy, a replica behind the
    // address): only the query and the marker are sent. Still refused: unavailable; served again
    // (a loss, when the policy was the cause): the operation goes on.
    std::error_code recheck(const SpentWork& work, std::int64_t now, const Route* route) {
        Request r(watch_, now, route, true);
        std::array<RedisReply, 2> replies;
        bool sent = false;
        if (!r.execute(*this, replies, sent) || !r.judge(*this, replies))
            return errc::store_unavailable;
        return watch_.lostSince(work.since) ? errc::spend_unknown : std::error_code();
    }

    // A cluster's MOVED or ASK, kept in the route.
    static bool redirected(const redisReply& r, Route* route) {
        if (!route || r.type != REDIS_REPLY_ERROR) return false;
        const std::string_view t = detail::text(r);
        if (!t.starts_with("MOVED ") && !t.starts_with("ASK ")) return false;
        route->redirect = t;
        return true;
    }

    // Where the requests go: the address, the cluster's primary named last, or the primary the
    // sentinels name now.
    std::unique_ptr<detail::RedisConnection> dial(detail::RedisClock::time_point deadline,
                                                  std::string& why) {
        if (member_) {
            detail::RedisEndpoint target;
            {
                std::lock_guard lock(primaryMutex_);
                target = target_;
            }
            auto c = detail::RedisConnection::dial(target, deadline, why);
            if (!c) why = target.host + ":" + std::to_string(target.port) + ": " + why;
            return c;
        }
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
        appendCommand(request, {"SET", markerKey_, value, "XX"});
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
    const std::string markerKey_;
    const bool member_;
    std::mutex primaryMutex_;
    std::string primary_;           // the primary the sentinels named last
    detail::RedisEndpoint target_;  // a cluster member's primary now
    detail::RedisPool pool_;
    const std::string waitMs_;  // WAIT's timeout
    std::string tokenPrefix_;   // drawn per process
    std::atomic<std::uint64_t> tokens_{0};
    detail::SpentCache cache_;
    RedisWatch watch_;
    detail::AtFork atFork_{*this};  // last: registered once the rest is made
};

// A Redis Cluster: each key goes to the primary serving its hash slot, each primary a RedisStore
// of its own (its pool, its loss marker hashed to one of its slots, its watch), so that a loss on
// one shard refuses only the stamps that shard may have spent. The slot map is learnt from any
// node (CLUSTER SLOTS) and learnt again on a MOVED or a node that cannot be reached; an ASK sends
// the one command, after ASKING, where the slot is being imported, and leaves the map as it is.
// Redirects and the map's refreshes all fit within the operation's one deadline.
class ClusterStore final : public WorkStore {
  public:
    ClusterStore(detail::RedisEndpoint endpoint, std::string url, milliseconds timeout)
        : url_(std::move(url)), endpoint_(std::move(endpoint)), timeout_(timeout) {
        slots_.fill(-1);
    }

    std::error_code lookupWork(std::string_view key, const SpentWork& work) noexcept override {
        return route(key, work, false);
    }
    std::error_code spendWork(std::string_view key, const SpentWork& work) noexcept override {
        return route(key, work, true);
    }

    void reserve(unsigned concurrency) noexcept override {
        std::unique_lock lock(mapMutex_);
        concurrency_ += concurrency;
        for (const auto& shard : shards_) shard->store->reserve(concurrency);
    }

    StoreStatus status() noexcept override {
        StoreStatus out;
        try {
            out.detail = "redis " + url_ + ": ";
            const auto deadline = detail::after(detail::RedisClock::now(), timeout_);
            std::string why;
            if (!refresh(deadline, why, true)) {
                out.error = errc::store_unavailable;
                out.detail += "no slot map: " + why;
                return out;
            }
            std::vector<std::pair<std::shared_ptr<RedisStore>, std::string>> shards;
            std::size_t nodes = 0;
            {
                std::shared_lock lock(mapMutex_);
                for (const auto& shard : shards_)
                    if (!shard->ranges.empty()) {
                        shards.emplace_back(shard->store, shard->ranges);
                        nodes += shard->nodes.size();
                    }
            }
            out.detail +=
                std::to_string(nodes) + " nodes, " + std::to_string(shards.size()) + " primaries";
            for (const auto& [store, ranges] : shards) {
                const StoreStatus s = store->status();
                if (s.error && !out.error) out.error = s.error;
                out.detail += "; slots " + ranges + ": " + s.detail;
            }
        } catch (...) {
            out.error = errc::store_unavailable;
        }
        return out;
    }

  private:
    struct Shard {
        std::shared_ptr<RedisStore> store;
        std::string primary;             // "host:port" written to now
        std::vector<std::string> nodes;  // the primary and its replicas, as last named
        std::string ranges;              // the slots it serves, for status()
    };

    static constexpr int kMaxHops = 5;
    static constexpr auto kRefreshEvery = std::chrono::milliseconds(20);

    std::error_code route(std::string_view key, const SpentWork& work, bool spending) noexcept {
        try {
            const auto deadline = detail::after(detail::RedisClock::now(), timeout_);
            const int slot = detail::keySlot(std::string(kKeyPrefix).append(key));
            RedisStore::Route r;
            r.by = deadline;
            std::string why;
            std::shared_ptr<Shard> shard = shardFor(slot);
            bool refreshed = false;
            for (int hop = 0; hop < kMaxHops && detail::RedisClock::now() < deadline; ++hop) {
                if (!shard) {
                    if (refreshed || !refresh(deadline, why)) break;
                    refreshed = true;
                    if (!(shard = shardFor(slot))) break;
                }
                r.redirect.clear();
                const std::error_code err = spending ? shard->store->spendAt(key, work, &r)
                                                     : shard->store->lookupAt(key, work, &r);
                if (r.redirect.empty()) {
                    // Unavailable: nothing was written. The node may be gone and its slots
                    // served elsewhere now: once, the map is learnt again.
                    if (err != errc::store_unavailable || refreshed) return err;
                    if (!refresh(deadline, why)) return err;
                    refreshed = true;
                    r.asking = false;
                    shard = shardFor(slot);
                    continue;
                }
                // "MOVED SLOT HOST:PORT": the slot is there for good; "ASK ...": this once.
                const std::string address = r.redirect.substr(r.redirect.rfind(' ') + 1);
                r.asking = r.redirect.starts_with("ASK ");
                if (!r.asking && !refreshed) {
                    (void)refresh(deadline, why);
                    refreshed = true;
                }
                shard = shardAt(address);
                if (!shard && refresh(deadline, why)) shard = shardAt(address);
                if (!shard) break;
                if (!r.asking) {
                    std::unique_lock lock(mapMutex_);
                    for (std::size_t i = 0; i < shards_.size(); ++i)
                        if (shards_[i] == shard) slots_[static_cast<std::size_t>(slot)] = int(i);
                }
            }
            return errc::store_unavailable;
        } catch (...) {
            return errc::store_unavailable;
        }
    }

    std::shared_ptr<Shard> shardFor(int slot) {
        std::shared_lock lock(mapMutex_);
        const int i = slots_[static_cast<std::size_t>(slot)];
        return i < 0 ? nullptr : shards_[static_cast<std::size_t>(i)];
    }
    std::shared_ptr<Shard> shardAt(const std::string& address) {
        std::shared_lock lock(mapMutex_);
        for (const auto& shard : shards_)
            if (shard->primary == address) return shard;
        return nullptr;
    }

    // Learns the slot map from a known node or a seed, by the deadline; at most once every
    // kRefreshEvery unless `always`. False with `why` set when no node told it.
    bool refresh(detail::RedisClock::time_point deadline, std::string& why, bool always = false) {
        // Another caller's refresh, waited for by the deadline (polled: a timed mutex's wait is
        // one that TSan cannot follow).
        std::unique_lock lock(refreshMutex_, std::try_to_lock);
        while (!lock.owns_lock()) {
            if (detail::RedisClock::now() >= deadline) {
                why = "the slot map's refresh took too long";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            (void)lock.try_lock();
        }
        const auto start = detail::RedisClock::now();
        if (!always && mapped_ && start - lastRefresh_ < kRefreshEvery) return true;
        std::vector<std::string> candidates;
        {
            std::shared_lock map(mapMutex_);
            for (const auto& shard : shards_)
                for (const auto& node : shard->nodes) candidates.push_back(node);
        }
        for (const auto& seed : endpoint_.seeds)
            candidates.push_back(detail::joinAddress(seed.host, seed.port));
        for (const auto& address : candidates) {
            if (detail::RedisClock::now() >= deadline) break;
            detail::RedisEndpoint node;
            if (!detail::splitAddress(address, node.host, node.port)) continue;
            auto c = detail::RedisConnection::dial(node, deadline, why);
            if (!c) continue;
            std::string request;
            appendCommand(request, {"CLUSTER", "SLOTS"});
            const RedisReply reply = c->request(request, deadline, why);
            std::vector<detail::SlotRange> ranges;
            if (!reply) continue;
            if (!detail::parseClusterSlots(*reply, address, ranges) || ranges.empty()) {
                why = address + ": no slot map in its reply";
                if (reply->type == REDIS_REPLY_ERROR)
                    why += ": " + std::string(detail::text(*reply));
                continue;
            }
            apply(ranges);
            lastRefresh_ = start;
            mapped_ = true;
            return true;
        }
        if (why.empty()) why = "timed out";
        return false;
    }

    // Takes the slot map: each range to the shard whose primary it names, or whose replica that
    // was or which served these slots (promoted: the shard writes there now), or to a new shard.
    // A shard is never handed to a node with no past in it but for its own slots: its watch then
    // takes the new node's identity for a loss.
    void apply(const std::vector<detail::SlotRange>& ranges) {
        std::unique_lock lock(mapMutex_);
        const auto before = slots_;
        slots_.fill(-1);
        for (const auto& shard : shards_) shard->ranges.clear();
        for (const auto& range : ranges) {
            if (range.nodes.empty()) continue;
            const std::string& primary = range.nodes.front();
            std::size_t i = 0;
            while (i < shards_.size() && shards_[i]->primary != primary) ++i;
            if (i == shards_.size()) {
                i = 0;
                while (i < shards_.size() &&
                       std::find(shards_[i]->nodes.begin(), shards_[i]->nodes.end(), primary) ==
                           shards_[i]->nodes.end())
                    ++i;
            }
            // A primary not named before, for slots a shard served: the shard's, promoted from
            // a replica the map did not list yet.
            if (i == shards_.size() && before[static_cast<std::size_t>(range.first)] >= 0)
                i = static_cast<std::size_t>(before[static_cast<std::size_t>(range.first)]);
            detail::RedisEndpoint at = endpoint_;
            at.seeds.clear();
            if (!detail::splitAddress(primary, at.host, at.port)) continue;
            if (i == shards_.size()) {
                auto shard = std::make_shared<Shard>();
                const std::string marker = std::string(RedisWatch::kMarkerKey) + ":{" +
                                           detail::tagForSlots(range.first, range.last) + "}";
                shard->store = std::make_shared<RedisStore>(at, primary, timeout_, marker, true);
                if (concurrency_) shard->store->reserve(concurrency_);
                shards_.push_back(std::move(shard));
            } else if (shards_[i]->primary != primary) {
                shards_[i]->store->retarget(at.host, at.port);
            }
            Shard& shard = *shards_[i];
            shard.primary = primary;
            for (const auto& node : range.nodes)
                if (std::find(shard.nodes.begin(), shard.nodes.end(), node) == shard.nodes.end())
                    shard.nodes.push_back(node);
            if (!shard.ranges.empty()) shard.ranges += ",";
            shard.ranges += std::to_string(range.first) + "-" + std::to_string(range.last);
            std::fill(slots_.begin() + range.first, slots_.begin() + range.last + 1, int(i));
        }
    }

    const std::string url_;
    const detail::RedisEndpoint endpoint_;
    const milliseconds timeout_;
    std::mutex refreshMutex_;
    detail::RedisClock::time_point lastRefresh_;  // under refreshMutex_
    std::atomic<bool> mapped_{false};
    std::shared_mutex mapMutex_;
    std::vector<std::shared_ptr<Shard>> shards_;  // never removed: each keeps what it learnt
    std::array<int, detail::kClusterSlots> slots_;
    unsigned concurrency_ = 0;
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
        if (!endpoint.seeds.empty())
            return {std::make_shared<ClusterStore>(std::move(endpoint), std::string(url), timeout),
                    {}};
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
