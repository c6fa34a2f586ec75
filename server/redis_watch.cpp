// The Redis store's loss rules: the marker, the eviction policy and the server's identity.
#if STAMP_HAVE_REDIS
#include "server/redis_watch.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "posix/platform.h"

namespace stamp::detail {
namespace {

constexpr std::string_view kNoEviction = "noeviction";

std::int64_t steadyNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               RedisClock::now().time_since_epoch())
        .count();
}

// The value of "name:value" on a line of INFO's reply; empty when absent.
std::string_view infoField(std::string_view all, std::string_view name) noexcept {
    // Each line is cut at '\n' and loses its '\r'. The colon must follow the name directly, so
    // "maxmemory" does not match "maxmemory_policy:noeviction"; the size test keeps that index
    // inside the line.
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        std::string_view line = all.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
            return line.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// The policy and identity query, and the policy alone where INFO is refused.
void appendInfo(std::string& request) {
    appendCommand(request, {"INFO", "server", "replication", "memory", "stats"});
}
void appendConfigGet(std::string& request) {
    appendCommand(request, {"CONFIG", "GET", "maxmemory-policy", "maxmemory"});
}

std::string cannotTell(std::string_view detail) {
    return std::string(detail) +
           ": they do not say whether Redis may evict spent stamps: refusing to serve";
}

}  // namespace

