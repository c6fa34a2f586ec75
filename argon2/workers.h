// A team of threads that fill lanes together: made once, reused for every derivation.
//
// A run is a fixed number of items in stages of equal width (for Argon2: the lanes, or pairs of
// lanes filled together, of one slice after another). A member that has done an item takes the
// same place in the next stage if it is still free (the same lanes, whose last blocks it has in
// its caches), but only once every item of the earlier stages is taken; otherwise it takes the
// first free item in order. Either way an item is taken only after all items of earlier stages,
// so an item that waits for earlier ones waits for members at work, never for one that has not
// started: one that is slow to wake, or that the scheduler set aside, finds its share taken by
// the others.
//
// An item starts once every item of the earlier stages is done (a barrier between stages), or,
// where the items wait for what they need themselves (argon2/progress.h), as soon as it is taken.
//
// Waiting spins for a while and then sleeps (posix/platform.h), so on a machine with fewer
// cores than members the waiting threads do not take the cores the working ones need.
#ifndef STAMP_ARGON2_WORKERS_H
#define STAMP_ARGON2_WORKERS_H

#include <atomic>
#include <cstdint>
#include <memory>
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
    // all are done. The calling thread works too. With `barriers`, an item starts only once the
    // earlier stages are done; without, the items themselves wait for what they need.
    void run(ItemFunction doItem, void* context, bool barriers = true) noexcept;

  private:
    void workerLoop() noexcept;
    void work(std::uint32_t generation) noexcept;
    std::uint32_t claim(std::uint32_t generation, std::uint32_t preferred) noexcept;
    void waitUntilAtLeast(std::atomic<std::uint32_t>& word, std::uint32_t target) noexcept;
    void wake(std::atomic<std::uint32_t>& word) noexcept;

    const std::uint32_t items_;
    const std::uint32_t stageWidth_;
    // Read by a member only after it has claimed an item of the current run.
    ItemFunction doItem_ = nullptr;
    void* context_ = nullptr;
    bool barriers_ = true;
    std::uint32_t generation_ = 0;  // the caller's count of runs
    // For each item, the generation of the last run that took it: a run takes an item by moving
    // its word from the run before to its own, which a member late from an earlier run cannot do.
    std::unique_ptr<std::atomic<std::uint32_t>[]> taken_;

    // Each on its own cache line. `cursor_` holds the run's generation (high half) and an item
    // (low half) before which every item is taken, so a member that wakes up late cannot take a
    // later run's items.
    alignas(64) std::atomic<std::uint32_t> published_{0};  // generation workers wait for
    alignas(64) std::atomic<std::uint64_t> cursor_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};  // items of the current run finished
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace stamp::argon2

#endif
