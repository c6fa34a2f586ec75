// stamp::Verifier: the server side of a stamp. Cheap refusals first, then the spent store, then a
// derivation on one of a fixed pool of reused contexts, then the stamp is recorded as spent.
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "argon2/argon2id.h"
#include "argon2/blake2b.h"
#include "core/format.h"
#include "core/work.h"
#include "posix/platform.h"
#include "server/clock.h"
#include "stamp.h"

namespace stamp {

using namespace detail;

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxInt64 : kMinInt64;
    return sum;
}

// The store's key for a stamp's work: its clock, nonce and digest, but not its difficulty label,
// which is no input of the derivation. "clock:nonce:digest" in the stamp's own spelling.
class SpentKey {
  public:
    explicit SpentKey(const Fields& fields) noexcept {
        char* p = text_.data();
        auto [end, ec] = std::to_chars(p, p + 21, fields.clock);
        (void)ec;  // 21 characters hold any 64-bit clock
        p = end;
        *p++ = ':';
        p = writeHex(p, fields.nonce);
        *p++ = ':';
        p = writeHex(p, fields.digest);
        size_ = static_cast<std::size_t>(p - text_.data());
    }
    std::string_view view() const noexcept { return {text_.data(), size_}; }

  private:
    std::array<char, kMaxStampBytes> text_{};
    std::size_t size_ = 0;
};

unsigned defaultConcurrency() noexcept { return std::max(1u, posix::usableProcessors() / 4); }

using Steady = std::chrono::steady_clock;

// `from` + `d`, saturating: maxWait = milliseconds::max() would overflow the clock's nanoseconds.
// A century is as far as any wait needs to go.
Steady::time_point after(Steady::time_point from, std::chrono::milliseconds d) noexcept {
    constexpr std::chrono::milliseconds kFar = std::chrono::hours(24 * 365 * 100);
    return from + std::min(d, kFar);
}

// Clients whose stamps failed the derivation, each refused until its penalty is served. A fixed
// table (kBuckets x kWays entries, found by a keyed hash of the client, so that no one can aim
// at another's entry): a flood of new client keys pushes out the oldest entries, never grows it.
class PenaltyBox {
  public:
    PenaltyBox(std::chrono::milliseconds base, std::chrono::milliseconds max) noexcept
        : base_(std::max(base, std::chrono::milliseconds{0})), max_(std::max(max, base_)) {
        if (::getrandom(key_.data(), key_.size(), GRND_NONBLOCK) !=
            static_cast<ssize_t>(key_.size()))
            for (std::size_t i = 0; i < key_.size(); ++i)  // early boot: unpredictable enough
                key_[i] ^=
                    static_cast<std::uint8_t>(Steady::now().time_since_epoch().count() >> (i % 8));
    }

    bool enabled() const noexcept { return base_.count() > 0; }

    // Whether `client` is serving a penalty: a look-up only, which makes no entry.
    bool waiting(std::string_view client, Steady::time_point now) noexcept {
        const std::uint64_t tag = tagOf(client);
        Bucket& b = bucketOf(tag);
        std::lock_guard lock(b.mutex);
        const Entry& e = find(b, tag, false);
        return e.tag == tag && now < e.until;
    }

    // Whether `client` may have a check derived now; when it may, done() must follow.
    bool admit(std::string_view client, Steady::time_point now) noexcept {
        const std::uint64_t tag = tagOf(client);
        Bucket& b = bucketOf(tag);
        std::lock_guard lock(b.mutex);
        Entry& e = find(b, tag, true);
        if (now < e.until) return false;
        if (e.inFlight >= (e.strikes ? 1u : 2u)) return false;
        ++e.inFlight;
        return true;
    }

    // `began`: when the check was admitted; a derivation's own time does not count against it.
    void done(std::string_view client, bool forged, Steady::time_point began,
              Steady::time_point now) noexcept {
        const std::uint64_t tag = tagOf(client);
        Bucket& b = bucketOf(tag);
        std::lock_guard lock(b.mutex);
        Entry& e = find(b, tag, forged);
        if (e.tag != tag) return;  // pushed out meanwhile, and nothing to hold against it
        if (e.inFlight) --e.inFlight;
        if (!forged) return;
        // In a row: sent within maxPenalty of the last penalty's end; later, it starts again.
        if (e.strikes && began > after(e.until, max_)) e.strikes = 0;
        if (e.strikes < 63) ++e.strikes;
        e.until = after(now, penaltyFor(e.strikes));
        e.used = now;
    }

