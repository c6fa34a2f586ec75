// Which process this is, as far as the server side cares: a number that a fork() changes in the
// child, so that what was made before it (threads, the spends the parent remembers) can tell.
#ifndef STAMP_SERVER_FORK_H
#define STAMP_SERVER_FORK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace stamp::detail {

// 0 in the process that first asked, one more in each child forked since (from any thread).
// Cheap: one relaxed load after the first call.
inline std::uint64_t processGeneration() noexcept {
    static std::atomic<std::uint64_t> generation{0};
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr,
                         [] { generation.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return generation.load(std::memory_order_relaxed);
}

}  // namespace stamp::detail

#endif
