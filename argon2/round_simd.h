// The BlaMka round shared by the vector kernels.
//
// A kernel supplies a type V holding four 64-bit words and, found by argument-dependent lookup,
// `blamka(a, b)`, `rotr32/24/16/63(x)`, `operator^` and `rotateWords<k>(x)` (lane i takes word
// (i + k) mod 4). Sixteen words v0..v15 of one application of P sit in four such values:
// a = v0..v3, b = v4..v7, c = v8..v11, d = v12..v15. Each kernel defines V and its operations in an
// anonymous namespace of its own source file, so V has internal linkage and so does every
// instantiation of these templates on it: each source gets its own copy, compiled with that
// source's target options, and the linker can never pick one routine's copy for another.
#ifndef STAMP_ARGON2_ROUND_SIMD_H
#define STAMP_ARGON2_ROUND_SIMD_H

namespace stamp::argon2::detail {

// Both always inlined: the round is only fast with its sixteen words in registers, and with more
// than one fill loop in a kernel's file GCC otherwise turns P into a call on values in memory.
template <class V>
[[gnu::always_inline]] inline void mixColumns(V& a, V& b, V& c, V& d) {
    a = blamka(a, b);
    d = rotr32(d ^ a);
    c = blamka(c, d);
    b = rotr24(b ^ c);
    a = blamka(a, b);
    d = rotr16(d ^ a);
    c = blamka(c, d);
    b = rotr63(b ^ c);
}

// P: the four column mixes, then the four diagonal ones, by rotating b, c and d so the diagonals
// line up as columns and back again.
template <class V>
[[gnu::always_inline]] inline void permute(V& a, V& b, V& c, V& d) {
    mixColumns(a, b, c, d);
    b = rotateWords<1>(b);
    c = rotateWords<2>(c);
    d = rotateWords<3>(d);
    mixColumns(a, b, c, d);
    b = rotateWords<3>(b);
    c = rotateWords<2>(c);
    d = rotateWords<1>(d);
}

}  // namespace stamp::argon2::detail

#endif
