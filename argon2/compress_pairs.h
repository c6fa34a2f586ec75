// The compression G shared by the kernels that hold four words in a pair of 128-bit registers
// (SSSE3, NEON, SIMD128): the block as 64 registers of two words, P on eight of them at a time.
//
// A kernel supplies a struct of static members:
//   Reg                    its 128-bit register type
//   V                      {Reg lo, hi}, four words, with the operations round_simd.h needs
//   load(block, n)         register n of a block (words 2n and 2n+1)
//   store(block, n, x)     the same, written
//   bitXor(x, y)           x ^ y
// As with round_simd.h, each kernel defines these in an anonymous namespace of its own source, so
// every instantiation here has internal linkage and is compiled with that source's target options.
#ifndef STAMP_ARGON2_COMPRESS_PAIRS_H
#define STAMP_ARGON2_COMPRESS_PAIRS_H

#include "argon2/block.h"
#include "argon2/round_simd.h"

namespace stamp::argon2::detail {

// The sixteen words of one application of P are eight registers; `at` gives register n's index.
template <class Ops, class At>
[[gnu::always_inline]] inline void permuteAt(typename Ops::Reg* q, At at) {
    using V = typename Ops::V;
    V a{q[at(0)], q[at(1)]}, b{q[at(2)], q[at(3)]}, c{q[at(4)], q[at(5)]}, d{q[at(6)], q[at(7)]};
    permute(a, b, c, d);
    q[at(0)] = a.lo, q[at(1)] = a.hi, q[at(2)] = b.lo, q[at(3)] = b.hi;
    q[at(4)] = c.lo, q[at(5)] = c.hi, q[at(6)] = d.lo, q[at(7)] = d.hi;
}

// out = G(prev, ref) (or out ^= it), calling firstWordReady(out) as soon as out.v[0] is final:
// right after column 0, before the other seven columns (see fill.h).
template <class Ops, class Hook>
[[gnu::always_inline]] inline void compressPairs(Block& out, const Block& prev, const Block& ref,
                                                 bool xorInto, Hook&& firstWordReady) noexcept {
    using Reg = typename Ops::Reg;
    // R = prev ^ ref, with the old output folded in when xoring into it; Q becomes P's output.
    alignas(64) Reg r[64], q[64];
    for (int n = 0; n < 64; ++n) {
        q[n] = Ops::bitXor(Ops::load(prev, n), Ops::load(ref, n));
        r[n] = xorInto ? Ops::bitXor(q[n], Ops::load(out, n)) : q[n];
    }
    // Row i is registers 8i .. 8i+7; column j is register j of every row.
    for (int i = 0; i < 8; ++i) permuteAt<Ops>(q, [i](int n) { return 8 * i + n; });
    permuteAt<Ops>(q, [](int n) { return 8 * n; });
    Ops::store(out, 0, Ops::bitXor(q[0], r[0]));
    firstWordReady(out);
    for (int j = 1; j < 8; ++j) permuteAt<Ops>(q, [j](int n) { return 8 * n + j; });
    for (int n = 1; n < 64; ++n) Ops::store(out, n, Ops::bitXor(q[n], r[n]));
}

}  // namespace stamp::argon2::detail

#endif
