// Checks a stamp's shape and recomputes its digest with the oracle.
#ifndef STAMP_TESTS_STAMP_CHECK_H
#define STAMP_TESTS_STAMP_CHECK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/oracle.h"

namespace stamp::testing {

// Succeeds when `stamp` is "difficulty:clock:nonce:digest" in canonical form, its digest starts
// with `difficulty` zeros, and libargon2 derives that digest from the nonce, the clock and
// `resource` with the stamp's parameters.
inline ::testing::AssertionResult IsValidStamp(const std::string& stamp, std::uint64_t difficulty,
                                               std::string_view resource) {
    // The canonical form: unsigned and signed decimal without leading zeros, then lower-case hex
    // of exactly 32 and 64 digits.
    std::vector<std::string> m{""};
    for (char ch : stamp) {
        if (ch == ':')
            m.emplace_back();
        else
            m.back().push_back(ch);
    }
    auto decimal = [](const std::string& f, bool allowSign) {
        const std::string digits = allowSign && !f.empty() && f[0] == '-' ? f.substr(1) : f;
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        return digits == "0" ? digits.size() == f.size() : digits[0] != '0';
    };
    auto hexOf = [](const std::string& f, std::size_t n) {
        return f.size() == n && f.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    if (m.size() != 4 || !decimal(m[0], false) || !decimal(m[1], true) || !hexOf(m[2], 32) ||
        !hexOf(m[3], 64))
        return ::testing::AssertionFailure() << "malformed stamp \"" << stamp << "\"";
    if (m[0] != std::to_string(difficulty))
        return ::testing::AssertionFailure() << "difficulty field " << m[0] << " in " << stamp;
    const std::string digest = m[3];
    if (digest.compare(0, difficulty, std::string(difficulty, '0')) != 0)
        return ::testing::AssertionFailure()
               << "digest lacks " << difficulty << " zeros: " << stamp;

    const auto clock = static_cast<std::uint64_t>(std::stoll(m[1]));
    ByteVector salt;
    for (int i = 0; i < 8; ++i) salt.push_back(static_cast<std::uint8_t>(clock >> (8 * i)));
    salt.insert(salt.end(), resource.begin(), resource.end());
    const ByteVector nonce = unhex(m[2]);
    argon2::Params p{nonce, salt, {}, {}, 1, 65536, 4};
    const std::string expected = hex(oracleArgon2id(p, 32));
    if (expected != digest)
        return ::testing::AssertionFailure() << "oracle derives " << expected << " for " << stamp;
    return ::testing::AssertionSuccess();
}

}  // namespace stamp::testing

#endif
