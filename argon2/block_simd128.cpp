// Compression G with WebAssembly SIMD128: two 64-bit words per v128, four words in a pair.
//
// The engine turns these operations into SSE/NEON instructions when it compiles the module, and
// the choices below are the ones V8 lowers well: i32x4 and i16x8 shuffles with constant patterns
// (pshufd, pshuflw/pshufhw, palignr, shufps) and shifts. A general i8x16 shuffle costs more there,
// since the engine builds its byte mask in a register each time: rotating by 24 bits is two
// shifts instead (measured in Chromium: about 4% faster per derivation than byte shuffles).
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#else
// Elsewhere SIMDe (Debian: libsimde-dev) stands in for the intrinsics, so that the native tests
// check this routine against the portable one and the oracle like every other.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/wasm/simd128.h>
#endif

#include "argon2/fill.h"
#include "argon2/round_simd.h"

namespace stamp::argon2 {
namespace {

struct V {
    v128_t lo, hi;  // words 0,1 and 2,3
};

inline V operator^(V a, V b) { return {wasm_v128_xor(a.lo, b.lo), wasm_v128_xor(a.hi, b.hi)}; }

// BlaMka on four words: a + b + 2 * lo32(a) * lo32(b). SIMD128 has no pmuludq, but the low
// halves of all four words fit in one i32x4, and the widening multiplies take its low and high
// pairs: one gather per operand serves both registers. (A 64-bit i64x2.mul of masked words was
// 45% slower per derivation, a gather per register 5%.)
inline V blamka(V a, V b) {
    const v128_t al = wasm_i32x4_shuffle(a.lo, a.hi, 0, 2, 4, 6);
    const v128_t bl = wasm_i32x4_shuffle(b.lo, b.hi, 0, 2, 4, 6);
    const v128_t mlo = wasm_u64x2_extmul_low_u32x4(al, bl);
    const v128_t mhi = wasm_u64x2_extmul_high_u32x4(al, bl);
    return {wasm_i64x2_add(wasm_i64x2_add(a.lo, b.lo), wasm_i64x2_add(mlo, mlo)),
            wasm_i64x2_add(wasm_i64x2_add(a.hi, b.hi), wasm_i64x2_add(mhi, mhi))};
}

inline v128_t rotr32x(v128_t x) { return wasm_i32x4_shuffle(x, x, 1, 0, 3, 2); }
inline v128_t rotr24x(v128_t x) {
    return wasm_v128_or(wasm_u64x2_shr(x, 24), wasm_i64x2_shl(x, 40));
}
inline v128_t rotr16x(v128_t x) { return wasm_i16x8_shuffle(x, x, 1, 2, 3, 0, 5, 6, 7, 4); }
inline v128_t rotr63x(v128_t x) {
    return wasm_v128_xor(wasm_u64x2_shr(x, 63), wasm_i64x2_add(x, x));
}

inline V rotr32(V v) { return {rotr32x(v.lo), rotr32x(v.hi)}; }
inline V rotr24(V v) { return {rotr24x(v.lo), rotr24x(v.hi)}; }
inline V rotr16(V v) { return {rotr16x(v.lo), rotr16x(v.hi)}; }
inline V rotr63(V v) { return {rotr63x(v.lo), rotr63x(v.hi)}; }

template <int K>
inline V rotateWords(V v) {
    static_assert(K >= 1 && K <= 3);
    if constexpr (K == 1)
        return {wasm_i64x2_shuffle(v.lo, v.hi, 1, 2), wasm_i64x2_shuffle(v.hi, v.lo, 1, 2)};
    else if constexpr (K == 2)
        return {v.hi, v.lo};
    else
        return {wasm_i64x2_shuffle(v.hi, v.lo, 1, 2), wasm_i64x2_shuffle(v.lo, v.hi, 1, 2)};
}

inline v128_t* vec(Block& b) { return reinterpret_cast<v128_t*>(b.v); }
inline const v128_t* vec(const Block& b) { return reinterpret_cast<const v128_t*>(b.v); }

// The sixteen words of one application of P are eight registers; `at` gives register n's index.
template <class At>
inline void permuteAt(v128_t* q, At at) {
    V a{q[at(0)], q[at(1)]}, b{q[at(2)], q[at(3)]}, c{q[at(4)], q[at(5)]}, d{q[at(6)], q[at(7)]};
    detail::permute(a, b, c, d);
    q[at(0)] = a.lo, q[at(1)] = a.hi, q[at(2)] = b.lo, q[at(3)] = b.hi;
    q[at(4)] = c.lo, q[at(5)] = c.hi, q[at(6)] = d.lo, q[at(7)] = d.hi;
}

struct Simd128 {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        Block r, q;
        v128_t* rr = vec(r);
        v128_t* qq = vec(q);
        v128_t* o = vec(out);
        const v128_t* p = vec(prev);
        const v128_t* f = vec(ref);
        for (int n = 0; n < 64; ++n) {
            qq[n] = wasm_v128_xor(wasm_v128_load(p + n), wasm_v128_load(f + n));
            rr[n] = xorInto ? wasm_v128_xor(qq[n], wasm_v128_load(o + n)) : qq[n];
        }
        // Row i is registers 8i .. 8i+7; column j is register j of every row.
        for (int i = 0; i < 8; ++i) permuteAt(qq, [i](int n) { return 8 * i + n; });
        for (int j = 0; j < 8; ++j) permuteAt(qq, [j](int n) { return 8 * n + j; });
        for (int n = 0; n < 64; ++n) wasm_v128_store(o + n, wasm_v128_xor(qq[n], rr[n]));
        // No prefetch instruction in WebAssembly, so nothing is gained by an early first word.
        firstWordReady(out);
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressSimd128(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Simd128>(out, prev, ref, xorInto);
}
void fillSegmentSimd128(const Segment& segment) noexcept { detail::fillSegment<Simd128>(segment); }

}  // namespace stamp::argon2
