// Checks, inside WebAssembly, the SIMD128 routine against the portable one: single compressions
// on patterned and random blocks, and whole derivations of several shapes, each also against
// the RFC 9106 Argon2id vector. Built by `web/build test`; web/test/kernels.test.mjs runs it.
#include <cstdint>
#include <cstring>

#include "argon2/argon2id.h"
#include "argon2/block.h"

namespace {

using namespace stamp::argon2;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Word k of a pattern: random, all ones (every carry of BlaMka's additions and products), or
// only the high or only the low halves set (what the 32-bit product must and must not see).
void fillBlock(Block& b, int pattern, std::uint64_t& state) {
    for (std::size_t k = 0; k < kBlockWords; ++k) {
        const std::uint64_t r = splitmix(state);
        switch (pattern) {
            case 0:
                b.v[k] = r;
                break;
            case 1:
                b.v[k] = ~0ULL;
                break;
            case 2:
                b.v[k] = r & 0xffffffff00000000ULL;
                break;
            default:
                b.v[k] = r & 0xffffffffULL;
                break;
        }
    }
}

bool sameDerivation(std::uint32_t passes, std::uint32_t memoryKiB, std::uint32_t lanes) {
    std::uint8_t password[16] = {1, 2, 3}, salt[24] = {4, 5, 6};
    Params p;
    p.password = password;
    p.salt = salt;
    p.passes = passes;
    p.memoryKiB = memoryKiB;
    p.lanes = lanes;
    std::uint8_t a[32], b[32];
    if (argon2id(p, a, {.threads = 1, .kernel = &portableKernel()})) return false;
    if (argon2id(p, b, {.threads = 1, .kernel = findKernel("simd128")})) return false;
    return std::memcmp(a, b, sizeof a) == 0;
}

}  // namespace

extern "C" {

// Compressions that differ between the routines over `rounds` inputs of every pattern, with and
// without xorInto; 0 when they agree.
__attribute__((export_name("check_compress"))) int checkCompress(std::uint32_t rounds) {
    std::uint64_t state = 251;
    int failures = 0;
    for (std::uint32_t i = 0; i < rounds; ++i) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            Block prev, ref, start, a, b;
            fillBlock(prev, pattern, state);
            fillBlock(ref, (pattern + i) % 4, state);
            fillBlock(start, 0, state);
            for (bool xorInto : {false, true}) {
                a = start;
                b = start;
                portableKernel().compress(a, prev, ref, xorInto);
                findKernel("simd128")->compress(b, prev, ref, xorInto);
                if (std::memcmp(&a, &b, sizeof a) != 0) ++failures;
            }
        }
    }
    return failures;
}

// 1 when the module's registry is SIMD128 then the portable routine, and picks SIMD128.
__attribute__((export_name("check_registry"))) int checkRegistry() {
    const auto all = kernels();
    return all.size() == 2 && all[0].name == "simd128" && &all[1] == &portableKernel() &&
           &bestKernel() == &all[0];
}

// Derivations that differ between the routines; 0 when all agree.
__attribute__((export_name("check_derive"))) int checkDerive() {
    int failures = 0;
    for (std::uint32_t lanes : {1u, 2u, 4u})
        for (std::uint32_t passes : {1u, 2u, 3u})
            if (!sameDerivation(passes, 256 * lanes, lanes)) ++failures;
    if (!sameDerivation(1, 65536, 4)) ++failures;  // the stamp's own shape
    return failures;
}

// 1 when the SIMD128 routine gives RFC 9106's Argon2id tag.
__attribute__((export_name("check_rfc_vector"))) int checkRfcVector() {
    static const std::uint8_t want[32] = {0x0d, 0x64, 0x0d, 0xf5, 0x8d, 0x78, 0x76, 0x6c,
                                          0x08, 0xc0, 0x37, 0xa3, 0x4a, 0x8b, 0x53, 0xc9,
                                          0xd0, 0x1e, 0xf0, 0x45, 0x2d, 0x75, 0xb6, 0x5e,
                                          0xb5, 0x25, 0x20, 0xe9, 0x6b, 0x01, 0xe6, 0x59};
    std::uint8_t password[32], salt[16], secret[8], ad[12], tag[32];
    std::memset(password, 1, sizeof password);
    std::memset(salt, 2, sizeof salt);
    std::memset(secret, 3, sizeof secret);
    std::memset(ad, 4, sizeof ad);
    Params p{password, salt, secret, ad, 3, 32, 4};
    if (argon2id(p, tag, {.threads = 1, .kernel = findKernel("simd128")})) return 0;
    return std::memcmp(tag, want, sizeof want) == 0 ? 1 : 0;
}

}  // extern "C"
