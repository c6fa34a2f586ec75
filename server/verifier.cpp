// stamp::Verifier: the server side of a stamp. Cheap refusals first, then the spent store, then a
// derivation on one of a fixed pool of reused contexts, then the stamp is recorded as spent.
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
#include "mint/plan.h"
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

// With challenges, a resource is a challenge alone or a challenge, ":" and more; a challenge has
// no ":" of its own.
std::error_code checkChallenge(const Challenges* challenges, std::string_view resource) noexcept {
    if (!challenges) return {};
    return challenges->check(resource.substr(0, resource.find(':')));
}

using Steady = std::chrono::steady_clock;

// `from` + `d`, saturating: a penalty as long as milliseconds can count would overflow the
// clock's nanoseconds. A century is as far as any wait needs to go.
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
        if (posix::kernelRandom(key_, false))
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

// The derivation slots and the checks waiting for one. A slot's context is made by the first check
// that takes the slot, and is touched only by the check holding it.
//
// Waiters are served in arrival order: a freed slot is handed to the longest waiter, never to a
// check that came later, so no waiter is overtaken. A check that, by the queue ahead of it and the
// running average of a derivation's time, would not get a slot within maxWait is told busy at once:
// under overload the queue holds no more than maxWait's work, and the excess costs nothing. The
// estimate keeps a margin learnt from how far it erred, so that a check let in is seldom told busy
// after all once maxWait has passed.
class SlotPool {
  public:
    using Clock = std::chrono::steady_clock;

    // `slots` derivations side by side, each with `workers` lane workers.
    void init(unsigned slots, unsigned workers, std::chrono::milliseconds maxWait) {
        contexts_.resize(slots);
        given_.resize(slots);
        free_.reserve(slots);
        for (unsigned i = slots; i-- > 0;) free_.push_back(i);
        workers_ = workers;
        maxWait_ = maxWait;
    }

    // A free slot, or none when the check should be told busy.
    std::optional<unsigned> acquire() noexcept {
        const Clock::time_point arrival = Clock::now();
        std::unique_lock lock(mutex_);
        if (!free_.empty()) {  // then nobody waits: a freed slot goes to a waiter first
            const unsigned slot = free_.back();
            free_.pop_back();
            given_[slot] = arrival;
            return slot;
        }
        // The wait it would have, by the queue ahead and a slot's average time, against maxWait.
        const double estimate = expectedWait(queue_.size() + 1);
        const double maxWait = std::chrono::duration<double>(maxWait_).count();
        if (estimate * (pessimism() + kAdmissionMargin) > maxWait) return {};
        const bool telling =
            estimate > 0 && estimate >= maxWait / 8 && queue_.size() + 1 >= 2 * contexts_.size();
        Waiter me;
        me.deadline = saturatingDeadline(arrival, maxWait_);
        queue_.push(me);
        const auto answered = [&me] { return me.slot.has_value() || me.refused; };
        if (me.deadline == Clock::time_point::max()) {
            me.woken.wait(lock, answered);
        } else if (!me.woken.wait_until(lock, me.deadline, answered)) {
            queue_.remove(me);  // not served within maxWait after all: the estimate was short
            if (telling) learn(estimate, maxWait);
            return {};
        }
        if (me.refused) return {};
        if (telling) learn(estimate, std::chrono::duration<double>(Clock::now() - arrival).count());
        return me.slot;
    }

    // Gives the slot back to the longest waiter if there is one. `measured`: its use was a
    // derivation like any other (not the first, which makes the context).
    void release(unsigned slot, bool measured) noexcept {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        if (measured) {
            // How long a slot is held, from the moment it is given (to a waiter that must still be
            // woken and scheduled: on a busy machine part of a slot's time) to its return, over
            // about the last 16 checks: recent enough to follow the machine's load, smooth enough
            // that one slow derivation does not turn checks away.
            const double seconds = std::chrono::duration<double>(now - given_[slot]).count();
            derivationSeconds_ = derivationSeconds_ == 0
                                     ? seconds
                                     : derivationSeconds_ + (seconds - derivationSeconds_) / 16;
        }
        if (Waiter* next = queue_.pop()) {
            next->slot = slot;
            given_[slot] = now;
            next->woken.notify_one();  // under the lock: the waiter's frame lives until it returns
            trimTail(now);
            return;
        }
        free_.push_back(slot);
    }

