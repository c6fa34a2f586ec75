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
#include "core/rules.h"
#include "core/work.h"
#include "mint/plan.h"
#include "posix/platform.h"
#include "server/at_fork.h"
#include "server/clock.h"
#include "stamp.h"

namespace stamp {

using namespace detail;

namespace {

// With challenges, a resource is a challenge alone or a challenge, ":" and more; a challenge has
// no ":" of its own. The difficulty it demands, or 0.
std::pair<std::uint64_t, std::error_code> checkChallenge(const Challenges* challenges,
                                                         std::string_view resource) noexcept {
    if (!challenges) return {0, {}};
    return challenges->difficultyOf(resource.substr(0, resource.find(':')));
}

using Steady = std::chrono::steady_clock;

rules::Nanos ticks() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

rules::Nanos nanosOf(std::chrono::milliseconds d) noexcept {
    constexpr auto kMax = std::chrono::milliseconds(rules::kMaxInt64 / 1'000'000);
    return d >= kMax ? rules::kMaxInt64 : std::max<std::int64_t>(0, d.count()) * 1'000'000;
}

// A key for the clients' tags, which no one outside can aim with; early in boot, before the
// kernel's pool is ready, the time is unpredictable enough for that.
std::array<std::uint8_t, 16> clientKey() noexcept {
    std::array<std::uint8_t, 16> key{};
    if (posix::kernelRandom(key, false))
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] ^=
                static_cast<std::uint8_t>(Steady::now().time_since_epoch().count() >> (i % 8));
    return key;
}

// A copy of the Gate's latest penalties that can be read without its lock: one word per bucket
// of the client's tag, holding 40 bits of the tag and the penalty's end in units of 64 ms from
// the copy's making, rounded down (at worst the copy ends a penalty early, never late, and never
// makes one: a check it does not refuse goes to the Gate, which decides). Written under the
// Gate's lock.
class PenaltyCopy {
  public:
    bool penalised(std::uint64_t tag, rules::Nanos now) const noexcept {
        const std::uint64_t word = words_[slot(tag)].load(std::memory_order_relaxed);
        return (word >> kUnitBits) == (tag >> kUnitBits) && units(now) < (word & kUnitMask);
    }
    void set(std::uint64_t tag, rules::Nanos until) noexcept {
        const std::uint64_t end = std::min<std::uint64_t>(units(until), kUnitMask);
        words_[slot(tag)].store((tag >> kUnitBits) << kUnitBits | end, std::memory_order_relaxed);
    }

  private:
    static constexpr int kUnitBits = 24;
    static constexpr std::uint64_t kUnitMask = (std::uint64_t{1} << kUnitBits) - 1;
    static constexpr rules::Nanos kUnit = 64'000'000;
    static constexpr std::size_t kSlots = 4096;

    static std::size_t slot(std::uint64_t tag) noexcept { return (tag >> 1) % kSlots; }
    std::uint64_t units(rules::Nanos t) const noexcept {
        return t <= made_ ? 0 : static_cast<std::uint64_t>((t - made_) / kUnit);
    }

    const rules::Nanos made_ = ticks();
    std::unique_ptr<std::atomic<std::uint64_t>[]> words_ {
        new std::atomic<std::uint64_t>[ kSlots ]()
    };
};

// What a Verifier runs on in one process: the derivation slots (each a context with its lane
// workers, made by the first check that takes the slot and touched only by the check holding it),
// and the Gate that gives them out (core/rules.h: the order, admission and the clients), under
// one lock. A forked child makes its own: the parent's lane workers are not there, nor the
// threads whose checks the parent's Gate counted.
struct Runtime {
    Runtime(const rules::GateOptions& options, unsigned workers)
        : gate(options), contexts(gate.slots()), workers(workers) {}

    // A check waiting for a slot, on its own stack: queueing allocates nothing.
    struct Waiter : rules::Waiter {
        std::condition_variable woken;
    };

