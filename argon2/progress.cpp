#include "argon2/progress.h"

#include <chrono>
#include <new>

#include "argon2/relax.h"
#include "posix/platform.h"

namespace stamp::argon2 {
namespace {

// A block takes a few hundred nanoseconds, so a reader usually waits for one or two of them: it
// spins, yielding its processor between rounds to whatever else is ready (the writer included, on
// a machine with fewer processors than lanes), and sleeps only when the writer has not come by
// for as long as a slice takes, which happens only when the writer itself has been set aside.
using Clock = std::chrono::steady_clock;
constexpr auto kSpinAlone = std::chrono::microseconds(20);
constexpr auto kSpinTime = std::chrono::microseconds(2000);
constexpr auto kLookEvery = std::chrono::nanoseconds(250);

}  // namespace

LaneProgress::LaneProgress(std::uint32_t lanes) noexcept
    : slots_(new (std::nothrow) Slot[lanes]), lanes_(slots_ ? lanes : 0) {}

void LaneProgress::reset() noexcept {
    for (std::uint32_t lane = 0; lane < lanes_; ++lane)
        slots_[lane].written.store(0, std::memory_order_relaxed);
}

void LaneProgress::publishSegmentEnd(std::uint32_t lane, std::uint32_t blocks) noexcept {
    // Both sequentially consistent, like a sleeper's announcement and its own look at the counter
    // (in waitLonger): either it sees this count, or this sees it.
    slots_[lane].written.store(blocks, std::memory_order_seq_cst);
    if (slots_[lane].sleepers.load(std::memory_order_seq_cst) != 0) wake(lane);
}

void LaneProgress::wake(std::uint32_t lane) noexcept { posix::wakeAll(slots_[lane].written); }

std::uint32_t LaneProgress::waitLonger(std::uint32_t lane, std::uint32_t blocks) noexcept {
    std::atomic<std::uint32_t>& word = slots_[lane].written;
    const auto start = Clock::now();
    const auto deadline = start + kSpinTime;
    std::uint32_t seen = 0;
    waits_.fetch_add(1, std::memory_order_relaxed);
    auto done = [&] {
        const auto waited = Clock::now() - start;
        waited_.fetch_add(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                          std::memory_order_relaxed);
        return seen;
    };
    // The writer stores to the counter after every block, and each look from here takes its line
    // away from the writer's cache, holding its next store up: look about once a block's time.
    auto reached = [&](std::uint32_t v) { return (seen = v) >= blocks; };
    auto pauseFor = [](Clock::time_point until) {
        do STAMP_CPU_RELAX();
        while (Clock::now() < until);
    };
    // A few blocks first, spinning alone: giving the processor away now could cost a time slice.
    for (auto now = start; now < start + kSpinAlone; now = Clock::now()) {
        if (reached(word.load(std::memory_order_acquire))) return done();
        pauseFor(now + kLookEvery);
    }
    // Then one look a round. The writer wakes sleepers after the blocks it writes, and surely at
    // the end of its segment, which holds the block waited for or comes before it.
    spinThenSleep(word, slots_[lane].sleepers, deadline, 1, reached);
    return done();
}

}  // namespace stamp::argon2