std::uint64_t redisRandomWord() noexcept {
    std::uint64_t v = 0;
    // kernelRandom gives zero on success. In the fallback the process id sits from bit 40 up, so
    // that processes starting at the same tick still differ.
    if (!posix::kernelRandom({reinterpret_cast<std::uint8_t*>(&v), sizeof v}, false)) return v;
    // Early in boot the pool may not be ready: identifiers need only be unlikely to repeat.
    return static_cast<std::uint64_t>(RedisClock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
}

std::string hex64(std::uint64_t v) {
    // Filled from the last digit back, so the width is fixed: 0x2a becomes "000000000000002a".
    char out[16];
    for (int i = 15; i >= 0; --i, v >>= 4) out[i] = "0123456789abcdef"[v & 0xf];
    return {out, 16};
}

// A marker value is "ID TIME". The time is one past now, without overflowing, and at least the
// loss already known here, so a new marker never understates it: now 100 with a loss at 150 writes
// 150.
std::string RedisWatch::markerCandidate(std::int64_t now) {
    std::int64_t t = now == std::numeric_limits<std::int64_t>::max() ? now : now + 1;
    t = std::max(t, lossTime_.load());
    return hex64(redisRandomWord()) + " " + std::to_string(t);
}

bool RedisWatch::observeMarker(const redisReply& r, const std::string& candidate,
                               std::int64_t now) {
    // Other reply types, errors among them, change no state and return false.
    if (r.type != REDIS_REPLY_NIL && r.type != REDIS_REPLY_STRING) return false;
    const bool absent = r.type == REDIS_REPLY_NIL;
    // A nil reply means no marker was there, so the candidate is taken as the one now in place,
    // and its time becomes the loss time.
    const std::string_view value = absent ? std::string_view(candidate) : text(r);
    const std::size_t space = value.find(' ');
    const std::string_view id = value.substr(0, space);
    // Stays 0 when the marker has no time or the time does not parse, which the branches below
    // read as no loss told.
    std::int64_t written = 0;
    if (space != value.npos) {
        const std::string_view t = value.substr(space + 1);
        std::from_chars(t.data(), t.data() + t.size(), written);
    }
    std::lock_guard lock(mutex_);
    if (absent) {
        lose(written, "the marker was absent (a new Redis, or one that lost its data)");
    } else if (written > 0) {
        // Told by a store that saw the loss.
        if (written > lossTime_.load()) lose(written, "told by the marker");
    } else if (!knownMarker_.empty() && knownMarker_ != id) {
        // Replaced by a writer that knew of no loss: now covers it.
        lose(now + 1, "the marker was replaced");
    }
    knownMarker_ = id;
    // What the marker itself says, kept for takeTell, which speaks up only when this store knows
    // of a later loss.
    markerLoss_ = std::max<std::int64_t>(written, 0);
    return true;
}

bool RedisWatch::due() noexcept {
    const std::int64_t now = steadyNs();
    // lastQuery_ is in steadyNs units, not the Unix time passed as now elsewhere. The minimum
    // value means a query is due at once, and is tested first because subtracting it would
    // overflow.
    std::int64_t last = lastQuery_.load();
    const std::int64_t every = std::chrono::nanoseconds(kWatchEvery).count();
    if (last != std::numeric_limits<std::int64_t>::min() && now - last < every) return false;
    // Of several threads that read the same last time, one wins the exchange and sends the query;
    // the others get false.
    return lastQuery_.compare_exchange_strong(last, now);
}

bool RedisWatch::appendQuery(std::string& request) const {
    // Read once, so the flag returned matches the command appended even if checkConnection changes
    // byConfig_ meanwhile. It has to come back to observeQuery with the reply.
    const bool config = byConfig_.load();
    if (config)
        appendConfigGet(request);
    else
        appendInfo(request);
    return config;
}

bool RedisWatch::observeQuery(const redisReply& r, bool byConfig, std::int64_t now,
                              std::string& why) {
    // An error to the form of query no longer in use says nothing about the policy. The earlier
    // good verdict stands, and resetting lastQuery_ makes the next due() ask again in the current
    // form.
    if (r.type == REDIS_REPLY_ERROR && byConfig != byConfig_.load() && !evicting_.load()) {
        lastQuery_.store(std::numeric_limits<std::int64_t>::min());
        return true;
    }
    std::string_view policy, maxmemory, identityRun, identityRepl, evicted, role;
    if (r.type == REDIS_REPLY_STRING) {
        const std::string_view all = text(r);
        role = infoField(all, "role");
        evicted = infoField(all, "evicted_keys");
        policy = infoField(all, "maxmemory_policy");
        maxmemory = infoField(all, "maxmemory");
        identityRun = infoField(all, "run_id");
        identityRepl = infoField(all, "master_replid");
    } else if (r.type == REDIS_REPLY_ARRAY && r.elements % 2 == 0) {
        policy = field(r, "maxmemory-policy");
        maxmemory = field(r, "maxmemory");
    }
    std::string identity;
    // Both ids are joined, as in "a1/b2", so a change in either counts as another server.
    if (!identityRun.empty()) identity.append(identityRun).append("/").append(identityRepl);
    // No policy read is treated like an evicting one: evicting_ is set, and the next good reading
    // in judge records a loss for the time in between.
    if (policy.empty()) {
        why = cannotTell(r.type == REDIS_REPLY_ERROR ? text(r) : "unexpected reply to the query");
        evicting_.store(true);
        return false;
    }
    return judge(policy, maxmemory, identity, evicted, role, now, why);
}

bool RedisWatch::judge(std::string_view policy, std::string_view maxmemory,
                       std::string_view identity, std::string_view evicted, std::string_view role,
                       std::int64_t now, std::string& why) {
    // Held to the end, so changed_ runs under this lock, and the calls to lose rely on it.
    std::lock_guard lock(mutex_);
    // A replica takes no write; a demoted primary's copy may lack what its successor took. It
    // is not written to, and not judged further: its identity is not the primary's.
    if (!role.empty() && role != "master") {
        why = "the server is a replica (role:" + std::string(role) +
              "), not the primary: refusing to write to it";
        // The exchange makes changed_ run once on turning into a replica, not at every reading.
        if (!replica_.exchange(true) && changed_) changed_();
        lastQuery_.store(steadyNs());
        return false;
    }
    replica_.store(false);
    if (!identity.empty()) {
        // Needs an earlier identity to compare with, so the first reading is never a change.
        if (!identity_.empty() && identity != identity_ && changed_) changed_();
        if (!identity_.empty() && identity != identity_)
            lose(now + 1, "Redis changed under the store (run id/replication id " + identity_ +
                              " became " + std::string(identity) +
                              "): a restart, a failover or another server, which may lack "
                              "spends the last one took");
        identity_ = identity;
        // Evictions counted since the last reading, by whatever policy held in between (a
        // counter reset by CONFIG RESETSTAT hides how many: taken as some). At first sight, any
        // eviction since Redis started may have been of a spent stamp, at a time unknown.
        if (!evicted.empty()) {
            // With nothing read before, "0" is fine and "12" is a loss. Later any difference is
            // one: "12" to "15", or "12" to "0" after a reset.
            if (evicted_.empty() ? evicted != "0" : evicted != evicted_)
                lose(now + 1, "Redis evicted keys (evicted_keys " +
                                  (evicted_.empty() ? std::string() : evicted_ + " became ") +
                                  std::string(evicted) +
                                  "; CONFIG RESETSTAT, once nothing can be evicted, ends this "
                                  "for stores started later)");
            evicted_ = evicted;
        }
    }
    // Saved before policy_ is overwritten, for the reason given below.
    const std::string before = policy_;
    policy_ = policy;
    maxmemory_ = maxmemory;
    lastQuery_.store(steadyNs());
    if (policy != kNoEviction) {
        why = "maxmemory-policy is " + policy_ +
              ", which may evict spent stamps and let them be replayed: refusing to serve until "
              "it is noeviction";
        evicting_.store(true);
        return false;
    }
    // Turning back to noeviction does not restore what went while it was off. The exchange yields
    // true once, so the loss is recorded once, at the first good reading.
    if (evicting_.exchange(false))
        lose(now + 1, before.empty() ? std::string("no eviction policy could be read")
                                     : "maxmemory-policy was " + before +
                                           ", which may have evicted spent stamps");
    return true;
}

// request comes in holding `before` set-up commands, and INFO goes out behind them in the same
// send. refused is set when the server answered but must not be used; on a failed send, receive or
// set-up it is left as it was.
bool RedisWatch::checkConnection(RedisConnection& c, std::string request, std::size_t before,
                                 RedisClock::time_point deadline, std::int64_t now,
                                 std::string& why, bool& refused) {
    // INFO first, whatever was used before: the server behind the address may be another.
    appendInfo(request);
    std::size_t written = 0;
    c.startRequest();
    if (!c.send(request, deadline, why, written)) return false;
    // Replies come in the order of the commands, so the set-up ones must all be read before
    // INFO's. Each has to be a status reply.
    for (std::size_t i = 0; i < before; ++i) {
        RedisReply r = c.receive(deadline, why);
        if (!r) return false;
        if (r->type != REDIS_REPLY_STATUS) {
            why = "set-up: " + std::string(text(*r));
            return false;
        }
    }
    RedisReply r = c.receive(deadline, why);
    if (!r) return false;
    bool config = false;
    if (r->type != REDIS_REPLY_STRING) {
        // INFO renamed or refused (managed services often do): CONFIG GET tells the policy.
        const std::string infoRefusal(refusal(*r));
        request.clear();
        appendConfigGet(request);
        if (!(r = c.request(request, deadline, why))) return false;
        // An empty array means the server knows no such setting, which tells as little as an
        // error.
        if (r->type != REDIS_REPLY_ARRAY || r->elements < 2) {
            why = cannotTell("INFO (" + infoRefusal + ") and CONFIG GET maxmemory-policy (" +
                             std::string(refusal(*r)) + ")");
            evicting_.store(true);
            refused = true;
            return false;
        }
        config = true;
    }
    // Settles which form appendQuery uses from here on, and comes before observeQuery so that this
    // reply is not taken for one to an outdated form.
    byConfig_.store(config);
    if (!observeQuery(*r, config, now, why)) {
        refused = true;
        return false;
    }
    return true;
}

// Gives the marker's new value when this store knows of a later loss than the marker tells, else
// an empty string. The id is kept, so other stores do not see a replacement. With marker "ab 100"
// and a loss at 150 it returns "ab 150".
std::string RedisWatch::takeTell() {
    std::lock_guard lock(mutex_);
    const std::int64_t t = lossTime_.load();
    if (knownMarker_.empty() || t == kNoLoss || t <= markerLoss_) return {};
    // Noted as told on handing out, so the next call returns nothing until a later loss, or until
    // observeMarker reads an older time from the marker.
    markerLoss_ = t;
    return knownMarker_ + " " + std::to_string(t);
}

std::string RedisWatch::describe() const {
    std::lock_guard lock(mutex_);
    std::string out = "maxmemory-policy " + policy_;
    if (!maxmemory_.empty()) out += ", maxmemory " + maxmemory_;
    if (!identity_.empty()) out += ", run id/replication id " + identity_;
    out += ")";
    if (const std::int64_t t = lossTime_.load(); t != kNoLoss && t > 0)
        out += "; data lost before " + std::to_string(t) + " (Unix time; " + lossWhy_ +
               "): stamps that could have been spent before then are refused until stale";
    return out;
}

// The caller holds mutex_. The loss time only moves forward, and an equal time changes nothing, so
// when one reading shows both a new identity and evictions, each at now + 1, the first reason
// stays.
void RedisWatch::lose(std::int64_t at, std::string why) {
    if (at <= lossTime_.load()) return;
    lossTime_.store(at);
    lossWhy_ = std::move(why);
}

}  // namespace stamp::detail

#endif  // STAMP_HAVE_REDIS
