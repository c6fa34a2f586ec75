// The stamp's text form, inside the library: the constants of the work, the helpers PoW writes
// fields with, and the strict parser Verify reads them with. Not installed; stamp.h is the API.
//
// A stamp is "difficulty:clock:nonce:digest" and has exactly one spelling for each value:
//   difficulty  unsigned decimal, 0 to 64, no sign, no leading zero ("0" for zero)
//   clock       signed 64-bit decimal, "-" only before a non-zero value, no "+", no leading zero
//   nonce       exactly 32 lower-case hexadecimal characters (16 bytes, high nibble first)
//   digest      exactly 64 lower-case hexadecimal characters (32 bytes)
// joined by single colons, with nothing before, after or between them. The parser accepts that
// spelling and nothing else, so parsing and writing back a stamp reproduces it byte for byte.
#ifndef STAMP_CORE_FORMAT_H
#define STAMP_CORE_FORMAT_H

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace stamp::detail {

// The work every stamp stands for. A stamp carries none of these, so they are part of its format.
inline constexpr std::uint32_t kPasses = 1;
inline constexpr std::uint32_t kMemoryKiB = 65536;
inline constexpr std::uint32_t kLanes = 4;
inline constexpr std::size_t kNonceBytes = 16;
inline constexpr std::size_t kDigestBytes = 32;
inline constexpr std::size_t kTimestampBytes = 8;
inline constexpr std::uint64_t kMaxDifficulty = 2 * kDigestBytes;
// An Argon2 salt holds at most 2^32 - 1 bytes; ours starts with the 8-byte timestamp.
inline constexpr std::uint64_t kMaxResourceBytes = 0xffffffffULL - kTimestampBytes;

inline constexpr char kHexDigits[] = "0123456789abcdef";

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Digest = std::array<std::uint8_t, kDigestBytes>;

// ---- Writing ----------------------------------------------------------------------------------

// Writes 2 * N lower-case hexadecimal characters, high nibble first, at `out`; returns their end.
template <std::size_t N>
constexpr char* writeHex(char* out, const std::array<std::uint8_t, N>& bytes) noexcept {
    for (std::uint8_t b : bytes) {
        *out++ = kHexDigits[b >> 4];
        *out++ = kHexDigits[b & 0xf];
    }
    return out;
}

template <std::size_t N>
void appendHex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
    const std::size_t at = out.size();
    out.resize(at + 2 * N);
    writeHex(out.data() + at, bytes);
}

template <class Int>
void appendDecimal(std::string& out, Int value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold any 64-bit integer
    out.append(digits, end);
}

// The first `difficulty` hex digits of the digest are "0": its first 4 * difficulty bits are zero.
inline bool meetsDifficulty(const Digest& digest, std::uint64_t difficulty) noexcept {
    for (std::uint64_t nibble = 0; nibble < difficulty; ++nibble) {
        const std::uint8_t byte = digest[nibble / 2];
        if ((nibble % 2 == 0 ? byte >> 4 : byte & 0xf) != 0) return false;
    }
    return true;
}

struct Fields {
    std::uint64_t difficulty = 0;
    std::int64_t clock = 0;
    Nonce nonce{};
    Digest digest{};

    bool operator==(const Fields&) const = default;
};

// The longest stamp there is: "64", a clock of 20 characters ("-9223372036854775808"), the nonce,
// the digest and three colons.
inline constexpr std::size_t kMaxStampBytes = 2 + 20 + 2 * kNonceBytes + 2 * kDigestBytes + 3;

// Appends the stamp's one spelling of `fields` to `out`. Reserve kMaxStampBytes first and it
// cannot allocate.
inline void appendStamp(std::string& out, const Fields& fields) {
    appendDecimal(out, fields.difficulty);
    out.push_back(':');
    appendDecimal(out, fields.clock);
    out.push_back(':');
    appendHex(out, fields.nonce);
    out.push_back(':');
    appendHex(out, fields.digest);
}

// ---- Reading ----------------------------------------------------------------------------------

// Decimal digits without a leading zero ("0" itself allowed), at most `max`.
constexpr bool parseMagnitude(std::string_view text, std::uint64_t max,
                              std::uint64_t& value) noexcept {
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (max - digit) / 10) return false;  // v * 10 + digit > max, without overflow
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

constexpr bool parseClock(std::string_view text, std::int64_t& value) noexcept {
    constexpr auto kMaxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    if (!text.empty() && text[0] == '-') {
        // "-" needs a non-zero value after it: "-0" and "-01" are not the form PoW writes.
        text.remove_prefix(1);
        if (text.empty() || text[0] == '0' || !parseMagnitude(text, kMaxPositive + 1, magnitude))
            return false;
        value = static_cast<std::int64_t>(0 - magnitude);  // two's complement; -2^63 included
        return true;
    }
    if (!parseMagnitude(text, kMaxPositive, magnitude)) return false;
    value = static_cast<std::int64_t>(magnitude);
    return true;
}

constexpr int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: it is never written
}

template <std::size_t N>
constexpr bool parseHex(std::string_view text, std::array<std::uint8_t, N>& bytes) noexcept {
    if (text.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Reads a stamp in its one canonical spelling. Takes no memory and looks at each byte once or
// twice; on false, `fields` holds nothing of use.
constexpr bool parse(std::string_view text, Fields& fields) noexcept {
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) return false;
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    const std::size_t third = text.find(':', second + 1);
    if (third == std::string_view::npos) return false;
    // A fourth colon lands in the digest field, whose hexadecimal test rejects it.
    return parseMagnitude(text.substr(0, first), kMaxDifficulty, fields.difficulty) &&
           parseClock(text.substr(first + 1, second - first - 1), fields.clock) &&
           parseHex(text.substr(second + 1, third - second - 1), fields.nonce) &&
           parseHex(text.substr(third + 1), fields.digest);
}

}  // namespace stamp::detail

#endif
