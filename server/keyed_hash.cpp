// stamp::KeyedHash: the library's BLAKE2b in RFC 7693's keyed mode, for a server's own tokens.
#include <array>
#include <cstdint>
#include <span>

#include "argon2/blake2b.h"
#include "argon2/bytes.h"
#include "stamp.h"

namespace stamp {

std::array<std::uint8_t, 32> KeyedHash(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> message) noexcept {
    std::array<std::uint8_t, 32> out{};
    if (key.size() <= argon2::Blake2b::kMaxKeyBytes) {
        argon2::blake2b(out, message, key);
        return out;
    }
    std::uint8_t shortKey[argon2::Blake2b::kMaxKeyBytes];
    argon2::blake2b(shortKey, key);
    argon2::blake2b(out, message, shortKey);
    argon2::wipe(shortKey, sizeof shortKey);
    return out;
}

}  // namespace stamp
