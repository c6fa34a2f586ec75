// A team of threads that fill lanes together: made once, reused for every derivation.
//
// A run is a fixed number of items in stages of equal width (for Argon2: the lanes, or pairs of
// lanes filled together, of one slice after another). Members claim items in order, and an item
// starts only once every item of the earlier stages is done. Nobody waits for a particular member:
// one that is slow to wake, or that the scheduler set aside, simply finds its share taken by the
// others.
//
// Waiting spins for a while and then sleeps (posix/platform.h), so on a machine with fewer
// cores than members the waiting threads do not take the cores the working ones need.
#ifndef STAMP_ARGON2_WORKERS_H
#define STAMP_ARGON2_WORKERS_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace stamp::argon2 {

class Team {
  public:
    // Does one item of a run; `context` is the run's, as given to run().
    using ItemFunction = void (*)(void* context, std::uint32_t item) noexcept;

    // A team of `size` members for runs of `items` items in stages of `stageWidth`: the calling
    // thread is member 0 and size - 1 threads are started. If the system refuses a thread, the
    // team is smaller; `size()` tells.
    Team(unsigned size, std::uint32_t items, std::uint32_t stageWidth) noexcept;
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs doItem(context, item) for every item, on whichever members are free, and returns when
    // all are done. The calling thread works too.
    void run(ItemFunction doItem, void* context) noexcept;

  private:
    void workerLoop() noexcept;
    void work(std::uint32_t generation) noexcept;
    void waitUntilAtLeast(std::atomic<std::uint32_t>& word, std::uint32_t target) noexcept;
    void wake(std::atomic<std::uint32_t>& word) noexcept;

    const std::uint32_t items_;
    const std::uint32_t stageWidth_;
    // Read by a member only after it has claimed an item of the current run.
    ItemFunction doItem_ = nullptr;
    void* context_ = nullptr;
    std::uint32_t generation_ = 0;  // the caller's count of runs

    // Each on its own cache line. `claim_` holds the run's generation (high half) and the next
    // unclaimed item (low half), so a member that wakes up late cannot claim a later run's items.
    alignas(64) std::atomic<std::uint32_t> published_{0};  // generation workers wait for
    alignas(64) std::atomic<std::uint64_t> claim_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};  // items of the current run finished
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace stamp::argon2

#endif
