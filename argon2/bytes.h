// Little-endian loads and stores, by width, and the wipe for secrets.
#ifndef STAMP_ARGON2_BYTES_H
#define STAMP_ARGON2_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace stamp::argon2 {

inline std::uint64_t load64le(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void store64le(std::uint8_t* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store32le(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Overwrites `n` bytes at `p` with zeros, for secrets about to go out of scope. The call goes
// through a volatile pointer, so the compiler cannot see that it is memset and drop it as a store
// nobody reads.
inline void wipe(void* p, std::size_t n) noexcept {
    static void* (*const volatile clear)(void*, int, std::size_t) = std::memset;
    clear(p, 0, n);
}

}  // namespace stamp::argon2

#endif
