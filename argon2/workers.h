// A team of threads that fill lanes together: made once, reused for every derivation, meeting at
// a barrier between slices.
//
// Waiting spins briefly and then sleeps in the kernel (futex), so on a machine with fewer cores
// than members the waiting threads do not take the cores the working ones need.
#ifndef STAMP_ARGON2_WORKERS_H
#define STAMP_ARGON2_WORKERS_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace stamp::argon2 {

class Team {
public:
    using Job = void (*)(void* context, unsigned member) noexcept;

    // A team of `size` members: the calling thread is member 0, and size - 1 threads are started.
    // If the system refuses a thread, the team is smaller; `size()` tells.
    explicit Team(unsigned size) noexcept;
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    unsigned size() const noexcept { return size_; }

    // Runs job(context, m) on every member m (member 0 on the calling thread) and returns when all
    // have finished.
    void run(Job job, void* context) noexcept;

    // Called by every member inside a job: returns when all members have arrived.
    void barrier() noexcept;

private:
    void workerLoop(unsigned member) noexcept;
    void waitForChange(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept;
    void publish(std::atomic<std::uint32_t>& word) noexcept;

    unsigned size_ = 1;
    Job job_ = nullptr;
    void* context_ = nullptr;
    bool stop_ = false;
    // Each on its own cache line: the job counter workers watch, and the barrier.
    alignas(64) std::atomic<std::uint32_t> jobGeneration_{0};
    alignas(64) std::atomic<std::uint32_t> arrived_{0};
    alignas(64) std::atomic<std::uint32_t> barrierGeneration_{0};
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
    std::vector<std::thread> threads_;
};

}  // namespace stamp::argon2

#endif
