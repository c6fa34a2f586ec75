// The calls whose form differs from one system to another, each with a Linux form
// (posix/platform_linux.cpp) and a generic POSIX one with the C++ library's help
// (posix/platform_generic.cpp). The compiler's own __linux__ picks; STAMP_GENERIC_POSIX forces the
// generic form, so that a Linux build can run what macOS or a BSD would. Both files are always
// compiled; the one not picked is empty.
#ifndef STAMP_POSIX_PLATFORM_H
#define STAMP_POSIX_PLATFORM_H

#include <atomic>
#include <cstdint>
#include <span>
#include <system_error>

#if defined(__linux__) && !defined(STAMP_GENERIC_POSIX)
#define STAMP_POSIX_LINUX 1
#else
#define STAMP_POSIX_LINUX 0
#endif

namespace stamp::posix {

// Processors this thread may run on, at least 1: its affinity mask on Linux, the machine's
// processors elsewhere.
unsigned usableProcessors() noexcept;

// Sleeps while `word` holds `value`, in the kernel (Linux's futex) or the C++ library's
// std::atomic::wait; may return early, so check the word again. wakeAll wakes every sleeper.
void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept;
void wakeAll(std::atomic<std::uint32_t>& word) noexcept;

// Fills all of `out` from the kernel's random source without a device: getrandom(2) on Linux,
// again after EINTR, waiting for the kernel's pool to be initialised when `wait`; getentropy(3)
// elsewhere (which may wait whatever `wait` says). No error when filled;
// std::errc::resource_unavailable_try_again when the pool is not ready and not `wait`; any other
// error (a failed or short call, or ENOSYS where there is no such call) means: read
// "/dev/urandom" instead. The server's keys and tokens draw here without waiting.
std::error_code kernelRandom(std::span<std::uint8_t> out, bool wait) noexcept;

}  // namespace stamp::posix

#endif
