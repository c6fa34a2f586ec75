// stamp::Verifier: the server side of a stamp. Cheap refusals first, then the spent store, then a
// derivation on one of a fixed pool of reused contexts, then the stamp is recorded as spent.
#include <algorithm>
#include <array>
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
#include "core/format.h"
#include "core/work.h"
#include "posix/platform.h"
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

unsigned defaultConcurrency() noexcept { return std::max(1u, posix::usableProcessors() / 4); }

}  // namespace

struct Verifier::State {
    std::uint64_t difficulty = 0;
    std::int64_t maxAge = 0;
    std::int64_t maxSkew = 0;
    std::chrono::milliseconds maxWait{};
    std::function<std::int64_t()> now;
    std::shared_ptr<SpentStore> spent;
    std::shared_ptr<const Challenges> challenges;
    unsigned laneThreads = 1;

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
        state->now = options.now ? std::move(options.now) : std::function(wallClockSeconds);
        state->challenges = std::move(options.challenges);
        state->spent =
            options.spent ? std::move(options.spent) : MemorySpentStore(1'000'000, state->now);
        if (!state->spent) return;
        const unsigned slots = options.concurrency ? options.concurrency : defaultConcurrency();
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
                                                         std::string_view resource) noexcept {
    // Cheapest first: none of these take memory, and a stranger can send any text.
    if (state_) {
        if (auto err = checkChallenge(state_->challenges.get(), resource)) return {0, err};
    }
    Fields fields;
    if (const Refusal refusal = cheapRefusal(stamp, state_ ? state_->difficulty : 0, fields);
        refusal != Refusal::none)
        return {0, static_cast<errc>(refusal)};
    if (!state_) return {0, std::make_error_code(std::errc::not_enough_memory)};
    State& s = *state_;
    const std::int64_t now = s.now();
    if (fields.clock < saturatingAdd(now, -s.maxAge)) return {0, errc::stale};
    if (fields.clock > saturatingAdd(now, s.maxSkew)) return {0, errc::from_future};
    if (resource.size() > kMaxResourceBytes)
        return {0, std::make_error_code(std::errc::value_too_large)};

    // A replay is refused here, before it costs a derivation.
    const SpentKey key(fields);
    if (auto err = s.spent->lookup(key.view())) return {0, err};

    const auto slot = s.acquire(std::chrono::steady_clock::now() + s.maxWait);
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
    if (!equalInConstantTime(digest, fields.digest)) return {0, errc::digest_mismatch};

    // Remembered for as long as the stamp could be fresh here or, within maxSkew, on another
    // server of the farm whose clock runs behind ours; an entry is live while now < expiry.
    const std::int64_t expiry =
        saturatingAdd(saturatingAdd(fields.clock, s.maxAge), saturatingAdd(s.maxSkew, 1));
    if (auto spendErr = s.spent->spend(key.view(), expiry)) return {0, spendErr};
    return {fields.clock, {}};
}

}  // namespace stamp
