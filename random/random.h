// The kernel's cryptographically secure random source.
#ifndef STAMP_RANDOM_RANDOM_H
#define STAMP_RANDOM_RANDOM_H

#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace stamp::random {

// Fills all of `out` with random bytes: getrandom(2) with no flags, which waits until the kernel's
// pool is initialised; if that call fails or comes back short, reads "/dev/urandom" until the
// buffer is full. Only the device path reports an error (open or read failure, or end of file
// before the buffer is full); on error the buffer's contents are unspecified and must not be used.
// Safe to call from several threads at once.
std::error_code fill(std::span<std::uint8_t> out) noexcept;

// What the process's first draw says if it waits a minute for the kernel's pool to be initialised
// (early in boot): the hook is called once, on a thread of its own, with kBlockedMessage, while
// the draw goes on waiting.
inline constexpr std::string_view kBlockedMessage =
    "blocked for 60 seconds waiting to read random data from the kernel";
using BlockedHook = void (*)(std::string_view message) noexcept;

// The default hook: "stamp: " + message + "\n" to standard error in one write.
void writeBlockedWarning(std::string_view message) noexcept;

// Replaces the hook and returns the one it replaced; nullptr silences the warning. The hook in
// place when the minute is up is the one called. Safe to call from any thread.
BlockedHook setBlockedHook(BlockedHook hook) noexcept;

}  // namespace stamp::random

#endif