  private:
    static constexpr std::size_t kBuckets = 4096, kWays = 4;
    struct Entry {
        std::uint64_t tag = 0;
        Steady::time_point until{}, used{};
        std::uint32_t strikes = 0, inFlight = 0;
    };
    struct Bucket {
        std::mutex mutex;
        std::array<Entry, kWays> ways;
    };

    std::chrono::milliseconds penaltyFor(std::uint32_t strikes) const noexcept {
        auto p = base_;
        for (std::uint32_t i = 1; i < strikes && p < max_; ++i) p = std::min(max_, p * 2);
        return std::min(p, max_);
    }

    std::uint64_t tagOf(std::string_view client) const noexcept {
        std::array<std::uint8_t, 8> d;
        argon2::blake2b(d, {reinterpret_cast<const std::uint8_t*>(client.data()), client.size()},
                        key_);
        std::uint64_t tag = 0;
        for (std::uint8_t byte : d) tag = tag << 8 | byte;
        return tag | 1;  // never 0, the empty entry's tag
    }

    Bucket& bucketOf(std::uint64_t tag) noexcept { return buckets_[(tag >> 1) % kBuckets]; }

    // The client's entry; when it has none and `make`, the way least recently used, made its.
    static Entry& find(Bucket& b, std::uint64_t tag, bool make) noexcept {
        Entry* oldest = &b.ways[0];
        for (Entry& e : b.ways) {
            if (e.tag == tag) return e;
            if (e.tag == 0 || e.used < oldest->used) oldest = &e;
        }
        if (make) *oldest = Entry{tag, {}, Steady::now(), 0, 0};
        return *oldest;
    }

    const std::chrono::milliseconds base_, max_;
    std::array<std::uint8_t, 16> key_{};
    std::unique_ptr<Bucket[]> buckets_{new Bucket[kBuckets]};
};

}  // namespace

struct Verifier::State {
    std::uint64_t difficulty = 0;
    std::int64_t maxAge = 0;
    std::int64_t maxSkew = 0;
    std::chrono::milliseconds maxWait{};
    std::function<std::int64_t()> now;
    // The highest reading of `now` seen: freshness and expiry are judged against it, so that a
    // step of the clock backwards cannot make a spent (and perhaps forgotten) stamp fresh again.
    std::atomic<std::int64_t> highest{kMinInt64};
    std::shared_ptr<SpentStore> spent;
    unsigned laneThreads = 1;
    std::unique_ptr<PenaltyBox> penalties;

    std::int64_t clock() noexcept {
        const std::int64_t t = now();
        std::int64_t seen = highest.load(std::memory_order_relaxed);
        while (t > seen && !highest.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
        }
        return std::max(t, seen);
    }

    // The derivation slots. A slot's context is made by the first call that takes the slot, and
    // is touched only by the call holding it.
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<unsigned> free;  // reserved to the pool's size: release never allocates
    std::vector<std::unique_ptr<argon2::Context>> contexts;

    // A free slot within the deadline, or none.
    std::optional<unsigned> acquire(std::chrono::steady_clock::time_point deadline) noexcept {
        std::unique_lock lock(mutex);
        if (!freed.wait_until(lock, deadline, [this] { return !free.empty(); })) return {};
        const unsigned slot = free.back();
        free.pop_back();
        return slot;
    }

    void release(unsigned slot) noexcept {
        {
            std::lock_guard lock(mutex);
            free.push_back(slot);
        }
        freed.notify_one();
    }
};

