#include "argon2/workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define STAMP_CPU_RELAX() _mm_pause()
#else
#define STAMP_CPU_RELAX() ((void)0)
#endif

namespace stamp::argon2 {
namespace {

// About 10 to 50 microseconds of pause instructions: long enough to cover the gap between two
// slices, or between two attempts of a search, when every member has a core of its own.
constexpr int kSpins = 1 << 12;

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

}  // namespace

Team::Team(unsigned size) noexcept {
    if (size < 1) size = 1;
    // Workers take no signals: the process's handlers and default actions belong to the thread
    // that runs the command, and a worker's sleep should never be cut short.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        threads_.reserve(size - 1);
        for (unsigned m = 1; m < size; ++m) {
            threads_.emplace_back([this, m] { workerLoop(m); });
            size_ = m + 1;
        }
    } catch (...) {
        // Fewer threads only cost speed: the lanes are shared among the members there are.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Team::~Team() {
    stop_ = true;
    publish(jobGeneration_);
    for (auto& t : threads_) t.join();
}

void Team::waitForChange(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    for (int i = 0; i < kSpins; ++i) {
        if (word.load(std::memory_order_acquire) != seen) return;
        STAMP_CPU_RELAX();
    }
    // Announce the sleep before checking again: a publisher that bumps the word after our check
    // sees the sleeper and wakes us; one that bumped it before makes the futex return at once.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (word.load(std::memory_order_seq_cst) == seen) futexWait(word, seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void Team::publish(std::atomic<std::uint32_t>& word) noexcept {
    word.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futexWakeAll(word);
}

void Team::barrier() noexcept {
    if (size_ == 1) return;
    const std::uint32_t generation = barrierGeneration_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
        arrived_.store(0, std::memory_order_relaxed);
        publish(barrierGeneration_);
        return;
    }
    waitForChange(barrierGeneration_, generation);
}

void Team::run(Job job, void* context) noexcept {
    job_ = job;
    context_ = context;
    publish(jobGeneration_);
    job(context, 0);
    barrier();
}

void Team::workerLoop(unsigned member) noexcept {
    std::uint32_t seen = 0;
    for (;;) {
        waitForChange(jobGeneration_, seen);
        seen = jobGeneration_.load(std::memory_order_acquire);
        if (stop_) return;
        job_(context_, member);
        barrier();
    }
}

}  // namespace stamp::argon2
