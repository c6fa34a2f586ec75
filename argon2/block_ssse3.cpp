// Compression G with SSSE3: two 64-bit words per register, four words in a pair of registers.
#include <immintrin.h>

#include "argon2/compress_pairs.h"
#include "argon2/fill.h"

namespace stamp::argon2 {
namespace {

// Supplies the SSSE3 operations from which compressPairs builds G. Ssse3 gives it loads, stores
// and xor, while V carries four words through the multiply-add and rotations of each round.
// compressSsse3 computes one block; fillSegmentSsse3 runs the segment loop over the same
// compression.
struct V {
    __m128i lo, hi;  // words 0,1 and 2,3
};

inline V operator^(V a, V b) { return {_mm_xor_si128(a.lo, b.lo), _mm_xor_si128(a.hi, b.hi)}; }

// _mm_mul_epu32 reads just the low 32 bits of each word, so no masking is needed; sums wrap modulo
// 2^64.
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
// Result byte i of a word is its byte (i + 3) mod 8, 24 bits being three bytes.
inline V rotr24(V v) {
    const __m128i m = _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return {shuffleBytes(v.lo, m), shuffleBytes(v.hi, m)};
}
inline V rotr16(V v) {
    const __m128i m = _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return {shuffleBytes(v.lo, m), shuffleBytes(v.hi, m)};
}
// x + x shifts left by one and leaves bit 0 clear for the old top bit.
inline __m128i rotr63x(__m128i x) {
    return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x));
}
inline V rotr63(V v) { return {rotr63x(v.lo), rotr63x(v.hi)}; }

// Words (0,1,2,3) become (1,2,3,0) for K = 1 and (3,0,1,2) for K = 3.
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

struct Ssse3 {
    using Reg = __m128i;
    using V = argon2::V;
    // Needs b.v on a 16-byte boundary; n = 3 reads words 6 and 7.
    static Reg load(const Block& b, int n) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(b.v) + n);
    }
    static void store(Block& b, int n, Reg x) {
        _mm_store_si128(reinterpret_cast<__m128i*>(b.v) + n, x);
    }
    static Reg bitXor(Reg x, Reg y) { return _mm_xor_si128(x, y); }

    // out may also be ref, as in nextAddresses: compressPairs loads every input before its first
    // store.
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        detail::compressPairs<Ssse3>(out, prev, ref, xorInto, firstWordReady);
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressSsse3(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Ssse3>(out, prev, ref, xorInto);
}
void fillSegmentSsse3(const Segment& segment) noexcept { detail::fillSegment<Ssse3>(segment); }

}  // namespace stamp::argon2
