// The pass cookie: proof that this client did the work for this host, good until its expiry.
//
// Its value is 68 characters of base64url encoding 51 bytes: version (1), flags (1; bit 0: bound
// to the client's network), difficulty (1), issued and expiry (Unix seconds, 8 bytes little-endian
// each), then a 32-byte keyed BLAKE2b over those 19 bytes, the host (its length as 2 bytes
// little-endian, then its bytes, lower case) and, when bound, the client's /24 (IPv4) or /64
// (IPv6) as 16 bytes. Nothing is kept on the server: any gate with the key can check it.
#ifndef STAMP_GATE_PASS_H
#define STAMP_GATE_PASS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gate/config.h"

namespace gate {

// The gate's secrets, derived from one key of at least 32 bytes: one for passes, one for the
// signed challenges, so that neither can stand in for the other.
struct KeySet {
    std::array<std::uint8_t, 32> pass{};
    std::array<std::uint8_t, 32> challenge{};
    static KeySet derive(std::string_view key);
    bool operator==(const KeySet&) const = default;
};

struct Keys {
    KeySet current;
    std::optional<KeySet> previous;  // still accepted while now < previousUntil
    std::int64_t previousUntil = 0;
};

// Reads the keys: from `path` when not empty (the first non-empty line is the key, a second one
// the key it replaces), else from the environment (STAMP_GATE_KEY, STAMP_GATE_KEY_PREVIOUS).
// Each key is the line's bytes, at least 32 of them (say, `openssl rand -base64 32`). On an
// error returns the message in `error` (never the key's text).
std::optional<std::pair<std::string, std::string>> readKeys(const std::string& path,
                                                            std::string& error);

struct Pass {
    std::uint8_t difficulty = 0;
    std::int64_t issued = 0;
    std::int64_t expiry = 0;
    bool bound = false;
};

// The network a bound pass names: the address with all but its first 24 (IPv4) or 64 (IPv6)
// bits cleared.
Address networkOf(const Address& client);

std::string issuePass(const Pass& pass, std::string_view host, const Address& client,
                      const KeySet& keys);

enum class PassCheck { ok, absent, malformed, forged, expired };
std::string_view name(PassCheck c);

// Checks a cookie value for `host` and `client` at `now`, against the current key and, within its
// grace, the previous one. The MAC is compared in constant time.
PassCheck checkPass(std::string_view value, std::string_view host, const Address& client,
                    const Keys& keys, std::int64_t now, Pass& out);

// The named cookie's value in a Cookie header, or nothing: the first of that name, as browsers
// send the one with the most specific path first.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);

// base64url without padding.
std::string base64url(const std::uint8_t* data, std::size_t n);
std::optional<std::vector<std::uint8_t>> unbase64url(std::string_view text);

}  // namespace gate

#endif
