// The 1 KiB Argon2 block, one segment's worth of filling, and the registry of routines that do it.
//
// Every block routine (a "kernel") has its block compression G and a segment filler built from
// the shared description in fill.h with that compression inlined, so the hot loop makes no
// indirect call per block. The portable kernel is the reference the others must match bit for bit.
//
// The registry (argon2/kernels.cpp) is one table, best first: selection, the tests and the
// benchmark all walk it, so a routine in the table is used where it runs best and tested wherever
// the processor can run it. Adding a routine takes three edits:
//   1. argon2/block_NAME.cpp: the compression as a struct with a static `compress` (see fill.h),
//      and its two entry points, compressSUFFIX and fillSegmentSUFFIX, from detail::compressAlone
//      and detail::fillSegment;
//   2. one entry in the table in argon2/kernels.cpp, STAMP_ROUTINE("NAME", predicate, SUFFIX)
//      under `#ifdef STAMP_KERNEL_NAME`, where the predicate tells whether this processor (and its
//      operating system) can run it; the entry declares the two entry points itself;
//   3. one `stamp_kernel(NAME argon2/block_NAME.cpp [compile options])` line in CMakeLists.txt,
//      inside the branch for the processors it is built for; it compiles the file with those
//      options and defines STAMP_KERNEL_NAME (upper case) for the table.
// The tests and the benchmark find the new routine in the table; the Node addon's build and the
// browser module's take their lists from CMake too (cmake/sources.cmake, web/CMakeLists.txt).
#ifndef STAMP_ARGON2_BLOCK_H
#define STAMP_ARGON2_BLOCK_H

#include <cstdint>
#include <span>
#include <string_view>

namespace stamp::argon2 {

class LaneProgress;

inline constexpr std::size_t kBlockBytes = 1024;
inline constexpr std::size_t kBlockWords = kBlockBytes / 8;

// The Argon2 type y, hashed into H0 and into the address blocks' input: 2 is Argon2id.
inline constexpr std::uint32_t kTypeArgon2id = 2;
// Slices of a lane per pass (the RFC's synchronisation points). In the first pass, Argon2id picks
// references independently of the data in the first half of the slices.
inline constexpr std::uint32_t kSlices = 4;
inline constexpr std::uint32_t kDataIndependentSlices = kSlices / 2;
inline constexpr std::uint32_t kLastSlice = kSlices - 1;

struct alignas(64) Block {
    std::uint64_t v[kBlockWords];
};

// One lane's part of one slice of one pass: what a single worker fills in one go.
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
    // Where other workers fill other lanes of the same pass without barriers between the slices:
    // every lane's count of written blocks, which the fill waits on before it reads a block and
    // advances after it writes one (argon2/progress.h). Null when the segments run in order.
    LaneProgress* progress = nullptr;
};

// out = G(prev, ref), or out ^= G(prev, ref) when `xorInto` (passes after the first).
// `out` may hold the previous contents; it never aliases `prev`, but may be `ref` itself (the
// address blocks of fill.h are made that way).
using CompressFn = void (*)(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept;
using FillSegmentFn = void (*)(const Segment& segment) noexcept;

// One entry of the registry.
struct Kernel {
    std::string_view name;
    // Whether this processor (and its operating system) can run the routine; cheap after the
    // first call, which may probe the processor.
    bool (*runsHere)() noexcept;
    CompressFn compress;
    FillSegmentFn fillSegment;
};

// Every routine built into this library, best first, whether or not this processor can run it.
// The last entry is the portable routine, which runs everywhere.
std::span<const Kernel> kernels() noexcept;
// The first entry of the registry this processor can run, chosen once per process.
const Kernel& bestKernel() noexcept;
// The portable routine: the reference every other one is checked against.
const Kernel& portableKernel() noexcept;
// The entry of that name, or nullptr when this build has none (it may still not run here).
const Kernel* findKernel(std::string_view name) noexcept;

}  // namespace stamp::argon2

#endif
