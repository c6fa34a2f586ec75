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

inline V operator^(V a, V b) { return {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)}; }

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
    // alignr(h, l, 8) is (l[1], h[0]) in each lane.
    if constexpr (K == 1) return {_mm256_alignr_epi8(v.hi, v.lo, 8), _mm256_alignr_epi8(v.lo, v.hi, 8)};
    if constexpr (K == 2) return {v.hi, v.lo};
    if constexpr (K == 3) return {_mm256_alignr_epi8(v.lo, v.hi, 8), _mm256_alignr_epi8(v.hi, v.lo, 8)};
}

inline __m256i* ymm(Block& b) { return reinterpret_cast<__m256i*>(b.v); }
inline const __m256i* ymm(const Block& b) { return reinterpret_cast<const __m256i*>(b.v); }

// The 16-byte register n of rows `a` and `b`, one per lane, and back.
inline __m256i gather(const std::uint64_t* a, const std::uint64_t* b, int n) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 2 * n),
                               reinterpret_cast<const __m128i*>(a + 2 * n));
}
inline void scatter(std::uint64_t* a, std::uint64_t* b, int n, __m256i x) {
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(b + 2 * n), reinterpret_cast<__m128i*>(a + 2 * n), x);
}

struct Avx2 {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept;
};

template <class Hook>
void Avx2::compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                    Hook&& firstWordReady) noexcept {
    Block r;  // R = prev ^ ref, with the old contents folded in when xoring into them
    __m256i* o = ymm(out);
    __m256i* rr = ymm(r);
    const __m256i* p = ymm(prev);
    const __m256i* f = ymm(ref);

    for (int n = 0; n < 32; ++n) {
        const __m256i x = _mm256_xor_si256(_mm256_load_si256(p + n), _mm256_load_si256(f + n));
        _mm256_store_si256(rr + n, xorInto ? _mm256_xor_si256(x, _mm256_load_si256(o + n)) : x);
        _mm256_store_si256(o + n, x);
    }

    // Rows, two at a time: the 16-byte registers n of rows 2i and 2i+1 share one register.
    for (int i = 0; i < 8; i += 2) {
        std::uint64_t* a = out.v + 16 * i;
        std::uint64_t* b = a + 16;
        V va{gather(a, b, 0), gather(a, b, 1)}, vb{gather(a, b, 2), gather(a, b, 3)};
        V vc{gather(a, b, 4), gather(a, b, 5)}, vd{gather(a, b, 6), gather(a, b, 7)};
        detail::permute(va, vb, vc, vd);
        scatter(a, b, 0, va.lo), scatter(a, b, 1, va.hi), scatter(a, b, 2, vb.lo), scatter(a, b, 3, vb.hi);
        scatter(a, b, 4, vc.lo), scatter(a, b, 5, vc.hi), scatter(a, b, 6, vd.lo), scatter(a, b, 7, vd.hi);
    }

    // Columns, two at a time: 32-byte register k of a row holds its 16-byte registers 2k and
    // 2k+1, i.e. columns 2k and 2k+1 side by side, so plain loads line them up.
    for (int k = 0; k < 4; ++k) {
        V va{o[k], o[4 + k]}, vb{o[8 + k], o[12 + k]}, vc{o[16 + k], o[20 + k]}, vd{o[24 + k], o[28 + k]};
        detail::permute(va, vb, vc, vd);
        const __m256i y[8] = {va.lo, va.hi, vb.lo, vb.hi, vc.lo, vc.hi, vd.lo, vd.hi};
        for (int i = 0; i < 8; ++i)
            _mm256_store_si256(o + 4 * i + k, _mm256_xor_si256(y[i], _mm256_load_si256(rr + 4 * i + k)));
        if (k == 0) firstWordReady(out);
    }
}

void compressAvx2(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    Avx2::compress(out, prev, ref, xorInto, detail::NoHook{});
}

void fillSegmentAvx2(const Segment& s) noexcept { detail::fillSegment<Avx2>(s); }

}  // namespace

const Kernel kAvx2Kernel{Isa::avx2, "avx2", compressAvx2, fillSegmentAvx2};

}  // namespace stamp::argon2
