/*
 * Hashes input of any length by buffering it into 128-byte blocks and folding each one into eight
 * 64-bit chaining words. The constructor seeds that state, `update` absorbs input in pieces of any
 * size, and `final` pads, compresses the held-back block and writes the digest, so it must come
 * last and once. `counter_` has to cover a block's bytes before `compress` mixes them in. The long
 * hash chains such digests when more than 64 bytes are wanted.
 */
#include "argon2/blake2b.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "argon2/bytes.h"

namespace stamp::argon2 {
namespace {

constexpr std::uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Row r gives the order in which round r takes the message words. The last two rows repeat the
// first two, so the twelve rounds index the table directly.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b::Blake2b(std::size_t digestBytes, Bytes key) noexcept : digestBytes_(digestBytes) {
    std::copy(std::begin(kIv), std::end(kIv), h_);
    // Parameter block: digest length, key length, fanout 1, depth 1; everything else zero.
    h_[0] ^= 0x01010000ULL ^ (static_cast<std::uint64_t>(key.size()) << 8) ^ digestBytes;
    // The zero-padded key counts as a full 128-byte message block. `update` leaves it buffered, so
    // with no further input `final` still compresses it as the last block.
    if (!key.empty()) {
        std::uint8_t block[kBlockBytes] = {};
        std::memcpy(block, key.data(), key.size());
        update({block, kBlockBytes});
        wipe(block, sizeof block);
    }
}

Blake2b::~Blake2b() {
    wipe(h_, sizeof h_);
    wipe(buffer_, sizeof buffer_);
}

void Blake2b::compress(const std::uint8_t* block, bool last) noexcept {
    std::uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load64le(block + 8 * i);
    std::uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[i];
        v[i + 8] = kIv[i];
    }
    v[12] ^= counter_[0];
    v[13] ^= counter_[1];
    if (last) v[14] = ~v[14];
    // Each round mixes the four columns of the 4x4 state, then its four diagonals, so every word
    // is touched twice.
    for (const auto& s : kSigma) {
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::update(Bytes in) noexcept {
    // The last block must be compressed with the final flag, so a full buffer is only compressed
    // once more input proves it is not the last.
    while (!in.empty()) {
        // Exactly 128 bytes of input stay buffered here; a 129th triggers the compression.
        if (buffered_ == kBlockBytes) {
            counter_[0] += kBlockBytes;
            // Unsigned addition wraps, so a sum below the amount just added means a carry into the
            // high word.
            if (counter_[0] < kBlockBytes) ++counter_[1];
            compress(buffer_, false);
            buffered_ = 0;
        }
        std::size_t take = std::min(kBlockBytes - buffered_, in.size());
        std::memcpy(buffer_ + buffered_, in.data(), take);
        buffered_ += take;
        in = in.subspan(take);
    }
}

void Blake2b::final(MutableBytes out) noexcept {
    // Counts only the real bytes, before the zero padding: a 3-byte message gives 3, an empty one
    // 0.
    counter_[0] += buffered_;
    if (counter_[0] < buffered_) ++counter_[1];
    std::memset(buffer_ + buffered_, 0, kBlockBytes - buffered_);
    compress(buffer_, true);
    std::uint8_t digest[kMaxDigestBytes];
    for (int i = 0; i < 8; ++i) store64le(digest + 8 * i, h_[i]);
    std::memcpy(out.data(), digest, std::min(out.size(), digestBytes_));
    wipe(digest, sizeof digest);
}

void blake2b(MutableBytes out, Bytes in, Bytes key) noexcept {
    Blake2b h(out.size(), key);
    h.update(in);
    h.final(out);
}

void blake2bLong(MutableBytes out, std::initializer_list<Bytes> parts) noexcept {
    std::uint8_t length[4];
    store32le(length, static_cast<std::uint32_t>(out.size()));
    const std::size_t first = std::min(out.size(), Blake2b::kMaxDigestBytes);
    Blake2b h(first);
    h.update(length);
    for (Bytes part : parts) h.update(part);
    if (out.size() <= Blake2b::kMaxDigestBytes) {
        h.final(out);
        return;
    }
    // Longer digests chain 64-byte hashes and keep the first half of each; the last link is as
    // long as what remains.
    std::uint8_t v[Blake2b::kMaxDigestBytes];
    h.final(v);
    std::size_t done = 0;
    // For 1024 bytes, 30 rounds write 32 bytes each and the last 64 follow the loop. For 100 bytes
    // it is 32 + 32 + 36.
    while (out.size() - done > Blake2b::kMaxDigestBytes) {
        std::memcpy(out.data() + done, v, 32);
        done += 32;
        std::uint8_t next[Blake2b::kMaxDigestBytes];
        // Taken after `done` advances, so the last link is hashed at its exact length. Cutting a
        // 64-byte digest would give other bytes, since the length enters the initial state.
        // Whenever the loop runs again, `len` was 64, so `v` is completely refreshed.
        std::size_t len = std::min(out.size() - done, Blake2b::kMaxDigestBytes);
        blake2b({next, len}, {v, sizeof v});
        std::memcpy(v, next, len);
        wipe(next, sizeof next);
    }
    std::memcpy(out.data() + done, v, out.size() - done);
    wipe(v, sizeof v);
}

}  // namespace stamp::argon2
