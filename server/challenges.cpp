// stamp::Challenges: challenges a server signs and later checks without remembering them. The
// keyed BLAKE2b is the library's own (argon2/blake2b.h), in RFC 7693's keyed mode.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "argon2/blake2b.h"
#include "argon2/bytes.h"
#include "core/work.h"
#include "random/random.h"
#include "stamp.h"

namespace stamp {

namespace {

// Version 1: version, expiry, 16 random bytes. Version 2: version, expiry, the difficulty
// demanded, 15 random bytes. Both sign the same 25 bytes with the same MAC.
constexpr std::uint8_t kVersion1 = 1;
constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kSignedBytes = 1 + 8 + 16;
constexpr std::size_t kDifficultyAt = 9;
constexpr std::size_t kRandomAt = 10;
constexpr std::size_t kMacBytes = 32;
constexpr std::size_t kBytes = kSignedBytes + kMacBytes;  // 57: a whole number of base64 groups
static_assert(kBytes % 3 == 0 && kBytes / 3 * 4 == Challenges::kChars);
constexpr std::size_t kMinKeyBytes = 32;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each character's 6 bits, or 0x40 for a character outside base64url. Indexed by the character,
// which is no secret: the attacker chose it.
constexpr std::array<std::uint8_t, 256> kDecode = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0x40);
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}();

// A MAC key as BLAKE2b takes it: at most 64 bytes, a longer secret hashed down first.
struct MacKey {
    std::uint8_t bytes[argon2::Blake2b::kMaxKeyBytes] = {};
    std::size_t size = 0;

    void set(std::span<const std::uint8_t> key) noexcept {
        if (key.size() <= sizeof bytes) {
            std::memcpy(bytes, key.data(), key.size());
            size = key.size();
        } else {
            argon2::blake2b({bytes, sizeof bytes}, key);
            size = sizeof bytes;
        }
    }
    ~MacKey() { argon2::wipe(bytes, sizeof bytes); }

    void mac(const std::uint8_t* in, std::uint8_t* out) const noexcept {
        argon2::blake2b({out, kMacBytes}, {in, kSignedBytes}, {bytes, size});
    }
};

