// The WebAssembly module of the Node package's server side (the WebAssembly backend,
// node/wasm/backend.js): the library's own stamp::Challenges, its memory store, the Verifier's
// rules (core/rules.h: freshness on the never-backwards clock, the spent key and its expiry, the
// Gate's order, admission and penalties) and its table of codes, built from the same sources as
// the native library, for where no native addon loads. The derivations run in the browser's
// module (web/src/module.cpp), one instance per thread; this one runs on the JavaScript thread
// and holds no working array. JavaScript keeps only the scheduling: the Promises, the timers of
// the waiting checks, the store calls of a store of the user's, the threads that derive.
//
// Bytes go in and out through one scratch buffer (`stamp_scratch(n)` makes room for n bytes and
// gives its address). A function that fails returns minus a Failure (as web/src/module.cpp
// numbers them) or a refusal numbered as stamp::errc numbers it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/codes.h"
#include "core/rules.h"
#include "core/work.h"
#include "random/random.h"
#include "server/clock.h"
#include "stamp.h"

namespace {

enum Failure : int { kNone = 0, kNoMemory = 1, kInvalid = 2, kTooLarge = 3, kOther = 4 };

int failureOf(const std::error_code& err) {
    if (!err) return kNone;
    if (err == std::errc::not_enough_memory) return kNoMemory;
    if (err == std::errc::invalid_argument) return kInvalid;
    if (err == std::errc::value_too_large) return kTooLarge;
    return kOther;
}

std::vector<std::uint8_t> scratch;

// The Challenges objects JavaScript holds, by handle (index + 1); a freed slot is empty.
std::vector<std::shared_ptr<const stamp::Challenges>> challenges;

const stamp::Challenges* challengesAt(std::uint32_t handle) {
    if (handle == 0 || handle > challenges.size()) return nullptr;
    return challenges[handle - 1].get();
}

}  // namespace

