// The kernel's cryptographically secure random source.
#ifndef STAMP_RANDOM_RANDOM_H
#define STAMP_RANDOM_RANDOM_H

#include <cstdint>
#include <span>
#include <system_error>

namespace stamp::random {

// Fills all of `out` with random bytes: getrandom(2) with no flags, which waits until the kernel's
// pool is initialised; if that call fails or comes back short, reads "/dev/urandom" until the
// buffer is full. Only the device path reports an error (open or read failure, or end of file
// before the buffer is full); on error the buffer's contents are unspecified and must not be used.
// Safe to call from several threads at once.
std::error_code fill(std::span<std::uint8_t> out) noexcept;

}  // namespace stamp::random

#endif
