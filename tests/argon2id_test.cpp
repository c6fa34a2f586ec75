#include "argon2/argon2id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/oracle.h"

namespace stamp::testing {
namespace {

using argon2::Kernel;
using argon2::Params;

// Every routine of the registry this processor can run: the list the tests below all walk.
std::vector<const Kernel*> runnableKernels() {
    std::vector<const Kernel*> runnable;
    for (const Kernel& k : argon2::kernels())
        if (k.runsHere()) runnable.push_back(&k);
    return runnable;
}

TEST(Kernels, RegistryEndsWithPortableAndPicksTheFirstThatRuns) {
    const auto all = argon2::kernels();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(&all.back(), &argon2::portableKernel());
    EXPECT_EQ(argon2::portableKernel().name, "portable");
    EXPECT_TRUE(argon2::portableKernel().runsHere());
    EXPECT_EQ(&argon2::bestKernel(), runnableKernels().front());
    for (const Kernel& k : all) EXPECT_EQ(argon2::findKernel(k.name), &k) << k.name;
    EXPECT_EQ(argon2::findKernel("no such kernel"), nullptr);
}

// Each processor's routines are built for it, and for it alone.
TEST(Kernels, TheBuildHoldsThisProcessorsRoutines) {
    std::vector<std::string> names;
    for (const Kernel& k : argon2::kernels()) names.emplace_back(k.name);
#if defined(STAMP_PORTABLE_ONLY)
    const std::vector<std::string> expected = {"portable"};
#elif defined(__x86_64__)
    const std::vector<std::string> expected = {"avx512", "avx2", "ssse3", "portable"};
#elif defined(__aarch64__)
    const std::vector<std::string> expected = {"neon", "portable"};
#else
    const std::vector<std::string> expected = names;  // another processor: whatever it has
#endif
    EXPECT_EQ(names, expected);
}

#if defined(__x86_64__) && !defined(STAMP_PORTABLE_ONLY)
// Each x86 probe against the compiler's own (which also checks that the OS saves the registers'
// state): a wrong CPUID or XCR0 bit would run a routine where it faults, or never run it.
TEST(Kernels, X86ProbesAgreeWithTheCompilers) {
    __builtin_cpu_init();
    const struct {
        const char* name;
        bool has;
    } probes[] = {
        {"avx512", __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")},
        {"avx2", static_cast<bool>(__builtin_cpu_supports("avx2"))},
        {"ssse3", static_cast<bool>(__builtin_cpu_supports("ssse3"))},
    };
    for (const auto& p : probes) {
        const Kernel* k = argon2::findKernel(p.name);
        ASSERT_NE(k, nullptr) << p.name;
        EXPECT_EQ(k->runsHere(), p.has) << p.name;
    }
}
#endif

// A kernel the processor cannot run is refused at construction, never run.
TEST(Kernels, ContextRefusesAKernelThatCannotRunHere) {
    const Kernel unrunnable{"unrunnable", []() noexcept { return false; },
                            argon2::portableKernel().compress,
                            argon2::portableKernel().fillSegment};
    argon2::Context context(64, 1, {1, &unrunnable});
    EXPECT_EQ(context.error(), std::errc::not_supported);
}

ByteVector derive(const Params& p, std::size_t tagBytes, argon2::Options options = {}) {
    ByteVector tag(tagBytes);
    const auto err = argon2::argon2id(p, tag, options);
    EXPECT_FALSE(err) << err.message();
    return tag;
}

// The tests below run once for every routine of the registry, named for it (the test runner
// shows the name as the parameter's value), and say so: those this processor cannot run are
// reported as skipped with the reason, not silently left out.
struct Routine {
    const Kernel* kernel;
    friend void PrintTo(const Routine& r, std::ostream* os) { *os << r.kernel->name; }
};

class EachRoutine : public ::testing::TestWithParam<Routine> {
  protected:
    void SetUp() override {
        if (!kernel().runsHere())
            GTEST_SKIP() << "routine " << kernel().name << " cannot run on this processor";
    }
    const Kernel& kernel() const { return *GetParam().kernel; }
};

std::vector<Routine> allRoutines() {
    std::vector<Routine> all;
    for (const Kernel& k : argon2::kernels()) all.push_back({&k});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Argon2id, EachRoutine, ::testing::ValuesIn(allRoutines()));

TEST_P(EachRoutine, Rfc9106Vector) {
    const ByteVector password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    Params p{password, salt, secret, ad, 3, 32, 4};
    for (unsigned threads : {1u, 4u}) {
        EXPECT_EQ(hex(derive(p, 32, {threads, &kernel()})),
                  "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659")
            << threads << " threads";
    }
}

struct Case {
    const char* name;
    std::uint32_t passes, memoryKiB, lanes;
    std::size_t tagBytes, passwordBytes;
    ByteVector salt;
    std::size_t secretBytes = 0, adBytes = 0;
};

ByteVector patterned(std::size_t n, std::uint8_t seed) {
    ByteVector v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 37 * i);
    return v;
}

// Ours against Debian's libargon2, with one thread and several.
TEST_P(EachRoutine, MatchesOracle) {
    const ByteVector clockAndTest = {0x4d, 0x2a, 0x8e, 0x67, 0, 0, 0, 0, 't', 'e', 's', 't'};
    const Case cases[] = {
        {"stamp, 8-byte salt",
         1,
         65536,
         4,
         32,
         16,
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"stamp, clock and \"test\"", 1, 65536, 4, 32, 16, clockAndTest},
        {"stamp, odd salt with NUL and 0xff",
         1,
         65536,
         4,
         32,
         16,
         {1, 0, 0xff, 0, 0, 0, 0, 0, 0x00, 0xff, 0x80, 0x00, 0xc3}},
        {"smallest memory", 1, 8, 1, 32, 16, patterned(8, 1)},
        {"memory not a multiple of 4p", 2, 100, 3, 32, 5, patterned(9, 2)},
        {"several passes", 3, 256, 2, 16, 0, patterned(16, 3)},
        {"more lanes than workers", 1, 1024, 8, 32, 16, patterned(12, 4)},
        {"secret and associated data", 2, 64, 2, 32, 32, patterned(16, 5), 8, 12},
        {"shortest tag", 1, 64, 1, 4, 16, patterned(8, 6)},
        {"64-byte tag", 1, 64, 1, 64, 16, patterned(8, 7)},
        {"65-byte tag", 1, 64, 1, 65, 16, patterned(8, 8)},
        {"long tag", 1, 64, 1, 1000, 16, patterned(8, 9)},
        {"long password and salt", 1, 512, 4, 32, 300, patterned(257, 10)},
    };
    for (const Case& c : cases) {
        const ByteVector password = patterned(c.passwordBytes, 0x51);
        const ByteVector secret = patterned(c.secretBytes, 0x33), ad = patterned(c.adBytes, 0x44);
        Params p{password, c.salt, secret, ad, c.passes, c.memoryKiB, c.lanes};
        const std::string expected = hex(oracleArgon2id(p, c.tagBytes));
        for (unsigned threads : {1u, 4u}) {
            EXPECT_EQ(hex(derive(p, c.tagBytes, {threads, &kernel()})), expected)
                << c.name << ", " << threads << " threads";
        }
    }
}

// The compression equals the portable one, fresh and xored into a block, and also with the output
// block as the reference block, as the address blocks are made.
TEST_P(EachRoutine, CompressionMatchesPortableOnRandomBlocks) {
    std::mt19937_64 rng(20261222);
    const Kernel& reference = argon2::portableKernel();
    for (int round = 0; round < 200; ++round) {
        argon2::Block prev, ref, old;
        for (auto* b : {&prev, &ref, &old})
            for (auto& w : b->v) w = rng();
        for (bool xorInto : {false, true}) {
            argon2::Block want = old, got = old;
            reference.compress(want, prev, ref, xorInto);
            kernel().compress(got, prev, ref, xorInto);
            ASSERT_EQ(std::memcmp(want.v, got.v, sizeof want.v), 0)
                << "round " << round << " xorInto " << xorInto;
            want = ref, got = ref;
            reference.compress(want, prev, want, xorInto);
            kernel().compress(got, prev, got, xorInto);
            ASSERT_EQ(std::memcmp(want.v, got.v, sizeof want.v), 0)
                << "output as reference, round " << round << " xorInto " << xorInto;
        }
    }
}

// A context keeps its array between derivations; whatever is left in it must not matter.
TEST_P(EachRoutine, ReusedContextIgnoresOldContents) {
    const ByteVector salt = patterned(12, 9);
    argon2::Context context(65536, 4, {0, &kernel()});
    ASSERT_FALSE(context.error()) << context.error().message();
    for (std::uint8_t poison : {0x00, 0xa5, 0xff}) {
        for (auto& block : context.memory()) std::memset(block.v, poison, sizeof block.v);
        const ByteVector password = patterned(16, poison);
        Params p{password, salt, {}, {}, 1, 65536, 4};
        ByteVector tag(32);
        ASSERT_FALSE(context.derive(p, tag));
        EXPECT_EQ(hex(tag), hex(oracleArgon2id(p, 32))) << "poison " << int(poison);
    }
}

TEST(Argon2id, RejectsParametersOutsideTheStandard) {
    const ByteVector password(16, 1), salt(8, 2);
    struct Bad {
        const char* name;
        std::uint32_t passes, memoryKiB, lanes;
        std::size_t tagBytes;
    } bad[] = {
        {"no passes", 0, 64, 1, 32},
        {"no lanes", 1, 64, 0, 32},
        {"memory below 8 blocks per lane", 1, 31, 4, 32},
        {"tag below 4 bytes", 1, 64, 1, 3},
    };
    for (const auto& b : bad) {
        Params p{password, salt, {}, {}, b.passes, b.memoryKiB, b.lanes};
        ByteVector tag(b.tagBytes);
        EXPECT_EQ(argon2::argon2id(p, tag), std::errc::invalid_argument) << b.name;
    }
    // A context refuses a derivation of another shape.
    argon2::Context context(64, 2);
    ByteVector tag(32);
    Params other{password, salt, {}, {}, 1, 128, 2};
    EXPECT_EQ(context.derive(other, tag), std::errc::invalid_argument);
}

}  // namespace
}  // namespace stamp::testing
