// The generic POSIX forms of posix/platform.h: the C++ library's waits and processor count, and
// POSIX's getentropy for random bytes (macOS, the BSDs, glibc 2.25 and later).
#include "posix/platform.h"

#if !STAMP_POSIX_LINUX

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace stamp::posix {

unsigned usableProcessors() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
    word.wait(value, std::memory_order_seq_cst);
}

void wakeAll(std::atomic<std::uint32_t>& word) noexcept { word.notify_all(); }

// getentropy gives at most 256 bytes a call and has no way not to wait: where it exists the pool
// is ready long before a process runs (or it waits briefly early in boot, on Linux).
std::error_code kernelRandom(std::span<std::uint8_t> out, bool) noexcept {
    constexpr std::size_t kMaxCall = 256;
    while (!out.empty()) {
        const std::size_t n = std::min(out.size(), kMaxCall);
        if (::getentropy(out.data(), n) != 0) return {errno, std::generic_category()};
        out = out.subspan(n);
    }
    return {};
}

}  // namespace stamp::posix

#endif
