// Compression G with AVX-512 (F and VL): eight 64-bit words per register, the whole 1 KiB block in
// sixteen of the thirty-two registers, with `vprorq` for every rotation.
//
// Row i of the block (words 16i .. 16i+15) is registers 2i and 2i+1. The two passes hold their
// applications of P in two layouts, each chosen so its own loads need the fewest shuffles:
//   - rows, two at a time in one register: its low 256 bits belong to row i, its high ones to row
//     i+1, four words of each (one of a, b, c, d). Four 128-bit shuffles gather a pair of rows and
//     four put them back; the diagonals line up with one in-half word permute each.
//   - columns, four at a time in a pair of registers: 128-bit lane k belongs to column k (or 4+k),
//     as in the AVX2 routine. Register 2i of every row already holds columns 0..3 of it lane by
//     lane, so the column pass loads and stores without shuffling at all.

// GCC 12's AVX-512 intrinsics give their unused merge operand as a self-initialised variable, which
// -Wuninitialized and -Wmaybe-uninitialized report wherever they are inlined (GCC bug 105593, fixed
// in GCC 13). The report names the header but follows the inlining into this file, so the two are
// off for the whole of it there.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "argon2/fill.h"
#include "argon2/round_simd.h"

namespace stamp::argon2 {
namespace {

inline __m512i blamka1(__m512i a, __m512i b) {
    const __m512i m = _mm512_mul_epu32(a, b);
    return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(m, m));
}
template <int N>
inline __m512i rotr(__m512i x) {
    return _mm512_ror_epi64(x, N);
}

// Two rows' four words of a, b, c or d: words 0..3 of one application of P in the low half, of the
// other in the high half.
struct Rows {
    __m512i x;
};

inline Rows operator^(Rows a, Rows b) { return {_mm512_xor_si512(a.x, b.x)}; }
inline Rows blamka(Rows a, Rows b) { return {blamka1(a.x, b.x)}; }
inline Rows rotr32(Rows v) { return {rotr<32>(v.x)}; }
inline Rows rotr24(Rows v) { return {rotr<24>(v.x)}; }
inline Rows rotr16(Rows v) { return {rotr<16>(v.x)}; }
inline Rows rotr63(Rows v) { return {rotr<63>(v.x)}; }

template <int K>
inline Rows rotateWords(Rows v) {
    static_assert(K >= 1 && K <= 3);
    // Within each 256-bit half, word i takes word (i + K) mod 4.
    return {_mm512_permutex_epi64(v.x, _MM_SHUFFLE((K + 3) % 4, (K + 2) % 4, (K + 1) % 4, K))};
}

// Four columns' four words of a, b, c or d: 128-bit lane k of `lo` holds words 0,1 of column k's
// application of P, the same lane of `hi` its words 2,3.
struct Columns {
    __m512i lo, hi;
};

inline Columns operator^(Columns a, Columns b) {
    return {_mm512_xor_si512(a.lo, b.lo), _mm512_xor_si512(a.hi, b.hi)};
}
inline Columns blamka(Columns a, Columns b) { return {blamka1(a.lo, b.lo), blamka1(a.hi, b.hi)}; }
inline Columns rotr32(Columns v) { return {rotr<32>(v.lo), rotr<32>(v.hi)}; }
inline Columns rotr24(Columns v) { return {rotr<24>(v.lo), rotr<24>(v.hi)}; }
inline Columns rotr16(Columns v) { return {rotr<16>(v.lo), rotr<16>(v.hi)}; }
inline Columns rotr63(Columns v) { return {rotr<63>(v.lo), rotr<63>(v.hi)}; }

// (l[1], h[0]) in every 128-bit lane: vshufpd, an AVX-512F single-cycle in-lane shuffle (the
// byte alignment the AVX2 routine uses here would need AVX-512BW).
inline __m512i alignPair(__m512i l, __m512i h) {
    return _mm512_castpd_si512(
        _mm512_shuffle_pd(_mm512_castsi512_pd(l), _mm512_castsi512_pd(h), 0x55));
}

template <int K>
inline Columns rotateWords(Columns v) {
    static_assert(K >= 1 && K <= 3);
    if constexpr (K == 1)
        return {alignPair(v.lo, v.hi), alignPair(v.hi, v.lo)};
    else if constexpr (K == 2)
        return {v.hi, v.lo};
    else
        return {alignPair(v.hi, v.lo), alignPair(v.lo, v.hi)};
}

inline __m512i* zmm(Block& b) { return reinterpret_cast<__m512i*>(b.v); }
inline const __m512i* zmm(const Block& b) { return reinterpret_cast<const __m512i*>(b.v); }

// 128-bit lanes 0,1 of x then 0,1 of y; and lanes 2,3 of each.
inline __m512i lowHalves(__m512i x, __m512i y) { return _mm512_shuffle_i64x2(x, y, 0x44); }
inline __m512i highHalves(__m512i x, __m512i y) { return _mm512_shuffle_i64x2(x, y, 0xee); }

struct Avx512 {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        // Q takes all sixteen registers it can have: R = prev ^ ref is not kept beside it (that
        // would leave no register free and spill it to the stack) but read again, register by
        // register, for the output, when prev and ref are still in the L1 cache. Register n of
        // `ref` is read before register n of `out` is written, so `out` may be `ref` itself.
        __m512i q[16];
        __m512i* o = zmm(out);
        const __m512i* p = zmm(prev);
        const __m512i* f = zmm(ref);
        for (int n = 0; n < 16; ++n)
            q[n] = _mm512_xor_si512(_mm512_load_si512(p + n), _mm512_load_si512(f + n));

        // Rows i and i+1: registers 2i, 2i+1 and 2i+2, 2i+3.
        for (int i = 0; i < 8; i += 2) {
            __m512i* x = q + 2 * i;
            Rows a{lowHalves(x[0], x[2])}, b{highHalves(x[0], x[2])};
            Rows c{lowHalves(x[1], x[3])}, d{highHalves(x[1], x[3])};
            detail::permute(a, b, c, d);
            x[0] = lowHalves(a.x, b.x), x[2] = highHalves(a.x, b.x);
            x[1] = lowHalves(c.x, d.x), x[3] = highHalves(c.x, d.x);
        }

        // Columns 0..3 (from the even registers), then 4..7 (the odd ones). Column 0 holds word 0,
        // stored first, so that the hook is reached as early in the instruction stream as it can
        // be.
        auto finish = [&](int n) {
            __m512i z = _mm512_xor_si512(
                q[n], _mm512_xor_si512(_mm512_load_si512(p + n), _mm512_load_si512(f + n)));
            if (xorInto) z = _mm512_xor_si512(z, _mm512_load_si512(o + n));
            _mm512_store_si512(o + n, z);
        };
        for (int half = 0; half < 2; ++half) {
            __m512i* y = q + half;
            Columns a{y[0], y[2]}, b{y[4], y[6]}, c{y[8], y[10]}, d{y[12], y[14]};
            detail::permute(a, b, c, d);
            y[0] = a.lo, y[2] = a.hi, y[4] = b.lo, y[6] = b.hi;
            y[8] = c.lo, y[10] = c.hi, y[12] = d.lo, y[14] = d.hi;
            if (half == 0) {
                finish(0);
                firstWordReady(out);
            }
            for (int n = half == 0 ? 2 : 1; n < 16; n += 2) finish(n);
        }
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressAvx512(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Avx512>(out, prev, ref, xorInto);
}
void fillSegmentAvx512(const Segment& segment) noexcept { detail::fillSegment<Avx512>(segment); }

}  // namespace stamp::argon2
