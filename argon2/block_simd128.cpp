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

#include "argon2/compress_pairs.h"
#include "argon2/fill.h"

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

// WebAssembly has no prefetch instruction, so the early first word the shared loop gives the
// fill's hook buys nothing here; it costs nothing either, the work being the same.
struct Simd128 {
    using Reg = v128_t;
    using V = argon2::V;
    static Reg load(const Block& b, int n) { return wasm_v128_load(b.v + 2 * n); }
    static void store(Block& b, int n, Reg x) { wasm_v128_store(b.v + 2 * n, x); }
    static Reg bitXor(Reg x, Reg y) { return wasm_v128_xor(x, y); }

    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        detail::compressPairs<Simd128>(out, prev, ref, xorInto, firstWordReady);
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressSimd128(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Simd128>(out, prev, ref, xorInto);
}
void fillSegmentSimd128(const Segment& segment) noexcept { detail::fillSegment<Simd128>(segment); }

}  // namespace stamp::argon2
