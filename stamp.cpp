#include "stamp.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "argon2/argon2id.h"
#include "random/random.h"

namespace stamp {
namespace {

// The work every stamp stands for. A stamp carries none of these, so they are part of its format.
constexpr std::uint32_t kPasses = 1;
constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kLanes = 4;
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kTimestampBytes = 8;
constexpr std::uint64_t kMaxDifficulty = 2 * kDigestBytes;
// An Argon2 salt holds at most 2^32 - 1 bytes; ours starts with the 8-byte timestamp.
constexpr std::uint64_t kMaxResourceBytes = 0xffffffffULL - kTimestampBytes;

constexpr char kHexDigits[] = "0123456789abcdef";

// Whole seconds since the Unix epoch, rounded down: half a second before it reads -1.
std::int64_t wallClockSeconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // tv_nsec is in [0, 1e9), so tv_sec is already the floor.
    return static_cast<std::int64_t>(now.tv_sec);
}

template <std::size_t N>
void appendHex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
    for (std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0xf]);
    }
}

template <class Int>
void appendDecimal(std::string& out, Int value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold any 64-bit integer
    out.append(digits, end);
}

// The first `difficulty` hex digits of the digest are "0": its first 4 * difficulty bits are zero.
bool meetsDifficulty(const std::array<std::uint8_t, kDigestBytes>& digest,
                     std::uint64_t difficulty) noexcept {
    for (std::uint64_t nibble = 0; nibble < difficulty; ++nibble) {
        const std::uint8_t byte = digest[nibble / 2];
        if ((nibble % 2 == 0 ? byte >> 4 : byte & 0xf) != 0) return false;
    }
    return true;
}

}  // namespace

std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty, std::string_view resource) {
    if (difficulty > kMaxDifficulty) return {{}, std::make_error_code(std::errc::invalid_argument)};
    if (resource.size() > kMaxResourceBytes)
        return {{}, std::make_error_code(std::errc::value_too_large)};

    // One working array and one team of lane workers serve every attempt of this call.
    argon2::Context context(kMemoryKiB, kLanes);
    if (auto err = context.error()) return {{}, err};

    std::string salt(kTimestampBytes, '\0');
    salt.append(resource);
    for (;;) {
        const std::int64_t initialTime = wallClockSeconds();
        const auto clock = static_cast<std::uint64_t>(initialTime);  // two's complement
        for (std::size_t i = 0; i < kTimestampBytes; ++i)
            salt[i] = static_cast<char>(static_cast<std::uint8_t>(clock >> (8 * i)));

        std::array<std::uint8_t, kNonceBytes> nonce{};
        if (auto err = random::fill(nonce)) return {{}, err};

        argon2::Params params;
        params.password = nonce;
        params.salt = {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()};
        params.passes = kPasses;
        params.memoryKiB = kMemoryKiB;
        params.lanes = kLanes;
        std::array<std::uint8_t, kDigestBytes> digest{};
        if (auto err = context.derive(params, digest)) return {{}, err};

        if (!meetsDifficulty(digest, difficulty)) continue;

        std::string stamp;
        stamp.reserve(2 * (kNonceBytes + kDigestBytes) + 48);
        appendDecimal(stamp, difficulty);
        stamp.push_back(':');
        appendDecimal(stamp, initialTime);
        stamp.push_back(':');
        appendHex(stamp, nonce);
        stamp.push_back(':');
        appendHex(stamp, digest);
        return {stamp, {}};
    }
}

}  // namespace stamp
