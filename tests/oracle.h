// Debian's libargon2 as an independent oracle, and small helpers the tests share.
#ifndef STAMP_TESTS_ORACLE_H
#define STAMP_TESTS_ORACLE_H

#include <argon2.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "argon2/argon2id.h"

namespace stamp::testing {

using ByteVector = std::vector<std::uint8_t>;

// Recomputes a tag with libargon2 by passing each field of p through its context. Argon2 hashes
// the tag length as an input, so tagBytes must equal the length of the tag compared with: a short
// tag is not a prefix of a longer one.
inline ByteVector oracleArgon2id(const argon2::Params& p, std::size_t tagBytes) {
    ByteVector tag(tagBytes);
    argon2_context ctx{};
    ctx.out = tag.data();
    ctx.outlen = static_cast<std::uint32_t>(tag.size());
    // The context takes non-const pointers, hence the casts here and below. Under the default
    // flags libargon2 does not wipe the password or the secret, so the caller's bytes stay as they
    // were.
    ctx.pwd = const_cast<std::uint8_t*>(p.password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(p.password.size());
    ctx.salt = const_cast<std::uint8_t*>(p.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(p.salt.size());
    ctx.secret = const_cast<std::uint8_t*>(p.secret.data());
    ctx.secretlen = static_cast<std::uint32_t>(p.secret.size());
    ctx.ad = const_cast<std::uint8_t*>(p.associatedData.data());
    ctx.adlen = static_cast<std::uint32_t>(p.associatedData.size());
    ctx.t_cost = p.passes;
    ctx.m_cost = p.memoryKiB;
    ctx.lanes = p.lanes;
    ctx.threads = p.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    // Throwing keeps a caller from comparing against the zero-filled tag of a failed call.
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    return tag;
}

inline std::string hex(const ByteVector& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0xf]);
    }
    return s;
}

// Reads lowercase digits, as hex writes them: "a5" gives 10 << 4 | 5 = 165. An odd last character
// is dropped.
inline ByteVector unhex(std::string_view text) {
    ByteVector out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

inline ByteVector bytesOf(std::string_view s) { return ByteVector(s.begin(), s.end()); }

}  // namespace stamp::testing

#endif