    std::mutex mutex;
    rules::Gate gate;
    // gate.full(), as of the last change under the lock: a check that finds it set is told busy
    // without taking the lock, so that past capacity the excess costs no wait for it either.
    std::atomic<bool> full{false};
    std::atomic<bool> fullForPenalised{false};  // gate.fullForPenalised(), so too
    PenaltyCopy penalties;
    std::vector<std::unique_ptr<argon2::Context>> contexts;
    const unsigned workers;
    const std::uint64_t generation = processGeneration();

    // Wakes the waiters the Gate shed, with the lock held (a waiter's frame lives until it has
    // seen the flag, which it reads under the lock).
    void published() noexcept {
        full.store(gate.full(), std::memory_order_relaxed);
        fullForPenalised.store(gate.fullForPenalised(), std::memory_order_relaxed);
    }

    void wakeShed() noexcept {
        for (rules::Waiter* w = gate.takeShed(); w;) {
            rules::Waiter* next = w->nextShed;
            static_cast<Waiter*>(w)->woken.notify_one();
            w = next;
        }
    }
};

// One derivation of the stamp's work on the slot. The slot's context is made here the first
// time; `made` says so (that use is not counted in the slot's time per check).
std::pair<std::error_code, Digest> deriveOnSlot(Runtime& rt, unsigned slot, const Fields& fields,
                                                std::string_view resource, bool& made) noexcept {
    std::error_code err;
    Digest digest{};
    std::unique_ptr<argon2::Context>& context = rt.contexts[slot];
    made = !context;
    if (!context) {
        argon2::Options options;
        options.threads = rt.workers;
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
    return {err, digest};
}

}  // namespace

struct Verifier::State {
    std::uint64_t difficulty = 0;
    std::int64_t maxAge = 0;
    std::int64_t maxSkew = 0;
    std::function<std::int64_t()> now;
    // The highest reading of `now` seen: freshness and expiry are judged against it, so that a
    // step of the clock backwards cannot make a spent (and perhaps forgotten) stamp fresh again.
    std::atomic<std::int64_t> highest{rules::kMinInt64};
    std::shared_ptr<SpentStore> spent;
    std::shared_ptr<const Challenges> challenges;
    rules::GateOptions gate;
    unsigned workers = 1;
    // This process's runtime; one made before a fork() is left to the parent (never freed in
    // the child, where its lane workers do not exist to be joined).
    std::atomic<Runtime*> runtime{nullptr};

    ~State() {
        Runtime* rt = runtime.load();
        if (rt && rt->generation == processGeneration()) delete rt;
    }

    std::int64_t clock() noexcept { return notBelowSeen(highest, now()); }

