// The Argon2id segment fill (RFC 9106, version 0x13), written once for every kernel.
//
// Included only by the per-instruction-set sources, each compiled with its own target flags.
// Everything here sits in an anonymous namespace, so each source gets copies of its own, and the
// linker can never pick one compiled for one instruction set to serve another.
#ifndef STAMP_ARGON2_FILL_H
#define STAMP_ARGON2_FILL_H

#include <cstdint>

#include "argon2/block.h"
#include "argon2/progress.h"

namespace stamp::argon2::detail {
namespace {

inline constexpr std::uint32_t kAddressesPerBlock = kBlockWords;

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
    const std::uint32_t start =
        (s.pass != 0 && s.slice != kLastSlice) ? (s.slice + 1) * s.segmentLength : 0;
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
//
// One lane's segment, one block at a time: fillSegment runs one or two of these in turn.
//
// `Tracked` when s.progress is set: other workers fill the other lanes at the same time and may be
// behind, so before it reads a block of a lane the fill makes sure that block is written, and after
// each block it writes, it says so. Its own lane's earlier segments it waits for once, at the
// start. Without, the fill neither waits nor publishes, nor keeps the reference's lane and column.
template <class K, bool Tracked>
class LaneFill {
  public:
    LaneFill(const Segment& s, std::uint32_t lane) noexcept
        : s_(s),
          laneIndex_(lane),
          independent_(s.pass == 0 && s.slice < kDataIndependentSlices),
          xorInto_(s.pass != 0),
          lane_(s.memory + static_cast<std::size_t>(lane) * s.laneLength) {
        if (independent_) {
            input_.v[0] = s.pass;
            input_.v[1] = lane;
            input_.v[2] = s.slice;
            input_.v[3] = static_cast<std::uint64_t>(s.laneLength) * s.lanes;
            input_.v[4] = s.passes;
            input_.v[5] = kTypeArgon2id;
        }
        const std::uint32_t first = firstIndex(s);
        if (independent_ && first != 0) nextAddresses();
        column_ = s.slice * s.segmentLength + first;
        previous_ = column_ == 0 ? s.laneLength - 1 : column_ - 1;
        if constexpr (Tracked) {
            // Our lane's earlier slices may have been another worker's.
            s.progress->waitFor(lane, s.slice * s.segmentLength);
            markKnown(lane, s.laneLength);
            // The lane's first blocks, made before the fill; with the shortest segments they are
            // all of it.
            if (first != 0) s.progress->publishSegmentEnd(lane, column_);
        }
        locate(pseudoRandomAt(first, lane_[previous_]), first);
        takeNext();
    }

    // The first two blocks of every lane are made from H0 before the first slice.
    static std::uint32_t firstIndex(const Segment& s) noexcept {
        return (s.pass == 0 && s.slice == 0) ? 2 : 0;
    }

    // Computes the block at `index` of the segment; indices come in order from firstIndex.
    void step(std::uint32_t index) noexcept {
        const bool last = index + 1 == s_.segmentLength;
        Block& out = lane_[column_];
        if constexpr (Tracked) awaitReference();
        if (!last) prefetchForWriting(lane_ + column_ + 1);
        if (independent_) {
            if (!last) {
                locate(pseudoRandomAt(index + 1, out), index + 1);
                prefetchBlock(next_);
            }
            K::compress(out, lane_[previous_], *ref_, xorInto_, NoHook{});
        } else {
            K::compress(out, lane_[previous_], *ref_, xorInto_, [&](const Block& o) {
                if (last) return;
                locate(o.v[0], index + 1);
                prefetchBlock(next_);
            });
        }
        if constexpr (Tracked) {
            if (last)
                s_.progress->publishSegmentEnd(laneIndex_, column_ + 1);
            else
                s_.progress->publish(laneIndex_, column_ + 1);
        }
        takeNext();
        previous_ = column_++;
    }

  private:
    void nextAddresses() noexcept {
        const Block zero{};
        ++input_.v[6];
        K::compress(addresses_, zero, input_, false, NoHook{});
        K::compress(addresses_, zero, addresses_, false, NoHook{});
    }