    std::unique_ptr<argon2::Context>& context(unsigned slot) noexcept { return contexts_[slot]; }
    unsigned workers() const noexcept { return workers_; }

  private:
    // A check waiting for a slot, on its own stack: queueing allocates nothing.
    struct Waiter {
        std::condition_variable woken;
        std::optional<unsigned> slot;  // set, under the pool's lock, when a slot is handed over
        bool refused = false;          // set instead when it would not be served in time
        Clock::time_point deadline;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };

    // First come, first served; a waiter whose time ran out leaves from wherever it is.
    class Queue {
      public:
        void push(Waiter& w) noexcept {
            w.prev = tail_;
            (tail_ ? tail_->next : head_) = &w;
            tail_ = &w;
            ++size_;
        }
        Waiter* pop() noexcept {
            Waiter* w = head_;
            if (w) remove(*w);
            return w;
        }
        void remove(Waiter& w) noexcept {
            (w.prev ? w.prev->next : head_) = w.next;
            (w.next ? w.next->prev : tail_) = w.prev;
            w.prev = w.next = nullptr;
            --size_;
        }
        std::size_t size() const noexcept { return size_; }
        Waiter* tail() const noexcept { return tail_; }

      private:
        Waiter* head_ = nullptr;
        Waiter* tail_ = nullptr;
        std::size_t size_ = 0;
    };

    // The wait, in seconds, of the waiter at `position` in the queue (1 at its head) with every
    // slot taken, with the lock held; 0 until a slot's time was measured. Its slot is the one
    // freed after the waiters ahead of it have had theirs, and with every slot busy one comes
    // free about every slot's time / slots. A whole slot's time is counted for each, though the
    // running derivations are partly done: the estimate errs long by about half a derivation.
    double expectedWait(std::size_t position) const noexcept {
        return static_cast<double>(position) * derivationSeconds_ /
               static_cast<double>(contexts_.size());
    }

    // What an estimate is multiplied by before it is held against the time left: the running
    // mean of how far such estimates erred (their ratio to the waits that followed), and a
    // margin of three mean deviations of that ratio, at least a tenth. The machine's speed drifts
    // by tenths over a second (other work comes and goes), which no estimate made at arrival can
    // foresee: trimTail catches what the margin does not.
    double pessimism() const noexcept { return errorMean_ + std::max(0.1, 3 * errorDeviation_); }

    // What a check must have to spare on arrival beyond what trimTail asks of a waiter: a queue
    // filled up to the edge would have its newest waiters trimmed by any rise of the estimate,
    // after they had waited; with room to spare, a check past capacity is refused as it comes.
    static constexpr double kAdmissionMargin = 0.15;

    // Refuses, from the tail, the waiters that would no longer be served in time by the latest
    // estimate, with the lock held: when the machine slows, the checks that came last are told
    // busy at once, soon after they came, rather than at their deadline. The waiters nearer the
    // head keep their places.
    void trimTail(Clock::time_point now) noexcept {
        while (Waiter* last = queue_.tail()) {
            const double left = std::chrono::duration<double>(last->deadline - now).count();
            if (expectedWait(queue_.size()) * pessimism() <= left) return;
            queue_.remove(*last);
            last->refused = true;
            last->woken.notify_one();
        }
    }

    // What a wait of `actual` seconds, estimated as `estimate`, says of the estimates. Only long
    // queues tell (a short one's wait depends on how far the running derivations are), and only
    // waits that could come near maxWait. Over about the last 16 of them.
    // Held within bounds, so that one stall of the machine cannot make it shed for long: a
    // pessimism of 8 or more would let no waiter whose wait tells in, and nothing would correct it.
    void learn(double estimate, double actual) noexcept {
        const double ratio = std::clamp(actual / estimate, 0.0, 4.0);
        const double deviation = ratio > errorMean_ ? ratio - errorMean_ : errorMean_ - ratio;
        errorMean_ = std::clamp(errorMean_ + (ratio - errorMean_) / 16, 0.5, 2.0);
        errorDeviation_ = std::min(errorDeviation_ + (deviation - errorDeviation_) / 16, 0.5);
    }

