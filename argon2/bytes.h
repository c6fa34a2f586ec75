// Little-endian loads and stores, by width.
#ifndef STAMP_ARGON2_BYTES_H
#define STAMP_ARGON2_BYTES_H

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

}  // namespace stamp::argon2

#endif
