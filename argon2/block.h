// The 1 KiB Argon2 block, one segment's worth of filling, and the routines that do it.
//
// Every instruction set has one `Kernel`: its block compression G and a segment filler built
// from the shared description in fill.h with that compression inlined, so the hot loop makes no
// indirect call per block. The portable kernel is the reference the others must match bit for bit.
#ifndef STAMP_ARGON2_BLOCK_H
#define STAMP_ARGON2_BLOCK_H

#include <cstdint>
#include <span>
#include <string_view>

namespace stamp::argon2 {

inline constexpr std::size_t kBlockBytes = 1024;
inline constexpr std::size_t kBlockWords = kBlockBytes / 8;

struct alignas(64) Block {
    std::uint64_t v[kBlockWords];
};

// One lane's part of one slice of one pass: what a single worker fills between two barriers.
struct Segment {
    Block* memory;                // all lanes, lane after lane
    std::uint32_t laneLength;     // blocks per lane
    std::uint32_t segmentLength;  // blocks per slice of a lane
    std::uint32_t lanes;
    std::uint32_t passes;
    std::uint32_t pass;
    std::uint32_t slice;
    std::uint32_t lane;
    // Lanes filled together from `lane` on, block by block in turn (1 or 2; see fill.h).
    std::uint32_t lanesTogether = 1;
};

// out = G(prev, ref), or out ^= G(prev, ref) when `xorInto` (passes after the first).
// `out` may hold the previous contents; it never aliases `prev` or `ref`.
using CompressFn = void (*)(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept;
using FillSegmentFn = void (*)(const Segment& segment) noexcept;

enum class Isa : std::uint8_t { portable, ssse3, avx2 };

struct Kernel {
    Isa isa;
    std::string_view name;
    CompressFn compress;
    FillSegmentFn fillSegment;
};

// Whether this processor (and its operating system) can run the instruction set.
bool supported(Isa isa) noexcept;
// The fastest supported kernel, probed once per process.
const Kernel& bestKernel() noexcept;
// The kernel for one instruction set; check `supported` before running it.
const Kernel& kernelFor(Isa isa) noexcept;

// Defined in one source file each, compiled with that instruction set enabled.
extern const Kernel kPortableKernel;
extern const Kernel kSsse3Kernel;
extern const Kernel kAvx2Kernel;

}  // namespace stamp::argon2

#endif
