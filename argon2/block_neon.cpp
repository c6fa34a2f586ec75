// Compression G with AArch64 Advanced SIMD (NEON): two 64-bit words per register, four words in a
// pair of registers, laid out as in the SSSE3 routine.
#include <arm_neon.h>

#include "argon2/compress_pairs.h"
#include "argon2/fill.h"

namespace stamp::argon2 {
namespace {

struct V {
    uint64x2_t lo, hi;  // words 0,1 and 2,3
};

inline V operator^(V a, V b) { return {veorq_u64(a.lo, b.lo), veorq_u64(a.hi, b.hi)}; }

// a + b + 2 * lo32(a) * lo32(b): the narrowing moves keep each word's low half, and the widening
// multiply gives their full 64-bit products.
inline uint64x2_t blamka1(uint64x2_t a, uint64x2_t b) {
    const uint64x2_t m = vmull_u32(vmovn_u64(a), vmovn_u64(b));
    return vaddq_u64(vaddq_u64(a, b), vaddq_u64(m, m));
}
inline V blamka(V a, V b) { return {blamka1(a.lo, b.lo), blamka1(a.hi, b.hi)}; }

// Rotations right: by 32 swaps the halves of each word; the others shift left and insert the
// word shifted right.
template <int N>
inline uint64x2_t rotr(uint64x2_t x) {
    if constexpr (N == 32)
        return vreinterpretq_u64_u32(vrev64q_u32(vreinterpretq_u32_u64(x)));
    else if constexpr (N == 63)
        return vsriq_n_u64(vaddq_u64(x, x), x, 63);
    else
        return vsriq_n_u64(vshlq_n_u64(x, 64 - N), x, N);
}
inline V rotr32(V v) { return {rotr<32>(v.lo), rotr<32>(v.hi)}; }
inline V rotr24(V v) { return {rotr<24>(v.lo), rotr<24>(v.hi)}; }
inline V rotr16(V v) { return {rotr<16>(v.lo), rotr<16>(v.hi)}; }
inline V rotr63(V v) { return {rotr<63>(v.lo), rotr<63>(v.hi)}; }

template <int K>
inline V rotateWords(V v) {
    static_assert(K >= 1 && K <= 3);
    // vextq_u64(l, h, 1) is (l[1], h[0]).
    if constexpr (K == 1)
        return {vextq_u64(v.lo, v.hi, 1), vextq_u64(v.hi, v.lo, 1)};
    else if constexpr (K == 2)
        return {v.hi, v.lo};
    else
        return {vextq_u64(v.hi, v.lo, 1), vextq_u64(v.lo, v.hi, 1)};
}

struct Neon {
    using Reg = uint64x2_t;
    using V = argon2::V;
    static Reg load(const Block& b, int n) { return vld1q_u64(b.v + 2 * n); }
    static void store(Block& b, int n, Reg x) { vst1q_u64(b.v + 2 * n, x); }
    static Reg bitXor(Reg x, Reg y) { return veorq_u64(x, y); }

    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        detail::compressPairs<Neon>(out, prev, ref, xorInto, firstWordReady);
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressNeon(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Neon>(out, prev, ref, xorInto);
}
void fillSegmentNeon(const Segment& segment) noexcept { detail::fillSegment<Neon>(segment); }

}  // namespace stamp::argon2
