// The WebAssembly SIMD128 block routine, run natively on SIMDe's emulation of the intrinsics
// (Debian: libsimde-dev): against the portable routine, block by block, and against libargon2 and
// RFC 9106 for whole derivations. In a browser the same source is checked again by web/test.
#include <gtest/gtest.h>

#include <cstring>

#include "argon2/argon2id.h"
#include "argon2/block.h"
#include "tests/oracle.h"

#ifdef STAMP_TEST_SIMD128

namespace stamp::argon2 {
void compressSimd128(Block&, const Block&, const Block&, bool) noexcept;
void fillSegmentSimd128(const Segment&) noexcept;
}  // namespace stamp::argon2

namespace {

using namespace stamp;
using argon2::Block;
using argon2::Kernel;
using argon2::Params;
using stamp::testing::ByteVector;
using stamp::testing::hex;
using stamp::testing::oracleArgon2id;

// Not an entry of this build's registry (it holds only this processor's routines), but a routine
// a Context can be given like any other.
const Kernel kSimd128{"simd128 (SIMDe)", []() noexcept { return true; }, argon2::compressSimd128,
                      argon2::fillSegmentSimd128};

ByteVector patterned(std::size_t n, std::uint8_t seed) {
    ByteVector v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 37 * i);
    return v;
}

TEST(Simd128, CompressionMatchesPortable) {
    std::uint64_t state = 251;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state ^ (state >> 29);
    };
    // Random words, all ones (every carry), and only high or only low halves set (what the
    // 32-bit product must and must not see).
    const std::uint64_t masks[] = {~0ULL, ~0ULL, 0xffffffff00000000ULL, 0xffffffffULL};
    for (int round = 0; round < 64; ++round) {
        for (int m = 0; m < 4; ++m) {
            Block prev, ref, start;
            for (std::size_t k = 0; k < argon2::kBlockWords; ++k) {
                prev.v[k] = m == 1 ? ~0ULL : next() & masks[m];
                ref.v[k] = next() & masks[(m + round) % 4];
                start.v[k] = next();
            }
            for (bool xorInto : {false, true}) {
                Block want = start, got = start;
                argon2::portableKernel().compress(want, prev, ref, xorInto);
                kSimd128.compress(got, prev, ref, xorInto);
                EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0)
                    << "round " << round << ", pattern " << m << ", xorInto " << xorInto;
            }
        }
    }
}

TEST(Simd128, DerivationsMatchOracle) {
    const ByteVector password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    ByteVector tag(32);
    ASSERT_FALSE(argon2::argon2id({password, salt, secret, ad, 3, 32, 4}, tag, {1, &kSimd128}));
    EXPECT_EQ(hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

    struct Case {
        std::uint32_t passes, memoryKiB, lanes;
    };
    const ByteVector stampSalt = {0x4d, 0x2a, 0x8e, 0x67, 0, 0, 0, 0, 't', 'e', 's', 't'};
    for (const Case c : {Case{1, 65536, 4}, Case{2, 100, 3}, Case{3, 256, 2}, Case{1, 1024, 8}}) {
        const ByteVector pw = patterned(16, 0x51);
        const Params p{pw, stampSalt, {}, {}, c.passes, c.memoryKiB, c.lanes};
        for (unsigned threads : {1u, 4u}) {
            ASSERT_FALSE(argon2::argon2id(p, tag, {threads, &kSimd128}));
            EXPECT_EQ(hex(tag), hex(oracleArgon2id(p, 32)))
                << "t=" << c.passes << " m=" << c.memoryKiB << " p=" << c.lanes << ", " << threads
                << " threads";
        }
    }
}

}  // namespace

#else

TEST(Simd128, NeedsSimde) { GTEST_SKIP() << "SIMDe not found (Debian: libsimde-dev)"; }

#endif
