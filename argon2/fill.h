// The Argon2id segment fill (RFC 9106, version 0x13), written once for every kernel.
//
// Included only by the per-instruction-set sources, each compiled with its own target flags.
// Everything here sits in an anonymous namespace, so each source gets copies of its own, and the
// linker can never pick one compiled for one instruction set to serve another.
#ifndef STAMP_ARGON2_FILL_H
#define STAMP_ARGON2_FILL_H

#include <cstdint>

#include "argon2/block.h"

namespace stamp::argon2::detail {
namespace {

inline constexpr std::uint32_t kAddressesPerBlock = kBlockWords;
inline constexpr std::uint64_t kTypeArgon2id = 2;

// Column of the reference block within its lane, from the 32-bit value J1 (RFC 9106, 3.4.1.2).
inline std::uint32_t referenceColumn(const Segment& s, std::uint32_t index, bool sameLane,
                                     std::uint32_t j1) noexcept {
    std::uint32_t area;
    if (s.pass == 0) {
        // Only blocks of this pass exist yet: earlier slices of every lane, and this segment's
        // blocks so far in our own lane. The block just before the current one is excluded
        // (it is the "previous" input already).
        area = sameLane ? s.slice * s.segmentLength + index - 1
                        : s.slice * s.segmentLength - (index == 0 ? 1 : 0);
    } else {
        area = sameLane ? s.laneLength - s.segmentLength + index - 1
                        : s.laneLength - s.segmentLength - (index == 0 ? 1 : 0);
    }
    const std::uint64_t x = (static_cast<std::uint64_t>(j1) * j1) >> 32;
    const std::uint64_t y = (static_cast<std::uint64_t>(area) * x) >> 32;
    const std::uint32_t relative = area - 1 - static_cast<std::uint32_t>(y);
    const std::uint32_t start = (s.pass != 0 && s.slice != 3) ? (s.slice + 1) * s.segmentLength : 0;
    return (start + relative) % s.laneLength;
}

// Hints the processor to start loading a block that will be read soon.
inline void prefetchBlock(const Block* b) noexcept {
    const char* p = reinterpret_cast<const char*>(b);
    for (std::size_t line = 0; line < kBlockBytes; line += 64) __builtin_prefetch(p + line, 0, 3);
}

// Hints the processor to fetch, for writing, a block that will be written soon. The output block
// is the one stream every compression writes; fetched ahead like this, its stores do not wait
// for the lines to arrive.
inline void prefetchForWriting(const Block* b) noexcept {
    const char* p = reinterpret_cast<const char*>(b);
    for (std::size_t line = 0; line < kBlockBytes; line += 64) __builtin_prefetch(p + line, 1, 3);
}

// A kernel without a use for the moment its first output word is final.
struct NoHook {
    void operator()(const Block&) const noexcept {}
};

// `K::compress(out, prev, ref, xorInto, hook)` computes the block and calls hook(out) as soon as
// out.v[0] holds its final value, before the rest of the block is done. That word picks the
// reference block of the next step, so the hook can start fetching it from memory while the
// compression finishes: in a 64 MiB array that reference is almost always a cache miss.
template <class K>
void fillSegment(const Segment& s) noexcept {
    // Argon2id: the first half of the first pass picks references independently of the data,
    // from address blocks; everything after that from the previous block's first word.
    const bool independent = s.pass == 0 && s.slice < 2;
    const bool xorInto = s.pass != 0;
    Block zero{}, input{}, addresses{};
    auto nextAddresses = [&] {
        ++input.v[6];
        K::compress(addresses, zero, input, false, NoHook{});
        K::compress(addresses, zero, addresses, false, NoHook{});
    };
    if (independent) {
        input.v[0] = s.pass;
        input.v[1] = s.lane;
        input.v[2] = s.slice;
        input.v[3] = static_cast<std::uint64_t>(s.laneLength) * s.lanes;
        input.v[4] = s.passes;
        input.v[5] = kTypeArgon2id;
    }
    auto locate = [&s](std::uint64_t pseudoRandom, std::uint32_t index) -> const Block* {
        const std::uint32_t refLane =
            (s.pass == 0 && s.slice == 0)
                ? s.lane
                : static_cast<std::uint32_t>((pseudoRandom >> 32) % s.lanes);
        const std::uint32_t refColumn =
            referenceColumn(s, index, refLane == s.lane, static_cast<std::uint32_t>(pseudoRandom));
        return s.memory + static_cast<std::size_t>(refLane) * s.laneLength + refColumn;
    };
    auto pseudoRandomAt = [&](std::uint32_t index, const Block& previousBlock) {
        if (!independent) return previousBlock.v[0];
        if (index % kAddressesPerBlock == 0) nextAddresses();
        return addresses.v[index % kAddressesPerBlock];
    };

    // The first two blocks of every lane are made from H0 before the first slice.
    const std::uint32_t first = (s.pass == 0 && s.slice == 0) ? 2 : 0;
    if (independent && first != 0) nextAddresses();

    Block* const lane = s.memory + static_cast<std::size_t>(s.lane) * s.laneLength;
    std::uint32_t column = s.slice * s.segmentLength + first;
    std::uint32_t previous = column == 0 ? s.laneLength - 1 : column - 1;
    const Block* ref = locate(pseudoRandomAt(first, lane[previous]), first);
    for (std::uint32_t index = first; index < s.segmentLength; ++index, ++column) {
        const bool last = index + 1 == s.segmentLength;
        const Block* next = nullptr;
        if (!last) prefetchForWriting(lane + column + 1);
        if (independent) {
            if (!last) {
                next = locate(pseudoRandomAt(index + 1, lane[column]), index + 1);
                prefetchBlock(next);
            }
            K::compress(lane[column], lane[previous], *ref, xorInto, NoHook{});
        } else {
            K::compress(lane[column], lane[previous], *ref, xorInto, [&](const Block& out) {
                if (last) return;
                next = locate(out.v[0], index + 1);
                prefetchBlock(next);
            });
        }
        ref = next;
        previous = column;
    }
}

// A kernel's entry points: the compression alone (for tests and benchmarks) and the segment fill.
template <class K>
void compressAlone(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    K::compress(out, prev, ref, xorInto, NoHook{});
}

template <class K>
constexpr Kernel kernelOf(Isa isa, std::string_view name) noexcept {
    return {isa, name, compressAlone<K>, fillSegment<K>};
}

}  // namespace
}  // namespace stamp::argon2::detail

#endif
