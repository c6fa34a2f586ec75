#include "argon2/workers.h"

#include <chrono>
#include <new>

#include "argon2/relax.h"
#include "posix/platform.h"
#include "posix/posix.h"

namespace stamp::argon2 {
namespace {

// How long a member spins before it sleeps. Lanes do equal work, but memory traffic and the
// scheduler spread their finishing times over up to a few hundred microseconds, and waking a
// sleeping thread can cost milliseconds in a virtual machine, where the idle processor itself has
// to be scheduled again (measured here: 2 ms). Two milliseconds cover the spread of a slice and
// the gap between two attempts of a search. The spinning thread yields between rounds, so on a
// busy machine it gives its core to whatever else is ready to run, our other members included.
constexpr auto kSpinTime = std::chrono::microseconds(2000);
constexpr int kSpinsPerRound = 64;

constexpr std::uint32_t generationOf(std::uint64_t claim) {
    return static_cast<std::uint32_t>(claim >> 32);
}
constexpr std::uint32_t itemOf(std::uint64_t claim) { return static_cast<std::uint32_t>(claim); }

}  // namespace

Team::Team(unsigned size, std::uint32_t items, std::uint32_t stageWidth) noexcept
    : items_(items),
      stageWidth_(stageWidth < 1 ? 1 : stageWidth),
      taken_(new (std::nothrow) std::atomic<std::uint32_t>[items]) {
    if (!taken_) return;  // a team of the caller alone, who runs every item in order
    for (std::uint32_t item = 0; item < items; ++item)
        taken_[item].store(0, std::memory_order_relaxed);
    // Workers take no signals: the process's handlers and default actions belong to the
    // application's threads, and a worker's sleep should never be cut short. Fewer threads only
    // cost speed: the items are shared among the members there are.
    try {
        if (size > 1) threads_.reserve(size - 1);
    } catch (...) {
        return;
    }
    for (unsigned m = 1; m < size; ++m) {
        std::thread t = posix::startThreadWithoutSignals([this] { workerLoop(); });
        if (!t.joinable()) break;
        threads_.push_back(std::move(t));
    }
}

Team::~Team() {
    stop_.store(true, std::memory_order_release);
    published_.fetch_add(1, std::memory_order_seq_cst);
    wake(published_);
    for (auto& t : threads_) t.join();
}

void Team::waitUntilAtLeast(std::atomic<std::uint32_t>& word, std::uint32_t target) noexcept {
    // Counters here only grow within a run; compare as distances so a wrapped one still works.
    auto reached = [&](std::uint32_t v) { return static_cast<std::int32_t>(v - target) >= 0; };
    spinThenSleep(word, sleepers_, std::chrono::steady_clock::now() + kSpinTime, kSpinsPerRound,
                  reached);
}

void Team::wake(std::atomic<std::uint32_t>& word) noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) posix::wakeAll(word);
}

std::uint32_t Team::claim(std::uint32_t generation, std::uint32_t preferred) noexcept {
    for (;;) {
        std::uint64_t cursor = cursor_.load(std::memory_order_acquire);
        if (generationOf(cursor) != generation) return items_;
        const std::uint32_t next = itemOf(cursor);
        // `preferred` once every item of the stages before its own is taken, if it is still free.
        if (preferred < items_ && next >= preferred / stageWidth_ * stageWidth_) {
            std::uint32_t before = generation - 1;
            if (taken_[preferred].compare_exchange_strong(before, generation,
                                                          std::memory_order_acq_rel))
                return preferred;
            preferred = items_;
            continue;
        }
        if (next >= items_) return items_;
        std::uint32_t before = generation - 1;
        const bool took =
            taken_[next].compare_exchange_strong(before, generation, std::memory_order_acq_rel);
        // Taken now or before, by us or by another member: the cursor moves past it.
        cursor_.compare_exchange_strong(cursor, cursor + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed);
        if (took) return next;
    }
}

void Team::work(std::uint32_t generation) noexcept {
    std::uint32_t preferred = items_;
    for (std::uint32_t item; (item = claim(generation, preferred)) < items_;) {
        if (barriers_) waitUntilAtLeast(done_, item / stageWidth_ * stageWidth_);
        doItem_(context_, item);
        done_.fetch_add(1, std::memory_order_seq_cst);
        wake(done_);
        preferred = item + stageWidth_;
    }
}

void Team::run(ItemFunction doItem, void* context, bool barriers) noexcept {
    if (!taken_) {
        for (std::uint32_t item = 0; item < items_; ++item) doItem(context, item);
        return;
    }
    doItem_ = doItem;
    context_ = context;
    barriers_ = barriers;
    done_.store(0, std::memory_order_relaxed);
    const std::uint32_t generation = ++generation_;
    cursor_.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
    published_.store(generation, std::memory_order_seq_cst);
    wake(published_);
    work(generation);
    waitUntilAtLeast(done_, items_);
}

void Team::workerLoop() noexcept {
    std::uint32_t seen = 0;
    for (;;) {
        waitUntilAtLeast(published_, seen + 1);
        seen = published_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_acquire)) return;
        work(seen);
    }
}

}  // namespace stamp::argon2