std::int64_t add(std::int64_t a, std::int64_t b) noexcept {  // b >= 0
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// 0 when a and b are equal, else 1, in time that depends on neither.
unsigned differ(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    unsigned d = 0;
    for (std::size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
    return (d + 0xffu) >> 8;
}

}  // namespace

struct Challenges::Keys {
    MacKey current;
    MacKey previous;
    bool hasPrevious = false;
    std::int64_t previousUntil = 0;  // the previous key's challenges are accepted while now < this
    std::int64_t previousSigns = 0;  // and it signs new ones while now < this
    std::int64_t lifetime = 0;
    std::function<std::int64_t()> now;
};

Challenges::Challenges() noexcept = default;
Challenges::~Challenges() = default;

std::pair<std::shared_ptr<const Challenges>, std::error_code> Challenges::make(
    std::span<const std::uint8_t> key, std::chrono::seconds lifetime,
    std::span<const std::uint8_t> previousKey, std::function<std::int64_t()> now,
    std::chrono::seconds rotationWindow) noexcept {
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    if (key.size() < kMinKeyBytes || lifetime.count() <= 0) return {nullptr, invalid};
    if (!previousKey.empty() && previousKey.size() < kMinKeyBytes) return {nullptr, invalid};
    std::shared_ptr<Challenges> made(new (std::nothrow) Challenges);
    if (!made) return {nullptr, std::make_error_code(std::errc::not_enough_memory)};
    try {
        made->keys_ = std::make_unique<Keys>();
    } catch (...) {
        return {nullptr, std::make_error_code(std::errc::not_enough_memory)};
    }
    Keys& k = *made->keys_;
    k.current.set(key);
    k.lifetime = lifetime.count();
    k.now = now ? std::move(now) : std::function(detail::wallClockSeconds);
    if (!previousKey.empty()) {
        k.previous.set(previousKey);
        k.hasPrevious = true;
        // The previous key signs here for the window, and on a server rotated last until a
        // window after that; whatever it signed expires within one lifetime of then (when its
        // lifetime was this one). Past that, nothing it signed can still be good.
        const std::int64_t window = std::max<std::int64_t>(0, rotationWindow.count());
        const std::int64_t at = k.now();
        k.previousSigns = add(at, window);
        k.previousUntil = add(add(k.previousSigns, window), k.lifetime);
    }
    return {std::move(made), {}};
}

std::pair<std::string, std::error_code> Challenges::issue(std::uint64_t difficulty) const noexcept {
    if (difficulty > detail::kMaxDifficulty)
        return {{}, std::make_error_code(std::errc::invalid_argument)};
    const Keys& k = *keys_;
    std::uint8_t raw[kBytes];
    raw[0] = kVersion;
    const std::int64_t at = k.now();
    argon2::store64le(raw + 1, static_cast<std::uint64_t>(add(at, k.lifetime)));
    raw[kDifficultyAt] = static_cast<std::uint8_t>(difficulty);
    if (auto err = random::fill({raw + kRandomAt, kSignedBytes - kRandomAt})) return {{}, err};
    (k.hasPrevious && at < k.previousSigns ? k.previous : k.current).mac(raw, raw + kSignedBytes);
    std::string text;
    try {
        text.resize(kChars);
    } catch (...) {
        return {{}, std::make_error_code(std::errc::not_enough_memory)};
    }
    for (std::size_t i = 0, o = 0; i < kBytes; i += 3) {
        const std::uint32_t group =
            (std::uint32_t{raw[i]} << 16) | (std::uint32_t{raw[i + 1]} << 8) | raw[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text[o++] = kAlphabet[(group >> shift) & 63];
    }
    return {std::move(text), {}};
}

std::error_code Challenges::check(std::string_view challenge) const noexcept {
    return difficultyOf(challenge).second;
}

std::pair<std::uint64_t, std::error_code> Challenges::difficultyOf(
    std::string_view challenge) const noexcept {
    const std::error_code invalid = errc::challenge_invalid;
    if (challenge.size() != kChars) return {0, invalid};  // the length is no secret
    const Keys& k = *keys_;

    // Decoded whole, whatever it holds, so that every challenge of this length costs the same.
    std::uint8_t raw[kBytes];
    unsigned bad = 0;
    for (std::size_t i = 0, o = 0; i < kChars; i += 4, o += 3) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const std::uint8_t v = kDecode[static_cast<unsigned char>(challenge[i + j])];
            bad |= v >> 6;
            group = (group << 6) | (v & 63);
        }
        raw[o] = static_cast<std::uint8_t>(group >> 16);
        raw[o + 1] = static_cast<std::uint8_t>(group >> 8);
        raw[o + 2] = static_cast<std::uint8_t>(group);
    }
    // A version-1 challenge's tenth byte is random, and it demands no difficulty of its own.
    const bool current = raw[0] == kVersion;
    bad |= static_cast<unsigned>(!current && raw[0] != kVersion1);
    const std::uint64_t difficulty = current ? raw[kDifficultyAt] : 0;
    bad |= static_cast<unsigned>(difficulty > detail::kMaxDifficulty);

    const std::int64_t now = k.now();
    std::uint8_t mac[kMacBytes];
    k.current.mac(raw, mac);
    unsigned good = 1 - differ(mac, raw + kSignedBytes, kMacBytes);
    if (k.hasPrevious) {
        k.previous.mac(raw, mac);
        const unsigned inGrace = now < k.previousUntil ? 1u : 0u;
        good |= (1 - differ(mac, raw + kSignedBytes, kMacBytes)) & inGrace;
    }
    if (bad || !good) return {0, invalid};

    const auto expiry = static_cast<std::int64_t>(argon2::load64le(raw + 1));
    if (now >= expiry) return {0, errc::challenge_expired};
    return {difficulty, {}};
}

}  // namespace stamp
