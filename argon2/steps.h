// The steps of a derivation around the segment fill, defined in argon2id.cpp. Inside the library
// (and its benchmark, which times these very functions); not installed.
#ifndef STAMP_ARGON2_STEPS_H
#define STAMP_ARGON2_STEPS_H

#include <cstddef>
#include <cstdint>

#include "argon2/argon2id.h"

namespace stamp::argon2::detail {

inline constexpr std::uint32_t kVersion = 0x13;
inline constexpr std::size_t kInitialHashBytes = 64;

// H0 = H^64(p, T, m, t, v, y, |P|, P, |S|, S, |K|, K, |X|, X), lengths and numbers as LE32.
void initialHash(std::uint8_t (&h0)[kInitialHashBytes], const Params& params,
                 std::size_t tagBytes) noexcept;

// Block `column` (0 or 1) of `lane`: H'^1024(H0 || LE32(column) || LE32(lane)). The bytes it
// hashes and the hash's own state are wiped before it returns.
void firstBlock(Block& out, const std::uint8_t (&h0)[kInitialHashBytes], std::uint32_t column,
                std::uint32_t lane) noexcept;

// The tag: H' over the XOR of every lane's last block, in a memory of `lanes` lanes of
// `laneLength` blocks each.
void finalHash(MutableBytes tag, const Block* memory, std::uint32_t laneLength,
               std::uint32_t lanes) noexcept;

}  // namespace stamp::argon2::detail

#endif
