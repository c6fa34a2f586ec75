// How the lane team and the lane counters wait for a word another thread will change.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "posix/platform.h"

// A hint to the processor that the thread is spinning on a value another thread will change:
// on x86 the PAUSE instruction, which saves power and frees the core's other thread while waiting.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define STAMP_CPU_RELAX() _mm_pause()
#else
#define STAMP_CPU_RELAX() ((void)0)
#endif

namespace stamp::argon2 {

// Returns once reached(value of `word`) holds. Until `deadline` it looks `looksPerRound` times a
// round, pausing between looks, and yields its processor after each round to whatever else is
// ready; then it sleeps on `word`. It announces the sleep in `sleepers` before looking again: a
// waker that changes the word after that look sees the sleeper and wakes it (posix::wakeAll on
// `word`, both sides sequentially consistent); one that changed it before makes the sleep return
// at once.
template <class Reached>
void spinThenSleep(std::atomic<std::uint32_t>& word, std::atomic<std::uint32_t>& sleepers,
                   std::chrono::steady_clock::time_point deadline, int looksPerRound,
                   Reached reached) noexcept {
    do {
        for (int look = 1;; ++look) {
            if (reached(word.load(std::memory_order_acquire))) return;
            if (look == looksPerRound) break;
            STAMP_CPU_RELAX();
        }
        sched_yield();
    } while (std::chrono::steady_clock::now() < deadline);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (std::uint32_t v; !reached(v = word.load(std::memory_order_seq_cst));)
        posix::sleepWhile(word, v);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace stamp::argon2
