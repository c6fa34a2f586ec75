// Compression G with AArch64 Advanced SIMD (NEON): two 64-bit words per register, four words in a
// pair of registers, laid out as in the SSSE3 routine.
#include <arm_neon.h>

#include "argon2/fill.h"
#include "argon2/round_simd.h"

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

// The block as 64 registers of two words each.
inline uint64x2_t load(const Block& b, int n) { return vld1q_u64(b.v + 2 * n); }
inline void store(Block& b, int n, uint64x2_t x) { vst1q_u64(b.v + 2 * n, x); }

// The sixteen words of one application of P are eight registers; `at` gives register n's index.
template <class At>
inline void permuteAt(uint64x2_t* q, At at) {
    V a{q[at(0)], q[at(1)]}, b{q[at(2)], q[at(3)]}, c{q[at(4)], q[at(5)]}, d{q[at(6)], q[at(7)]};
    detail::permute(a, b, c, d);
    q[at(0)] = a.lo, q[at(1)] = a.hi, q[at(2)] = b.lo, q[at(3)] = b.hi;
    q[at(4)] = c.lo, q[at(5)] = c.hi, q[at(6)] = d.lo, q[at(7)] = d.hi;
}

struct Neon {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        uint64x2_t r[64], q[64];
        for (int n = 0; n < 64; ++n) {
            q[n] = veorq_u64(load(prev, n), load(ref, n));
            r[n] = xorInto ? veorq_u64(q[n], load(out, n)) : q[n];
        }
        // Row i is registers 8i .. 8i+7; column j is register j of every row.
        for (int i = 0; i < 8; ++i) permuteAt(q, [i](int n) { return 8 * i + n; });
        permuteAt(q, [](int n) { return 8 * n; });
        store(out, 0, veorq_u64(q[0], r[0]));
        firstWordReady(out);
        for (int j = 1; j < 8; ++j) permuteAt(q, [j](int n) { return 8 * n + j; });
        for (int n = 1; n < 64; ++n) store(out, n, veorq_u64(q[n], r[n]));
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressNeon(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Neon>(out, prev, ref, xorInto);
}
void fillSegmentNeon(const Segment& segment) noexcept { detail::fillSegment<Neon>(segment); }

}  // namespace stamp::argon2
