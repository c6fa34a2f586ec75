// Compression G with SSSE3: two 64-bit words per register, four words in a pair of registers.
#include <immintrin.h>

#include "argon2/fill.h"
#include "argon2/round_simd.h"

namespace stamp::argon2 {
namespace {

struct V {
    __m128i lo, hi;  // words 0,1 and 2,3
};

inline V operator^(V a, V b) { return {_mm_xor_si128(a.lo, b.lo), _mm_xor_si128(a.hi, b.hi)}; }

inline __m128i blamka1(__m128i a, __m128i b) {
    const __m128i m = _mm_mul_epu32(a, b);
    return _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(m, m));
}
inline V blamka(V a, V b) { return {blamka1(a.lo, b.lo), blamka1(a.hi, b.hi)}; }

inline __m128i shuffleBytes(__m128i x, __m128i m) { return _mm_shuffle_epi8(x, m); }
inline V rotr32(V v) {
    return {_mm_shuffle_epi32(v.lo, _MM_SHUFFLE(2, 3, 0, 1)),
            _mm_shuffle_epi32(v.hi, _MM_SHUFFLE(2, 3, 0, 1))};
}
inline V rotr24(V v) {
    const __m128i m = _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return {shuffleBytes(v.lo, m), shuffleBytes(v.hi, m)};
}
inline V rotr16(V v) {
    const __m128i m = _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return {shuffleBytes(v.lo, m), shuffleBytes(v.hi, m)};
}
inline __m128i rotr63x(__m128i x) {
    return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x));
}
inline V rotr63(V v) { return {rotr63x(v.lo), rotr63x(v.hi)}; }

template <int K>
inline V rotateWords(V v) {
    static_assert(K >= 1 && K <= 3);
    // alignr(h, l, 8) is (l[1], h[0]).
    if constexpr (K == 1)
        return {_mm_alignr_epi8(v.hi, v.lo, 8), _mm_alignr_epi8(v.lo, v.hi, 8)};
    else if constexpr (K == 2)
        return {v.hi, v.lo};
    else
        return {_mm_alignr_epi8(v.lo, v.hi, 8), _mm_alignr_epi8(v.hi, v.lo, 8)};
}

inline __m128i* xmm(Block& b) { return reinterpret_cast<__m128i*>(b.v); }
inline const __m128i* xmm(const Block& b) { return reinterpret_cast<const __m128i*>(b.v); }

// The sixteen words of one application of P are eight registers; `at` gives register n's index.
template <class At>
inline void permuteAt(__m128i* q, At at) {
    V a{q[at(0)], q[at(1)]}, b{q[at(2)], q[at(3)]}, c{q[at(4)], q[at(5)]}, d{q[at(6)], q[at(7)]};
    detail::permute(a, b, c, d);
    q[at(0)] = a.lo, q[at(1)] = a.hi, q[at(2)] = b.lo, q[at(3)] = b.hi;
    q[at(4)] = c.lo, q[at(5)] = c.hi, q[at(6)] = d.lo, q[at(7)] = d.hi;
}

struct Ssse3 {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        Block r, q;
        __m128i* rr = xmm(r);
        __m128i* qq = xmm(q);
        __m128i* o = xmm(out);
        const __m128i* p = xmm(prev);
        const __m128i* f = xmm(ref);
        for (int n = 0; n < 64; ++n) {
            qq[n] = _mm_xor_si128(_mm_load_si128(p + n), _mm_load_si128(f + n));
            rr[n] = xorInto ? _mm_xor_si128(qq[n], _mm_load_si128(o + n)) : qq[n];
        }
        // Row i is registers 8i .. 8i+7; column j is register j of every row.
        for (int i = 0; i < 8; ++i) permuteAt(qq, [i](int n) { return 8 * i + n; });
        permuteAt(qq, [](int n) { return 8 * n; });
        o[0] = _mm_xor_si128(qq[0], rr[0]);
        firstWordReady(out);
        for (int j = 1; j < 8; ++j) permuteAt(qq, [j](int n) { return 8 * n + j; });
        for (int n = 1; n < 64; ++n) _mm_store_si128(o + n, _mm_xor_si128(qq[n], rr[n]));
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressSsse3(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Ssse3>(out, prev, ref, xorInto);
}
void fillSegmentSsse3(const Segment& segment) noexcept { detail::fillSegment<Ssse3>(segment); }

}  // namespace stamp::argon2
