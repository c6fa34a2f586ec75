// What the Verifier's tests share: stamps minted once per test program, a forged stamp that passes
// every cheap check, and the check that an accepted stamp is one the oracle derives too.
#ifndef STAMP_TESTS_VERIFIER_UTIL_H
#define STAMP_TESTS_VERIFIER_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "stamp.h"
#include "tests/stamp_check.h"

namespace stamp::testing {

// The i-th distinct stamp for "test" at difficulty 0 (one derivation each), minted by PoW on
// first use and kept for the program's later tests.
inline const std::string& minted(std::size_t i) {
    static std::deque<std::string> stamps;
    while (stamps.size() <= i) {
        auto [s, err] = PoW(0, "test");
        EXPECT_FALSE(err) << err.message();
        stamps.push_back(s);
    }
    return stamps[i];
}

inline std::int64_t clockOf(std::string_view stamp) {
    const std::size_t first = stamp.find(':');
    return std::stoll(std::string(stamp.substr(first + 1, stamp.find(':', first + 1) - first - 1)));
}

// "0:clock:nonce:digest" with a nonce from `n` and a made-up digest: it passes the parse, the
// difficulty and the prefix, and fails only once derived.
inline std::string forged(std::int64_t clock, std::uint64_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string nonce(32, '0');
    for (int i = 0; i < 16; ++i) nonce[31 - i] = digits[(n >> (4 * i)) & 0xf];
    return "0:" + std::to_string(clock) + ":" + nonce + ":" + std::string(64, 'e');
}

// The same work under another difficulty label.
inline std::string relabel(std::string_view stamp, std::string_view label) {
    std::string out(label);
    out.append(stamp.substr(stamp.find(':')));
    return out;
}

// Checks with `v` and, when accepted, that the oracle derives the same digest.
inline std::error_code checkWithOracle(Verifier& v, const std::string& stamp,
                                       std::string_view resource = "test") {
    auto [clock, err] = v.check(stamp, resource);
    if (!err) {
        EXPECT_EQ(clock, clockOf(stamp)) << stamp;
        const std::string d = stamp.substr(0, stamp.find(':'));
        EXPECT_TRUE(IsValidStamp(stamp, std::stoull(d), resource));
    } else {
        EXPECT_EQ(clock, 0) << stamp << ": " << err.message();
    }
    return err;
}

}  // namespace stamp::testing

#endif