    // Null only when memory ran out.
    Runtime* here() noexcept {
        Runtime* rt = runtime.load(std::memory_order_acquire);
        if (rt && rt->generation == processGeneration()) return rt;
        Runtime* made = nullptr;
        try {
            made = new Runtime(gate, workers);
        } catch (...) {
            return nullptr;  // std::bad_alloc, or a length_error for an absurd concurrency
        }
        if (runtime.compare_exchange_strong(rt, made, std::memory_order_acq_rel)) return made;
        delete made;  // another thread of this process made one first
        return rt->generation == processGeneration() ? rt : nullptr;
    }
};

Verifier::Verifier(VerifierOptions options) noexcept {
    try {
        auto state = std::make_unique<State>();
        state->difficulty = options.difficulty;
        state->maxAge = std::max<std::int64_t>(0, options.maxAge.count());
        state->maxSkew = std::max<std::int64_t>(0, options.maxSkew.count());
        state->now = options.now ? std::move(options.now) : std::function(serverClockSeconds);
        state->challenges = std::move(options.challenges);
        // Our own store reads our clock, so that it never forgets an entry before its expiry by
        // the clock the stamps are judged against.
        State* self = state.get();
        state->spent = options.spent
                           ? std::move(options.spent)
                           : MemorySpentStore(1'000'000, [self] { return self->clock(); });
        if (!state->spent) return;
        // Shaped as Mint's searches are, by the same measured rule: by default as many slots as
        // Mint runs searches, and the processors shared out between the slots, so that a full
        // Verifier keeps every processor busy and no slot's workers wait for a core.
        const SearchPlan mint = PlanMint();
        const unsigned slots = options.concurrency ? options.concurrency : mint.searches;
        state->spent->reserve(slots);
        state->workers = workersPerSearch(slots, mint.processors);
        state->gate.slots = slots;
        state->gate.maxWait = nanosOf(options.maxWait);
        state->gate.penalty = nanosOf(options.penalty);
        state->gate.maxPenalty = nanosOf(options.maxPenalty);
        state->gate.key = clientKey();
        if (!state->here()) return;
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
    std::uint64_t required = 0;
    if (state_) {
        const auto [demanded, err] = checkChallenge(state_->challenges.get(), resource);
        if (err) return {0, err};
        required = std::max(state_->difficulty, demanded);
    }
    Fields fields;
    // Without a state (its memory ran out), every check that parses says not_enough_memory.
    const Refusal refusal = cheapRefusal(stamp, required, fields);
    if (refusal == Refusal::malformed || (state_ && refusal != Refusal::none))
        return {0, static_cast<errc>(refusal)};
    if (!state_) return {0, std::make_error_code(std::errc::not_enough_memory)};
    State& s = *state_;
    // The one reading of the clock for this check: freshness, and the store's judgement of
    // liveness and expiry, are made against it.
    const std::int64_t now = s.clock();
    if (const auto f = rules::freshness(fields.clock, now, s.maxAge, s.maxSkew);
        f != rules::Freshness::fresh)
        return {0, static_cast<errc>(f)};
    if (resource.size() > kMaxResourceBytes)
        return {0, std::make_error_code(std::errc::value_too_large)};

    SpentWork work;
    work.since = fields.clock;
    work.now = now;
    work.expiry = rules::spentUntil(fields.clock, s.maxAge, s.maxSkew);

    // A replay is refused here, before it costs a derivation.
    const rules::SpentKey key(fields);
    if (auto err = s.spent->lookupWork(key.view(), work)) return {0, err};

    Runtime* rt = s.here();
    if (!rt) return {0, std::make_error_code(std::errc::not_enough_memory)};
    if (rt->full.load(std::memory_order_relaxed)) return {0, errc::busy};
    Runtime::Waiter me;
    me.client = rt->gate.tagOf(client);
    // A forger's flood, refused without the lock while there is no room for it.
    if (me.client && rt->fullForPenalised.load(std::memory_order_relaxed) &&
        rt->penalties.penalised(me.client, ticks()))
        return {0, errc::rate_limited};
    {
        std::unique_lock lock(rt->mutex);
        auto verdict = rt->gate.arrive(me, ticks());
        rt->published();
        rt->wakeShed();
        if (verdict == rules::Gate::Verdict::wait) {
            const auto answered = [&me] { return me.slot.has_value() || me.shed; };
            if (me.deadline == rules::kMaxInt64) {
                me.woken.wait(lock, answered);
            } else {
                const auto deadline =
                    Steady::time_point(std::chrono::duration_cast<Steady::duration>(
                        std::chrono::nanoseconds(me.deadline)));
                if (!me.woken.wait_until(lock, deadline, answered)) {
                    verdict = rt->gate.leave(me, ticks());
                    rt->published();
                }
            }
            if (me.shed) return {0, errc::rate_limited};
        }
        if (verdict == rules::Gate::Verdict::busy) return {0, errc::busy};
        if (verdict == rules::Gate::Verdict::rate_limited) return {0, errc::rate_limited};
    }

    bool made = false;
    const auto [err, digest] = deriveOnSlot(*rt, *me.slot, fields, resource, made);
    const bool forged = !err && !equalInConstantTime(digest, fields.digest);
    {
        std::lock_guard lock(rt->mutex);
        auto* next =
            static_cast<Runtime::Waiter*>(rt->gate.done(me, forged, !made && !err, ticks()));
        rt->published();
        rt->wakeShed();
        if (me.penaltyUntil) rt->penalties.set(me.client, me.penaltyUntil);
        if (next) next->woken.notify_one();  // under the lock: its frame lives until it returns
    }
    if (err) return {0, err};
    if (forged) return {0, errc::digest_mismatch};
    if (auto spendErr = s.spent->spendWork(key.view(), work)) return {0, spendErr};
    return {fields.clock, {}};
}

}  // namespace stamp