    // Argon2id: the first half of the first pass picks references independently of the data,
    // from address blocks; everything after that from the previous block's first word.
    std::uint64_t pseudoRandomAt(std::uint32_t index, const Block& previousBlock) noexcept {
        if (!independent_) return previousBlock.v[0];
        if (index % kAddressesPerBlock == 0) nextAddresses();
        return addresses_.v[index % kAddressesPerBlock];
    }

    // The reference block of the block at `index`: its lane and column, and where it is.
    const Block* referenceOf(std::uint64_t pseudoRandom, std::uint32_t index, std::uint32_t& lane,
                             std::uint32_t& column) const noexcept {
        const Segment& s = s_;
        lane = (s.pass == 0 && s.slice == 0)
                   ? laneIndex_
                   : static_cast<std::uint32_t>((pseudoRandom >> 32) % s.lanes);
        column =
            referenceColumn(s, index, lane == laneIndex_, static_cast<std::uint32_t>(pseudoRandom));
        return s.memory + static_cast<std::size_t>(lane) * s.laneLength + column;
    }

    // The reference block of the block at `index`, into next_ (and, tracked, nextLane_ and
    // nextColumn_).
    void locate(std::uint64_t pseudoRandom, std::uint32_t index) noexcept {
        std::uint32_t lane, column;
        next_ = referenceOf(pseudoRandom, index, lane, column);
        if constexpr (Tracked) nextLane_ = lane, nextColumn_ = column;
    }

    // The block located last becomes the reference of the next step.
    void takeNext() noexcept {
        ref_ = next_;
        if constexpr (Tracked) refLane_ = nextLane_, refColumn_ = nextColumn_;
    }

    // How many blocks of each lane (of the first kKnownLanes) are known to be written, from the
    // last look at its counter: a block below that needs no look, and a lane that has finished
    // the slice before ours needs none again. Our own lane is known from the start, and blocks of
    // this segment we write ourselves.
    static constexpr std::uint32_t kKnownLanes = 8;
    void markKnown(std::uint32_t lane, std::uint32_t blocks) noexcept {
        if (lane < kKnownLanes) known_[lane] = blocks;
    }
    bool known(std::uint32_t lane, std::uint32_t column) const noexcept {
        return lane < kKnownLanes && column < known_[lane];
    }

    void awaitReference() noexcept {
        if (known(refLane_, refColumn_)) return;
        markKnown(refLane_, s_.progress->waitFor(refLane_, refColumn_ + 1));
    }

    const Segment s_;
    const std::uint32_t laneIndex_;
    const bool independent_;
    const bool xorInto_;
    Block* const lane_;
    std::uint32_t column_ = 0, previous_ = 0;
    const Block* ref_ = nullptr;
    const Block* next_ = nullptr;
    std::uint32_t refLane_ = 0, refColumn_ = 0, nextLane_ = 0, nextColumn_ = 0;
    std::uint32_t known_[kKnownLanes] = {};
    Block input_{}, addresses_{};
};

// Fills s.lanesTogether lanes (one or two) from s.lane on, block by block in turn. With two,
// the reference fetch one lane starts during its compression has the other lane's whole
// compression to arrive, where a lone lane has only the rest of its own.
template <class K, bool Tracked>
void fillLanes(const Segment& s) noexcept {
    using Fill = LaneFill<K, Tracked>;
    const std::uint32_t first = Fill::firstIndex(s);
    if (s.lanesTogether >= 2 && s.lane + 1 < s.lanes) {
        Fill a(s, s.lane), b(s, s.lane + 1);
        for (std::uint32_t index = first; index < s.segmentLength; ++index) {
            a.step(index);
            b.step(index);
        }
    } else {
        Fill a(s, s.lane);
        for (std::uint32_t index = first; index < s.segmentLength; ++index) a.step(index);
    }
}

// The choice between waiting on other lanes' progress and not is made once a segment, so the
// fill of segments that run in order (one thread, and every pass after the first) pays nothing
// per block for it.
template <class K>
void fillSegment(const Segment& s) noexcept {
    if (s.progress)
        fillLanes<K, true>(s);
    else
        fillLanes<K, false>(s);
}

// The compression alone, without a hook: a kernel's `compress` entry point (tests, benchmarks).
template <class K>
void compressAlone(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    K::compress(out, prev, ref, xorInto, NoHook{});
}

}  // namespace
}  // namespace stamp::argon2::detail

#endif
