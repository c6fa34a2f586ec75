/*
 * Checks BLAKE2b against fixed digests, with and without a key, at several input and digest
 * lengths. Each table row is hashed twice, by the one-shot call and by an incremental hasher given
 * the same digest length and key, and both results must equal the same hex string.
 */
#include "argon2/blake2b.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tests/oracle.h"

namespace stamp::testing {
namespace {

ByteVector iota(std::size_t n) {
    // Bytes count up from 0 and would wrap after 255; the longest input here, 255 bytes, ends at
    // 254.
    ByteVector v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

struct Vector {
    const char* name;
    ByteVector input;
    ByteVector key;
    // Sizes the output and is also mixed into the hash, so a short digest is no prefix of a long
    // one: "abc" gives ba80... at 64 bytes but bddd... at 32.
    std::size_t digestBytes;
    const char* digest;
};

// RFC 7693 appendix A, the BLAKE2 reference keyed answers, and short digests.
TEST(Blake2b, KnownAnswers) {
    const Vector vectors[] = {
        {"rfc7693 abc",
         bytesOf("abc"),
         {},
         64,
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de"
         "4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"empty",
         {},
         {},
         64,
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444"
         "934eb04b903a685b1448b755d56f701afe9be2ce"},
        {"keyed, empty input",
         {},
         iota(64),
         64,
         "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b0"
         "05f42d2ff4233499391653df7aefcbc13fc51568"},
        {"keyed, one byte", iota(1), iota(64), 64,
         "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4187b0bc9fe30492b16b0d0bc"
         "4ef9b0f34c7003fac09a5ef1532e69430234cebd"},
        {"keyed, 255 bytes", iota(255), iota(64), 64,
         "142709d62e28fcccd0af97fad0f8465b971e82201dc51070faa0372aa43e92484be1c1e73ba10906d5d1853d"
         "b6a4106e0a7bf9800d373d6dee2d46d62ef2a461"},
        {"32-byte digest",
         bytesOf("abc"),
         {},
         32,
         "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
        {"20-byte keyed digest of one full block", iota(128), bytesOf("key"), 20,
         "8f05e9afae361d5d22c0b48c7ecab6f729977659"},
        {"1-byte digest, just past a block", iota(129), {}, 1, "c7"},
    };
    for (const auto& v : vectors) {
        ByteVector out(v.digestBytes);
        argon2::blake2b(out, v.input, v.key);
        EXPECT_EQ(hex(out), v.digest) << v.name;

        // The same digest fed in pieces that straddle block boundaries.
        argon2::Blake2b h(v.digestBytes, v.key);
        std::size_t at = 0;
        // Steps of 1, 3, 7, 15, 31, 63 and 127 end at offsets 1, 4, 11, 26, 57, 120 and 247, so
        // the seventh piece of the 255-byte input crosses the 128-byte block boundary and 8 bytes
        // remain. Empty input skips the loop, which tests final with no update before it.
        for (std::size_t step = 1; at < v.input.size(); step = step * 2 + 1) {
            const std::size_t n = std::min(step, v.input.size() - at);
            h.update({v.input.data() + at, n});
            at += n;
        }
        ByteVector pieces(v.digestBytes);
        h.final(pieces);
        EXPECT_EQ(hex(pieces), v.digest) << v.name << " (incremental)";
    }
}

}  // namespace
}  // namespace stamp::testing
