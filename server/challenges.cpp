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

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kSignedBytes = 1 + 8 + 16;  // version, expiry, random part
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
    std::int64_t lifetime = 0;
    std::function<std::int64_t()> now;
};

Challenges::Challenges() noexcept = default;
Challenges::~Challenges() = default;

std::pair<std::shared_ptr<const Challenges>, std::error_code> Challenges::make(
    std::span<const std::uint8_t> key, std::chrono::seconds lifetime,
    std::span<const std::uint8_t> previousKey, std::function<std::int64_t()> now) noexcept {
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
        // Whatever the previous key signed expires within one lifetime of now (when its
        // lifetime was this one); past that, nothing it signed can still be good.
        const std::int64_t at = k.now();
        k.previousUntil = at > INT64_MAX - k.lifetime ? INT64_MAX : at + k.lifetime;
    }
    return {std::move(made), {}};
}

std::pair<std::string, std::error_code> Challenges::issue() const noexcept {
    const Keys& k = *keys_;
    std::uint8_t raw[kBytes];
    raw[0] = kVersion;
    const std::int64_t at = k.now();
    const std::int64_t expiry = at > INT64_MAX - k.lifetime ? INT64_MAX : at + k.lifetime;
    argon2::store64le(raw + 1, static_cast<std::uint64_t>(expiry));
    if (auto err = random::fill({raw + 9, 16})) return {{}, err};
    k.current.mac(raw, raw + kSignedBytes);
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
    if (challenge.size() != kChars) return errc::challenge_invalid;  // the length is no secret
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
    bad |= static_cast<unsigned>(raw[0] != kVersion);

    const std::int64_t now = k.now();
    std::uint8_t mac[kMacBytes];
    k.current.mac(raw, mac);
    unsigned good = 1 - differ(mac, raw + kSignedBytes, kMacBytes);
    if (k.hasPrevious) {
        k.previous.mac(raw, mac);
        const unsigned inGrace = now < k.previousUntil ? 1u : 0u;
        good |= (1 - differ(mac, raw + kSignedBytes, kMacBytes)) & inGrace;
    }
    if (bad || !good) return errc::challenge_invalid;

    const auto expiry = static_cast<std::int64_t>(argon2::load64le(raw + 1));
    if (now >= expiry) return errc::challenge_expired;
    return {};
}

}  // namespace stamp
