// The reference compression G of RFC 9106, written plainly on 64-bit words.
#include <bit>
#include <cstring>

#include "argon2/fill.h"

namespace stamp::argon2 {
namespace {

// BlaMka: a + b + 2 * lo32(a) * lo32(b).
constexpr std::uint64_t blamka(std::uint64_t a, std::uint64_t b) {
    return a + b + 2 * (a & 0xffffffffULL) * (b & 0xffffffffULL);
}

inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
    a = blamka(a, b);
    d = std::rotr(d ^ a, 32);
    c = blamka(c, d);
    b = std::rotr(b ^ c, 24);
    a = blamka(a, b);
    d = std::rotr(d ^ a, 16);
    c = blamka(c, d);
    b = std::rotr(b ^ c, 63);
}

// The permutation P on sixteen words, given by their positions in the block.
inline void permute(std::uint64_t* q, const int (&i)[16]) {
    mix(q[i[0]], q[i[4]], q[i[8]], q[i[12]]);
    mix(q[i[1]], q[i[5]], q[i[9]], q[i[13]]);
    mix(q[i[2]], q[i[6]], q[i[10]], q[i[14]]);
    mix(q[i[3]], q[i[7]], q[i[11]], q[i[15]]);
    mix(q[i[0]], q[i[5]], q[i[10]], q[i[15]]);
    mix(q[i[1]], q[i[6]], q[i[11]], q[i[12]]);
    mix(q[i[2]], q[i[7]], q[i[8]], q[i[13]]);
    mix(q[i[3]], q[i[4]], q[i[9]], q[i[14]]);
}

struct Portable {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        Block r, q;
        for (std::size_t k = 0; k < kBlockWords; ++k) r.v[k] = prev.v[k] ^ ref.v[k];
        q = r;
        // Rows: eight runs of sixteen consecutive words (eight 16-byte registers each).
        for (int row = 0; row < 8; ++row) {
            int idx[16];
            for (int k = 0; k < 16; ++k) idx[k] = 16 * row + k;
            permute(q.v, idx);
        }
        // Columns: register j of every row, i.e. words 2j and 2j+1 of rows 0 to 7.
        for (int col = 0; col < 8; ++col) {
            int idx[16];
            for (int row = 0; row < 8; ++row) {
                idx[2 * row] = 16 * row + 2 * col;
                idx[2 * row + 1] = 16 * row + 2 * col + 1;
            }
            permute(q.v, idx);
        }
        for (std::size_t k = 0; k < kBlockWords; ++k) {
            const std::uint64_t z = q.v[k] ^ r.v[k];
            out.v[k] = xorInto ? out.v[k] ^ z : z;
        }
        firstWordReady(out);
    }
};

}  // namespace

// This routine's entry points in the registry (argon2/kernels.cpp).
void compressPortable(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    detail::compressAlone<Portable>(out, prev, ref, xorInto);
}
void fillSegmentPortable(const Segment& segment) noexcept {
    detail::fillSegment<Portable>(segment);
}

}  // namespace stamp::argon2
