// Compression G with AVX2: four 64-bit words per register, a row of the block in four registers.
#include <immintrin.h>

#include "argon2/fill.h"
#include "argon2/round_simd.h"

namespace stamp::argon2 {
namespace {

struct V {
    __m256i x;
};

inline V operator^(V a, V b) { return {_mm256_xor_si256(a.x, b.x)}; }

inline V blamka(V a, V b) {
    const __m256i m = _mm256_mul_epu32(a.x, b.x);
    return {_mm256_add_epi64(_mm256_add_epi64(a.x, b.x), _mm256_add_epi64(m, m))};
}

inline V rotr32(V v) { return {_mm256_shuffle_epi32(v.x, _MM_SHUFFLE(2, 3, 0, 1))}; }
inline V rotr24(V v) {
    const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,  //
                                       3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return {_mm256_shuffle_epi8(v.x, m)};
}
inline V rotr16(V v) {
    const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,  //
                                       2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return {_mm256_shuffle_epi8(v.x, m)};
}
inline V rotr63(V v) { return {_mm256_xor_si256(_mm256_srli_epi64(v.x, 63), _mm256_add_epi64(v.x, v.x))}; }

template <int K>
inline V rotateWords(V v) {
    if constexpr (K == 1) return {_mm256_permute4x64_epi64(v.x, _MM_SHUFFLE(0, 3, 2, 1))};
    if constexpr (K == 2) return {_mm256_permute4x64_epi64(v.x, _MM_SHUFFLE(1, 0, 3, 2))};
    if constexpr (K == 3) return {_mm256_permute4x64_epi64(v.x, _MM_SHUFFLE(2, 1, 0, 3))};
}

inline __m256i* ymm(Block& b) { return reinterpret_cast<__m256i*>(b.v); }
inline const __m256i* ymm(const Block& b) { return reinterpret_cast<const __m256i*>(b.v); }
inline __m256i lo(__m256i a, __m256i b) { return _mm256_permute2x128_si256(a, b, 0x20); }
inline __m256i hi(__m256i a, __m256i b) { return _mm256_permute2x128_si256(a, b, 0x31); }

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

    // Rows: row i is registers 4i .. 4i+3, exactly a, b, c, d.
    for (int i = 0; i < 32; i += 4) {
        V a{_mm256_xor_si256(_mm256_load_si256(p + i + 0), _mm256_load_si256(f + i + 0))};
        V b{_mm256_xor_si256(_mm256_load_si256(p + i + 1), _mm256_load_si256(f + i + 1))};
        V c{_mm256_xor_si256(_mm256_load_si256(p + i + 2), _mm256_load_si256(f + i + 2))};
        V d{_mm256_xor_si256(_mm256_load_si256(p + i + 3), _mm256_load_si256(f + i + 3))};
        if (xorInto) {
            _mm256_store_si256(rr + i + 0, _mm256_xor_si256(a.x, _mm256_load_si256(o + i + 0)));
            _mm256_store_si256(rr + i + 1, _mm256_xor_si256(b.x, _mm256_load_si256(o + i + 1)));
            _mm256_store_si256(rr + i + 2, _mm256_xor_si256(c.x, _mm256_load_si256(o + i + 2)));
            _mm256_store_si256(rr + i + 3, _mm256_xor_si256(d.x, _mm256_load_si256(o + i + 3)));
        } else {
            _mm256_store_si256(rr + i + 0, a.x);
            _mm256_store_si256(rr + i + 1, b.x);
            _mm256_store_si256(rr + i + 2, c.x);
            _mm256_store_si256(rr + i + 3, d.x);
        }
        detail::permute(a, b, c, d);
        _mm256_store_si256(o + i + 0, a.x);
        _mm256_store_si256(o + i + 1, b.x);
        _mm256_store_si256(o + i + 2, c.x);
        _mm256_store_si256(o + i + 3, d.x);
    }

    // Columns, two at a time: register k of every row holds words 4k .. 4k+3, i.e. columns 2k
    // and 2k+1. Column 2k takes the low halves of rows (0,1), (2,3), (4,5), (6,7); 2k+1 the high.
    for (int k = 0; k < 4; ++k) {
        __m256i y[8];
        for (int i = 0; i < 8; ++i) y[i] = _mm256_load_si256(o + 4 * i + k);
        V a0{lo(y[0], y[1])}, b0{lo(y[2], y[3])}, c0{lo(y[4], y[5])}, d0{lo(y[6], y[7])};
        V a1{hi(y[0], y[1])}, b1{hi(y[2], y[3])}, c1{hi(y[4], y[5])}, d1{hi(y[6], y[7])};
        detail::permute(a0, b0, c0, d0);
        detail::permute(a1, b1, c1, d1);
        y[0] = lo(a0.x, a1.x);
        y[1] = hi(a0.x, a1.x);
        y[2] = lo(b0.x, b1.x);
        y[3] = hi(b0.x, b1.x);
        y[4] = lo(c0.x, c1.x);
        y[5] = hi(c0.x, c1.x);
        y[6] = lo(d0.x, d1.x);
        y[7] = hi(d0.x, d1.x);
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
