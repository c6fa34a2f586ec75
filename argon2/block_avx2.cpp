// Compression G with AVX2: four 64-bit words per register, a row of the block in four registers.
#include <immintrin.h>

#include "argon2/fill.h"
#include "argon2/round_simd.h"

namespace stamp::argon2 {
namespace {

// Four words of two independent applications of P at once: the low 128-bit lane of `lo` and
// `hi` belongs to one, the high lane to the other. Every step stays within its lane, so lining
// the diagonals up takes single-cycle byte alignments rather than cross-lane permutes.
struct V {
    __m256i lo, hi;  // words 0,1 and 2,3 of each lane's four
};

inline V operator^(V a, V b) {
    return {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)};
}

inline __m256i blamka1(__m256i a, __m256i b) {
    const __m256i m = _mm256_mul_epu32(a, b);
    return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(m, m));
}
inline V blamka(V a, V b) { return {blamka1(a.lo, b.lo), blamka1(a.hi, b.hi)}; }

inline V rotr32(V v) {
    return {_mm256_shuffle_epi32(v.lo, _MM_SHUFFLE(2, 3, 0, 1)),
            _mm256_shuffle_epi32(v.hi, _MM_SHUFFLE(2, 3, 0, 1))};
}
inline V rotr24(V v) {
    const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,  //
                                       3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return {_mm256_shuffle_epi8(v.lo, m), _mm256_shuffle_epi8(v.hi, m)};
}
inline V rotr16(V v) {
    const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,  //
                                       2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return {_mm256_shuffle_epi8(v.lo, m), _mm256_shuffle_epi8(v.hi, m)};
}
inline __m256i rotr63x(__m256i x) {
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}
inline V rotr63(V v) { return {rotr63x(v.lo), rotr63x(v.hi)}; }

template <int K>
inline V rotateWords(V v) {
    static_assert(K >= 1 && K <= 3);
    // alignr(h, l, 8) is (l[1], h[0]) in each lane.
    if constexpr (K == 1)
        return {_mm256_alignr_epi8(v.hi, v.lo, 8), _mm256_alignr_epi8(v.lo, v.hi, 8)};
    else if constexpr (K == 2)
        return {v.hi, v.lo};
    else
        return {_mm256_alignr_epi8(v.lo, v.hi, 8), _mm256_alignr_epi8(v.hi, v.lo, 8)};
}

inline __m256i* ymm(Block& b) { return reinterpret_cast<__m256i*>(b.v); }
inline const __m256i* ymm(const Block& b) { return reinterpret_cast<const __m256i*>(b.v); }

inline __m256i lo(__m256i a, __m256i b) { return _mm256_permute2x128_si256(a, b, 0x20); }
inline __m256i hi(__m256i a, __m256i b) { return _mm256_permute2x128_si256(a, b, 0x31); }

struct Avx2 {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        Block r, q;  // R = prev ^ ref, and Q, R after the row permutations
        __m256i* o = ymm(out);
        __m256i* rr = ymm(r);
        __m256i* qq = ymm(q);
        const __m256i* p = ymm(prev);
        const __m256i* f = ymm(ref);
        for (int n = 0; n < 32; ++n)
            rr[n] = _mm256_xor_si256(_mm256_load_si256(p + n), _mm256_load_si256(f + n));

        // Rows, two at a time. Row i is 32-byte registers 4i .. 4i+3; register k holds its 16-byte
        // registers 2k and 2k+1. Swapping halves between rows A and B puts their 16-byte registers
        // n side by side, one row per lane.
        for (int i = 0; i < 32; i += 8) {
            const __m256i* a = rr + i;
            const __m256i* b = rr + i + 4;
            V va{lo(a[0], b[0]), hi(a[0], b[0])}, vb{lo(a[1], b[1]), hi(a[1], b[1])};
            V vc{lo(a[2], b[2]), hi(a[2], b[2])}, vd{lo(a[3], b[3]), hi(a[3], b[3])};
            detail::permute(va, vb, vc, vd);
            qq[i + 0] = lo(va.lo, va.hi), qq[i + 4] = hi(va.lo, va.hi);
            qq[i + 1] = lo(vb.lo, vb.hi), qq[i + 5] = hi(vb.lo, vb.hi);
            qq[i + 2] = lo(vc.lo, vc.hi), qq[i + 6] = hi(vc.lo, vc.hi);
            qq[i + 3] = lo(vd.lo, vd.hi), qq[i + 7] = hi(vd.lo, vd.hi);
        }

        // Columns, two at a time: 32-byte register k of every row holds columns 2k and 2k+1 side by
        // side, one per lane, so plain loads line them up. Column 0 goes first: it finishes word 0.
        for (int k = 0; k < 4; ++k) {
            V va{qq[k], qq[4 + k]}, vb{qq[8 + k], qq[12 + k]}, vc{qq[16 + k], qq[20 + k]},
                vd{qq[24 + k], qq[28 + k]};
            detail::permute(va, vb, vc, vd);
            const __m256i y[8] = {va.lo, va.hi, vb.lo, vb.hi, vc.lo, vc.hi, vd.lo, vd.hi};
            auto finish = [&](int i) {
                __m256i z = _mm256_xor_si256(y[i], rr[4 * i + k]);
                if (xorInto) z = _mm256_xor_si256(z, _mm256_load_si256(o + 4 * i + k));
                _mm256_store_si256(o + 4 * i + k, z);
            };
            // Word 0 first, so that the hook comes as early in the instruction stream as it can.
            finish(0);
            if (k == 0) firstWordReady(out);
            for (int i = 1; i < 8; ++i) finish(i);
        }
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressAvx2(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Avx2>(out, prev, ref, xorInto);
}
void fillSegmentAvx2(const Segment& segment) noexcept { detail::fillSegment<Avx2>(segment); }

}  // namespace stamp::argon2