extern "C" {

__attribute__((export_name("stamp_scratch"))) std::uint8_t* stampScratch(std::uint32_t bytes) {
    try {
        scratch.resize(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return scratch.data();
}

// Challenges for the key in the scratch buffer's first `keyBytes` and, when `previousBytes` is
// not 0, the previous key after it, good for `lifetime` seconds, on the wall clock, the previous
// key signing for `rotationWindow` seconds. Returns a handle (above 0) or minus a Failure
// (kInvalid for a key under 32 bytes or a lifetime <= 0).
__attribute__((export_name("stamp_challenges_make"))) int stampChallengesMake(
    std::uint32_t keyBytes, std::uint32_t previousBytes, double lifetime, double rotationWindow) {
    if (std::uint64_t{keyBytes} + previousBytes > scratch.size()) return -kInvalid;
    const std::span<const std::uint8_t> key(scratch.data(), keyBytes);
    const std::span<const std::uint8_t> previous(scratch.data() + keyBytes, previousBytes);
    auto [made, err] = stamp::Challenges::make(
        key, std::chrono::seconds(static_cast<std::int64_t>(lifetime)), previous, {},
        std::chrono::seconds(static_cast<std::int64_t>(rotationWindow)));
    if (err) return -failureOf(err);
    try {
        for (std::size_t i = 0; i < challenges.size(); ++i) {
            if (!challenges[i]) {
                challenges[i] = std::move(made);
                return static_cast<int>(i + 1);
            }
        }
        challenges.push_back(std::move(made));
    } catch (const std::bad_alloc&) {
        return -kNoMemory;
    }
    return static_cast<int>(challenges.size());
}

__attribute__((export_name("stamp_challenges_free"))) void stampChallengesFree(
    std::uint32_t handle) {
    if (challengesAt(handle)) challenges[handle - 1].reset();
}

// A new challenge demanding `difficulty`, in the scratch buffer; its length, or minus a Failure.
__attribute__((export_name("stamp_challenges_issue"))) int stampChallengesIssue(
    std::uint32_t handle, std::uint32_t difficulty) {
    const stamp::Challenges* c = challengesAt(handle);
    if (!c) return -kInvalid;
    auto [text, err] = c->issue(difficulty);
    if (err) return -failureOf(err);
    if (!stampScratch(static_cast<std::uint32_t>(text.size()))) return -kNoMemory;
    std::copy(text.begin(), text.end(), scratch.begin());
    return static_cast<int>(text.size());
}

// Checks the `length` bytes of the scratch buffer as a challenge: the difficulty it demands, or
// minus its refusal (stamp::errc's value).
__attribute__((export_name("stamp_challenges_check"))) int stampChallengesCheck(
    std::uint32_t handle, std::uint32_t length) {
    const stamp::Challenges* c = challengesAt(handle);
    if (!c || length > scratch.size()) return -static_cast<int>(stamp::errc::challenge_invalid);
    const auto [difficulty, err] =
        c->difficultyOf({reinterpret_cast<const char*>(scratch.data()), length});
    if (err) return -err.value();  // difficultyOf refuses with stamp::errc alone
    return static_cast<int>(difficulty);
}

// ---- Verifier ---------------------------------------------------------------------------------
//
// A check goes through these calls, in the native Verifier's order (server/verifier.cpp):
//   stamp_check_begin      the challenge, the cheap refusals, freshness, the resource's size, the
//                          checks under way (busy past kMaxInFlight), the spent key; the check's
//                          id, or minus its refusal
//   stamp_check_lookup     the memory store's look-up (a store of the user's is asked by
//                          JavaScript, for the key and expiry stamp_check_key/_expiry give)
//   stamp_check_arrive     the Gate: run, wait (until stamp_check_slot says, or the deadline
//                          passes: stamp_check_leave), or minus busy / rate_limited
//   (the derivation, on a thread of JavaScript's, at stamp_check_required's difficulty)
//   stamp_check_done       the slot given back: the id of the check it goes to next, if any
//   stamp_check_spend      the memory store's spend
//   stamp_check_end        the check forgotten
// A refusal is minus stamp::errc's value; a failure minus kFailed + its Failure number. Times are
// the caller's steady clock in nanoseconds.
}  // extern "C"

namespace {

namespace rules = stamp::detail::rules;

constexpr int kFailed = 64;

int refusalOf(const std::error_code& err) {
    if (!err) return 0;
    if (err.category() == stamp::category()) return -err.value();
    return -(kFailed + failureOf(err));
}

struct VerifierState {
    std::uint64_t difficulty = 0;
    std::int64_t maxAge = 0, maxSkew = 0;
    std::shared_ptr<const stamp::Challenges> challenges;
    std::shared_ptr<stamp::SpentStore> memory;  // null: the user's store, asked by JavaScript
    std::optional<rules::Gate> gate;
    std::vector<std::uint32_t> shed;  // taken from the Gate, not yet handed to JavaScript
    unsigned inFlight = 0;            // its checks begun and not yet ended
};

struct Check {
    VerifierState* verifier = nullptr;
    stamp::detail::Fields fields;
    std::uint64_t required = 0;
    std::optional<rules::SpentKey> key;
    stamp::SpentWork work;
    rules::Waiter waiter;
};

std::vector<std::unique_ptr<VerifierState>> verifiers;
std::unordered_map<std::uint32_t, std::unique_ptr<Check>> checks;
std::unordered_map<const rules::Waiter*, std::uint32_t> byWaiter;
std::uint32_t lastId = 0;

VerifierState* verifierAt(std::uint32_t handle) {
    if (handle == 0 || handle > verifiers.size()) return nullptr;
    return verifiers[handle - 1].get();
}

Check* checkAt(std::uint32_t id) {
    const auto it = checks.find(id);
    return it == checks.end() ? nullptr : it->second.get();
}

std::uint32_t idOf(const rules::Waiter* w) {
    const auto it = byWaiter.find(w);
    return it == byWaiter.end() ? 0 : it->second;
}

std::string_view scratchText(std::size_t at, std::size_t length) {
    return {reinterpret_cast<const char*>(scratch.data()) + at, length};
}

}  // namespace

extern "C" {

// A Verifier's state: `challengesHandle` 0 for none; `memoryEntries` 0 when the user's store
// keeps the spent stamps, else the memory store's size. Durations in milliseconds (maxWaitMs
// may be Infinity: never busy; a negative penalty or maxPenalty: VerifierOptions' default).
// `slots` 0: as many as Mint runs searches on `processors` (PlanMint's rule: one for each
// processor, at most 8). A handle, or minus a Failure.
__attribute__((export_name("stamp_verifier_make"))) int stampVerifierMake(
    double difficulty, double maxAge, double maxSkew, std::uint32_t slots, double maxWaitMs,
    double penaltyMs, double maxPenaltyMs, std::uint32_t challengesHandle, double memoryEntries,
    std::uint32_t processors) {
    const auto nanos = [](double ms) {
        return ms >= static_cast<double>(rules::kMaxInt64) / 1e6
                   ? rules::kMaxInt64
                   : static_cast<rules::Nanos>(std::max(0.0, ms) * 1e6);
    };
    try {
        auto v = std::make_unique<VerifierState>();
        v->difficulty = static_cast<std::uint64_t>(difficulty);
        v->maxAge = static_cast<std::int64_t>(maxAge);
        v->maxSkew = static_cast<std::int64_t>(maxSkew);
        if (challengesHandle) {
            if (!challengesAt(challengesHandle)) return -kInvalid;
            v->challenges = challenges[challengesHandle - 1];
        }
        if (memoryEntries > 0) {
            v->memory = stamp::MemorySpentStore(static_cast<std::size_t>(memoryEntries));
            if (!v->memory) return -kNoMemory;
        }
        const stamp::VerifierOptions defaults;
        const auto orDefault = [](double ms, std::chrono::milliseconds d) {
            return ms < 0 ? static_cast<double>(d.count()) : ms;
        };
        rules::GateOptions options;
        options.slots = slots ? slots : std::clamp(processors, 1u, 8u);
        options.maxWait = nanos(maxWaitMs);
        options.penalty = nanos(orDefault(penaltyMs, defaults.penalty));
        options.maxPenalty = nanos(orDefault(maxPenaltyMs, defaults.maxPenalty));
        if (auto err = stamp::random::fill(options.key)) return -failureOf(err);
        v->gate.emplace(options);
        v->shed.reserve(stamp::detail::kMaxInFlight);
        verifiers.push_back(std::move(v));
    } catch (const std::bad_alloc&) {
        return -kNoMemory;
    }
    return static_cast<int>(verifiers.size());
}

// The stamp's `stampBytes` and then the resource's first `resourceBytes` in the scratch buffer,
// of its `resourceLength`: a challenge's length and a colon are all of a resource read here (a
// longer first part is no challenge either way), and the derivation has the resource itself.
__attribute__((export_name("stamp_check_begin"))) int stampCheckBegin(std::uint32_t handle,
                                                                      std::uint32_t stampBytes,
                                                                      std::uint32_t resourceBytes,
                                                                      double resourceLength) {
    VerifierState* v = verifierAt(handle);
    if (!v || std::uint64_t{stampBytes} + resourceBytes > scratch.size())
        return -(kFailed + kInvalid);
    const std::string_view stamp = scratchText(0, stampBytes);
    const std::string_view resource = scratchText(stampBytes, resourceBytes);
    std::uint64_t required = v->difficulty;
    if (v->challenges) {
        const auto [demanded, err] =
            v->challenges->difficultyOf(resource.substr(0, resource.find(':')));
        if (err) return refusalOf(err);
        required = std::max(required, demanded);
    }
    stamp::detail::Fields fields;
    if (const auto refusal = stamp::detail::cheapRefusal(stamp, required, fields);
        refusal != stamp::detail::Refusal::none)
        return -static_cast<int>(refusal);
    const std::int64_t now = stamp::detail::serverClockSeconds();
    if (const auto f = rules::freshness(fields.clock, now, v->maxAge, v->maxSkew);
        f != rules::Freshness::fresh)
        return -static_cast<int>(f);
    if (resourceLength > static_cast<double>(stamp::detail::kMaxResourceBytes))
        return -(kFailed + kTooLarge);
    // Junk is refused as malformed whatever the load, never as busy; past the most checks under
    // way, the rest are busy at once.
    if (v->inFlight >= stamp::detail::kMaxInFlight) return -static_cast<int>(stamp::errc::busy);
    try {
        auto c = std::make_unique<Check>();
        c->verifier = v;
        c->fields = fields;
        c->required = required;
        c->key.emplace(fields);
        c->work.since = fields.clock;
        c->work.now = now;
        c->work.expiry = rules::spentUntil(fields.clock, v->maxAge, v->maxSkew);
        const std::uint32_t id = ++lastId ? lastId : ++lastId;  // 0 is no check
        byWaiter[&c->waiter] = id;
        checks[id] = std::move(c);
        ++v->inFlight;
        return static_cast<int>(id);
    } catch (const std::bad_alloc&) {
        return -(kFailed + kNoMemory);
    }
}

// The check's spent key ("clock:nonce:digest") in the scratch buffer; its length.
__attribute__((export_name("stamp_check_key"))) int stampCheckKey(std::uint32_t id) {
    const Check* c = checkAt(id);
    if (!c) return -(kFailed + kInvalid);
    const std::string_view key = c->key->view();
    if (!stampScratch(static_cast<std::uint32_t>(key.size()))) return -(kFailed + kNoMemory);
    std::copy(key.begin(), key.end(), scratch.begin());
    return static_cast<int>(key.size());
}

__attribute__((export_name("stamp_check_expiry"))) double stampCheckExpiry(std::uint32_t id) {
    const Check* c = checkAt(id);
    return c ? static_cast<double>(c->work.expiry) : 0;
}
__attribute__((export_name("stamp_check_clock"))) double stampCheckClock(std::uint32_t id) {
    const Check* c = checkAt(id);
    return c ? static_cast<double>(c->fields.clock) : 0;
}
__attribute__((export_name("stamp_check_required"))) double stampCheckRequired(std::uint32_t id) {
    const Check* c = checkAt(id);
    return c ? static_cast<double>(c->required) : 0;
}

__attribute__((export_name("stamp_check_lookup"))) int stampCheckLookup(std::uint32_t id) {
    const Check* c = checkAt(id);
    if (!c || !c->verifier->memory) return -(kFailed + kInvalid);
    return refusalOf(c->verifier->memory->lookupWork(c->key->view(), c->work));
}

__attribute__((export_name("stamp_check_spend"))) int stampCheckSpend(std::uint32_t id) {
    const Check* c = checkAt(id);
    if (!c || !c->verifier->memory) return -(kFailed + kInvalid);
    return refusalOf(c->verifier->memory->spendWork(c->key->view(), c->work));
}

// The Gate, for the client in the scratch buffer's first `clientBytes`: 0 run, 1 wait, or minus
// busy or rate_limited.
__attribute__((export_name("stamp_check_arrive"))) int stampCheckArrive(std::uint32_t id,
                                                                        std::uint32_t clientBytes,
                                                                        double now) {
    Check* c = checkAt(id);
    if (!c || clientBytes > scratch.size()) return -(kFailed + kInvalid);
    rules::Gate& gate = *c->verifier->gate;
    c->waiter.client = gate.tagOf(scratchText(0, clientBytes));
    switch (gate.arrive(c->waiter, static_cast<rules::Nanos>(now))) {
        case rules::Gate::Verdict::run:
            return 0;
        case rules::Gate::Verdict::wait:
            return 1;
        case rules::Gate::Verdict::busy:
            return -static_cast<int>(stamp::errc::busy);
        case rules::Gate::Verdict::rate_limited:
            break;
    }
    return -static_cast<int>(stamp::errc::rate_limited);
}

// A waiting check's deadline (Infinity: none).
__attribute__((export_name("stamp_check_deadline"))) double stampCheckDeadline(std::uint32_t id) {
    const Check* c = checkAt(id);
    if (!c || c->waiter.deadline == rules::kMaxInt64) return __builtin_inf();
    return static_cast<double>(c->waiter.deadline);
}

// Whether a waiting check has its slot (1), was shed (minus rate_limited), or waits still (0).
__attribute__((export_name("stamp_check_slot"))) int stampCheckSlot(std::uint32_t id) {
    const Check* c = checkAt(id);
    if (!c) return -(kFailed + kInvalid);
    if (c->waiter.slot) return 1;
    return c->waiter.shed ? -static_cast<int>(stamp::errc::rate_limited) : 0;
}

// A waiter whose deadline passed: it leaves, refused as this says (busy, or rate_limited when
// penalised).
__attribute__((export_name("stamp_check_leave"))) int stampCheckLeave(std::uint32_t id,
                                                                      double now) {
    Check* c = checkAt(id);
    if (!c) return -(kFailed + kInvalid);
    const auto verdict = c->verifier->gate->leave(c->waiter, static_cast<rules::Nanos>(now));
    return -static_cast<int>(verdict == rules::Gate::Verdict::rate_limited
                                 ? stamp::errc::rate_limited
                                 : stamp::errc::busy);
}

// The next check shed from the queue since the last call (to be told rate_limited), or 0.
__attribute__((export_name("stamp_check_shed"))) std::uint32_t stampCheckShed(
    std::uint32_t handle) {
    VerifierState* v = verifierAt(handle);
    if (!v) return 0;
    std::vector<std::uint32_t>& pending = v->shed;
    if (pending.empty())  // within the room reserved: no more wait than checks are let in
        for (rules::Waiter* w = v->gate->takeShed(); w; w = w->nextShed) pending.push_back(idOf(w));
    if (pending.empty()) return 0;
    const std::uint32_t id = pending.back();
    pending.pop_back();
    return id;
}

// The check's derivation is over: `forged` when the digest did not match, `measured` when it
// ran like any other (not on a thread's fresh working array). The check the slot goes to, or 0.
__attribute__((export_name("stamp_check_done"))) std::uint32_t stampCheckDone(std::uint32_t id,
                                                                              int forged,
                                                                              int measured,
                                                                              double now) {
    Check* c = checkAt(id);
    if (!c) return 0;
    return idOf(c->verifier->gate->done(c->waiter, forged != 0, measured != 0,
                                        static_cast<rules::Nanos>(now)));
}

__attribute__((export_name("stamp_check_end"))) void stampCheckEnd(std::uint32_t id) {
    const auto it = checks.find(id);
    if (it == checks.end()) return;
    --it->second->verifier->inFlight;
    byWaiter.erase(&it->second->waiter);
    checks.erase(it);
}

// The codes, messages and limits as JSON: `stamp_table_length()` bytes at `stamp_table()`.
__attribute__((export_name("stamp_table"))) const char* stampTable() {
    return stamp::detail::tableJson().data();
}
__attribute__((export_name("stamp_table_length"))) std::uint32_t stampTableLength() {
    return static_cast<std::uint32_t>(stamp::detail::tableJson().size());
}

}  // extern "C"
