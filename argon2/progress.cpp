#include "argon2/progress.h"

#include <sched.h>

#include <chrono>
#include <new>

#include "posix/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define STAMP_CPU_RELAX() _mm_pause()
#else
#define STAMP_CPU_RELAX() ((void)0)
#endif

namespace stamp::argon2 {
namespace {

// A block takes a few hundred nanoseconds, so a reader usually waits for one or two of them: it
// spins, yielding its processor between rounds to whatever else is ready (the writer included, on
// a machine with fewer processors than lanes), and sleeps only when the writer has not come by
// for as long as a slice takes, which happens only when the writer itself has been set aside.
constexpr auto kSpinTime = std::chrono::microseconds(2000);
constexpr int kSpinsPerRound = 64;

}  // namespace

LaneProgress::LaneProgress(std::uint32_t lanes) noexcept
    : slots_(new (std::nothrow) Slot[lanes]), lanes_(slots_ ? lanes : 0) {}

void LaneProgress::reset() noexcept {
    for (std::uint32_t lane = 0; lane < lanes_; ++lane)
        slots_[lane].written.store(0, std::memory_order_relaxed);
}

void LaneProgress::publishSegmentEnd(std::uint32_t lane, std::uint32_t blocks) noexcept {
    // The store and the look at the sleepers are ordered against a sleeper's announcement and its
    // own look at the counter (in waitLonger): either it sees this count, or this sees it.
    slots_[lane].written.store(blocks, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) != 0) posix::wakeAll(slots_[lane].written);
}

std::uint32_t LaneProgress::waitLonger(std::uint32_t lane, std::uint32_t blocks) noexcept {
    std::atomic<std::uint32_t>& word = slots_[lane].written;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kSpinTime;
    std::uint32_t seen = 0;
    auto done = [&] {
        const auto waited = std::chrono::steady_clock::now() - start;
        waited_.fetch_add(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                          std::memory_order_relaxed);
        return seen;
    };
    do {
        for (int i = 0; i < kSpinsPerRound; ++i) {
            if ((seen = word.load(std::memory_order_acquire)) >= blocks) return done();
            STAMP_CPU_RELAX();
        }
        sched_yield();
    } while (std::chrono::steady_clock::now() < deadline);
    // The writer wakes sleepers at the end of its segment, which holds the block waited for or
    // comes before it; each wake-up looks again.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while ((seen = word.load(std::memory_order_seq_cst)) < blocks) posix::sleepWhile(word, seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return done();
}

}  // namespace stamp::argon2
