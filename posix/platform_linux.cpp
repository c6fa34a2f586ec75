// The Linux forms of posix/platform.h.
#include "posix/platform.h"

#if STAMP_POSIX_LINUX

#include <linux/futex.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace stamp::posix {

unsigned usableProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A cpu_set_t has room for 1024 processors; where the kernel's mask is larger the call fails,
    // and the answer falls back to 1.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The kernel compares the word with `value` as it queues the thread, so a change and wake made
// just before the call are not missed: it returns at once. The result is dropped because the
// caller checks the word again anyway. The private form reaches only threads of this process.
void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
              nullptr, nullptr, 0);
}

void wakeAll(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

std::error_code kernelRandom(std::span<std::uint8_t> out, bool wait) noexcept {
    ssize_t n;
    errno = 0;  // a short answer sets no errno: it must not read as EAGAIN
    do n = ::getrandom(out.data(), out.size(), wait ? 0 : GRND_NONBLOCK);
    while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<std::size_t>(n) == out.size()) return {};
    if (n < 0 && errno == EAGAIN)
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    // A short answer, say 20 bytes of 32, becomes ENODATA, which sends the caller to the device.
    return {n < 0 ? errno : ENODATA, std::generic_category()};
}

}  // namespace stamp::posix

#endif