Verifier::Verifier(VerifierOptions options) noexcept {
    try {
        auto state = std::make_unique<State>();
        state->difficulty = options.difficulty;
        state->maxAge = std::max<std::int64_t>(0, options.maxAge.count());
        state->maxSkew = std::max<std::int64_t>(0, options.maxSkew.count());
        state->maxWait = std::max(std::chrono::milliseconds{0}, options.maxWait);
        state->now = options.now ? std::move(options.now) : std::function(serverClockSeconds);
        // Our own store reads our clock, so that it never forgets an entry before its expiry by
        // the clock the stamps are judged against.
        State* self = state.get();
        state->spent = options.spent
                           ? std::move(options.spent)
                           : MemorySpentStore(1'000'000, [self] { return self->clock(); });
        if (!state->spent) return;
        state->penalties = std::make_unique<PenaltyBox>(options.penalty, options.maxPenalty);
        const unsigned slots = options.concurrency ? options.concurrency : defaultConcurrency();
        state->spent->reserve(slots);
        // Each derivation has four lanes; the processors are shared out between the slots, so a
        // full pool keeps about every processor busy and no slot's workers wait for a core.
        state->laneThreads =
            std::clamp(posix::usableProcessors() / slots, 1u, static_cast<unsigned>(kLanes));
        state->contexts.resize(slots);
        state->free.reserve(slots);
        for (unsigned i = slots; i-- > 0;) state->free.push_back(i);
        state_ = std::move(state);
    } catch (...) {
        // std::bad_alloc, or a length_error for an absurd concurrency: every check will say so.
        state_.reset();
    }
}

Verifier::~Verifier() = default;

std::pair<std::int64_t, std::error_code> Verifier::check(std::string_view stamp,
                                                         std::string_view resource,
                                                         std::string_view client) noexcept {
    // Cheapest first: none of these take memory, and a stranger can send any text.
    Fields fields;
    if (const Refusal refusal = cheapRefusal(stamp, state_ ? state_->difficulty : 0, fields);
        refusal != Refusal::none)
        return {0, static_cast<errc>(refusal)};
    if (!state_) return {0, std::make_error_code(std::errc::not_enough_memory)};
    State& s = *state_;
    const std::int64_t now = s.clock();
    if (fields.clock < saturatingAdd(now, -s.maxAge)) return {0, errc::stale};
    if (fields.clock > saturatingAdd(now, s.maxSkew)) return {0, errc::from_future};
    if (resource.size() > kMaxResourceBytes)
        return {0, std::make_error_code(std::errc::value_too_large)};

    // A client serving a penalty for a forgery is refused before it costs anything more.
    const bool penalised = !client.empty() && s.penalties->enabled();
    if (penalised && s.penalties->waiting(client, Steady::now())) return {0, errc::rate_limited};

    // Remembered for as long as the stamp could be fresh here or, within maxSkew, on another
    // server of the farm whose clock runs behind ours; an entry is live while now < expiry.
    SpentWork work;
    work.since = fields.clock;
    work.expiry = saturatingAdd(saturatingAdd(fields.clock, s.maxAge), saturatingAdd(s.maxSkew, 1));

    // A replay is refused here, before it costs a derivation.
    const SpentKey key(fields);
    if (auto err = s.spent->lookupWork(key.view(), work)) return {0, err};

    // A client has few derivations at once: a forger's many copies in flight would all be
    // derived before the first of them earned it a penalty.
    if (penalised && !s.penalties->admit(client, Steady::now())) return {0, errc::rate_limited};
    bool forged = false;
    struct Served {
        State& s;
        std::string_view client;
        const bool& forged;
        bool active;
        Steady::time_point began = Steady::now();
        ~Served() {
            if (active) s.penalties->done(client, forged, began, Steady::now());
        }
    } served{s, client, forged, penalised};

    const auto slot = s.acquire(after(Steady::now(), s.maxWait));
    if (!slot) return {0, errc::busy};
    std::error_code err;
    Digest digest{};
    {
        std::unique_ptr<argon2::Context>& context = s.contexts[*slot];
        if (!context) {
            argon2::Options options;
            options.threads = s.laneThreads;
            context.reset(new (std::nothrow) argon2::Context(kMemoryKiB, kLanes, options));
            if (!context) {
                err = std::make_error_code(std::errc::not_enough_memory);
            } else if (context->error()) {
                err = context->error();
                context.reset();  // the next call that takes the slot tries again
            }
        }
        std::string salt;
        if (!err) err = makeSalt(resource, salt);
        if (!err) {
            setClock(salt, fields.clock);
            err = context->derive(workParams(fields.nonce, salt), digest);
        }
    }
    s.release(*slot);
    if (err) return {0, err};
    if (!equalInConstantTime(digest, fields.digest)) {
        forged = true;
        return {0, errc::digest_mismatch};
    }
    if (auto spendErr = s.spent->spendWork(key.view(), work)) return {0, spendErr};
    return {fields.clock, {}};
}

}  // namespace stamp
