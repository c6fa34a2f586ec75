// Inside the library: the one table of the refusals' numbers, names and messages, the system
// errors the API documents, and the limits every binding states. stamp.cpp makes stamp::errc's
// category from it (and checks that stamp.h's enumerators and limits agree); the bindings take it
// as JSON (tableJson) instead of a copy of their own: the addon and the WebAssembly module hand it
// to JavaScript, and the JavaScript and Python tests hold what they restate to it. Like
// core/work.h, built for the browser too, so it does not include stamp.h.
#ifndef STAMP_CORE_CODES_H
#define STAMP_CORE_CODES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "core/format.h"

namespace stamp::detail {

// A refusal: stamp::errc's value, the name every binding gives it as its code, and its message.
struct Code {
    int value;
    std::string_view name;
    std::string_view message;
};

// In the order of their values, 1 upwards with no gap (stamp.cpp checks it).
inline constexpr Code kCodes[] = {
    {1, "malformed", "malformed stamp"},
    {2, "below_required", "stamp difficulty below the required one"},
    {3, "prefix_missing", "stamp digest lacks the zeros its difficulty claims"},
    {4, "digest_mismatch", "stamp digest does not match: forged, or minted for another resource"},
    {5, "stale", "stamp is too old"},
    {6, "from_future", "stamp clock is ahead of ours"},
    {7, "replayed", "stamp already spent"},
    {8, "busy", "too many stamps being checked; try again later"},
    {9, "store_unavailable", "spent-stamp store unavailable"},
    {10, "rate_limited", "too many forged stamps from this client; try again later"},
    {11, "spend_unknown", "stamp may have been spent already; mint a new one"},
    {12, "challenge_invalid", "challenge not issued here"},
    {13, "challenge_expired", "challenge expired"},
};

inline constexpr std::string_view kUnknownMessage = "unknown stamp error";

// The message of a value, or kUnknownMessage for one that is no refusal.
constexpr std::string_view messageOf(int value) noexcept {
    for (const Code& c : kCodes)
        if (c.value == value) return c.message;
    return kUnknownMessage;
}

constexpr std::string_view nameOf(int value) noexcept {
    for (const Code& c : kCodes)
        if (c.value == value) return c.name;
    return {};
}

// The system errors the API's calls document: the std::errc enumerator and the errno symbol a
// binding gives it as its code.
struct SystemCode {
    std::string_view errc;
    std::string_view code;
};

inline constexpr SystemCode kSystemCodes[] = {
    {"invalid_argument", "EINVAL"},      {"value_too_large", "EOVERFLOW"},
    {"not_enough_memory", "ENOMEM"},     {"resource_unavailable_try_again", "EAGAIN"},
    {"operation_canceled", "ECANCELED"}, {"timed_out", "ETIMEDOUT"},
    {"not_supported", "ENOTSUP"},
};

// The limits, named as JavaScript spells them.
inline constexpr std::uint64_t kWorkBytes = std::uint64_t{kMemoryKiB} * 1024;  // one array
inline constexpr std::size_t kChallengeChars = 76;  // base64url of a challenge's 57 bytes
inline constexpr std::size_t kMinKeyBytes = 32;     // the least key Challenges take
// Checks queued or under way on one binding's Verifier past which a check is refused as busy at
// once, so that a flood cannot grow the queue without end.
inline constexpr unsigned kMaxInFlight = 1024;

struct Limit {
    std::string_view name;
    std::uint64_t value;
};

inline constexpr Limit kLimits[] = {
    {"maxDifficulty", kMaxDifficulty},
    {"maxStampBytes", kMaxStampBytes},
    {"maxResourceBytes", kMaxResourceBytes},
    {"workBytes", kWorkBytes},
    {"nonceBytes", kNonceBytes},
    {"digestBytes", kDigestBytes},
    {"challengeChars", kChallengeChars},
    {"minKeyBytes", kMinKeyBytes},
    {"maxInFlight", kMaxInFlight},
};

// The whole table as one line of JSON:
//   {"codes":[{"value":1,"name":"malformed","message":"malformed stamp"},...],
//    "system":[{"errc":"invalid_argument","code":"EINVAL"},...],
//    "limits":{"maxDifficulty":64,...}}
// Made once; empty only when memory ran out the first time.
std::string_view tableJson() noexcept;

}  // namespace stamp::detail

#endif