    // arrival + maxWait, or time_point::max() (no deadline) where that would not fit.
    static Clock::time_point saturatingDeadline(Clock::time_point arrival,
                                                std::chrono::milliseconds wait) noexcept {
        const auto room = Clock::time_point::max() - arrival;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= wait)
            return Clock::time_point::max();
        return arrival + std::chrono::duration_cast<Clock::duration>(wait);
    }

    std::mutex mutex_;
    std::vector<unsigned> free_;            // reserved to the pool's size: release never allocates
    std::vector<Clock::time_point> given_;  // when each slot was last given out
    Queue queue_;
    double derivationSeconds_ = 0;  // a slot's time per check, averaged; 0 until measured
    // How long waits turned out against their estimates: their ratio's running mean and mean
    // deviation.
    double errorMean_ = 1;
    double errorDeviation_ = 0;
    std::vector<std::unique_ptr<argon2::Context>> contexts_;
    unsigned workers_ = 1;
    std::chrono::milliseconds maxWait_{};
};

// One derivation of the stamp's work on the slot, which it gives back. The slot's context is made
// here the first time; that use is not counted in the slot's time per check.
std::pair<std::error_code, Digest> deriveOnSlot(SlotPool& pool, unsigned slot, const Fields& fields,
                                                std::string_view resource) noexcept {
    std::error_code err;
    Digest digest{};
    std::unique_ptr<argon2::Context>& context = pool.context(slot);
    const bool made = !context;
    if (!context) {
        argon2::Options options;
        options.threads = pool.workers();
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
    pool.release(slot, !made && !err);
    return {err, digest};
}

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
    std::shared_ptr<const Challenges> challenges;
    std::unique_ptr<PenaltyBox> penalties;

    std::int64_t clock() noexcept {
        const std::int64_t t = now();
        std::int64_t seen = highest.load(std::memory_order_relaxed);
        while (t > seen && !highest.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
        }
        return std::max(t, seen);
    }

    // The derivation slots, each with its lane workers.
    SlotPool slots;
};

Verifier::Verifier(VerifierOptions options) noexcept {
    try {
        auto state = std::make_unique<State>();
        state->difficulty = options.difficulty;
        state->maxAge = std::max<std::int64_t>(0, options.maxAge.count());
        state->maxSkew = std::max<std::int64_t>(0, options.maxSkew.count());
        state->maxWait = std::max(std::chrono::milliseconds{0}, options.maxWait);
        state->now = options.now ? std::move(options.now) : std::function(serverClockSeconds);
        state->challenges = std::move(options.challenges);
        // Our own store reads our clock, so that it never forgets an entry before its expiry by
        // the clock the stamps are judged against.
        State* self = state.get();
        state->spent = options.spent
                           ? std::move(options.spent)
                           : MemorySpentStore(1'000'000, [self] { return self->clock(); });
        if (!state->spent) return;
        state->penalties = std::make_unique<PenaltyBox>(options.penalty, options.maxPenalty);
        // Shaped as Mint's searches are, by the same measured rule: by default as many slots as
        // Mint runs searches, and the processors shared out between the slots, so that a full
        // Verifier keeps every processor busy and no slot's workers wait for a core.
        const SearchPlan mint = PlanMint();
        const unsigned slots = options.concurrency ? options.concurrency : mint.searches;
        state->spent->reserve(slots);
        state->slots.init(slots, workersPerSearch(slots, mint.processors), state->maxWait);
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
    if (state_) {
        if (auto err = checkChallenge(state_->challenges.get(), resource)) return {0, err};
    }
    Fields fields;
    // Without a state (its memory ran out), every check that parses says not_enough_memory.
    const Refusal refusal = cheapRefusal(stamp, state_ ? state_->difficulty : 0, fields);
    if (refusal == Refusal::malformed || (state_ && refusal != Refusal::none))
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
    work.now = now;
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

    const auto slot = s.slots.acquire();
    if (!slot) return {0, errc::busy};
    const auto [err, digest] = deriveOnSlot(s.slots, *slot, fields, resource);
    if (err) return {0, err};
    if (!equalInConstantTime(digest, fields.digest)) {
        forged = true;
        return {0, errc::digest_mismatch};
    }
    if (auto spendErr = s.spent->spendWork(key.view(), work)) return {0, spendErr};
    return {fields.clock, {}};
}

}  // namespace stamp
