// Checks a stamp's shape and recomputes its digest with the oracle.
#ifndef STAMP_TESTS_STAMP_CHECK_H
#define STAMP_TESTS_STAMP_CHECK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "tests/oracle.h"

namespace stamp::testing {

// Succeeds when `stamp` is "difficulty:clock:nonce:digest" in canonical form, its digest starts
// with `difficulty` zeros, and libargon2 derives that digest from the nonce, the clock and
// `resource` with the stamp's parameters.
inline ::testing::AssertionResult IsValidStamp(const std::string& stamp, std::uint64_t difficulty,
                                               std::string_view resource) {
    static const std::regex shape(
        "(0|[1-9][0-9]*):(0|-?[1-9][0-9]*):([0-9a-f]{32}):([0-9a-f]{64})");
    std::smatch m;
    if (!std::regex_match(stamp, m, shape))
        return ::testing::AssertionFailure() << "malformed stamp \"" << stamp << "\"";
    if (m[1].str() != std::to_string(difficulty))
        return ::testing::AssertionFailure() << "difficulty field " << m[1] << " in " << stamp;
    const std::string digest = m[4].str();
    if (digest.compare(0, difficulty, std::string(difficulty, '0')) != 0)
        return ::testing::AssertionFailure()
               << "digest lacks " << difficulty << " zeros: " << stamp;

    const auto clock = static_cast<std::uint64_t>(std::stoll(m[2].str()));
    ByteVector salt;
    for (int i = 0; i < 8; ++i) salt.push_back(static_cast<std::uint8_t>(clock >> (8 * i)));
    salt.insert(salt.end(), resource.begin(), resource.end());
    const ByteVector nonce = unhex(m[3].str());
    argon2::Params p{nonce, salt, {}, {}, 1, 65536, 4};
    const std::string expected = hex(oracleArgon2id(p, 32));
    if (expected != digest)
        return ::testing::AssertionFailure() << "oracle derives " << expected << " for " << stamp;
    return ::testing::AssertionSuccess();
}

}  // namespace stamp::testing

#endif
