// The registry of block routines, best first, and the processor probes that say which run here.
#include <algorithm>

#include "argon2/block.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace stamp::argon2 {

namespace {

bool always() noexcept { return true; }

#if defined(__x86_64__) || defined(__i386__)
struct X86Features {
    bool ssse3 = false;
    bool avx2 = false;
    bool avx512 = false;  // F and VL, with the ZMM state saved by the OS
};

X86Features probeX86() noexcept {
    X86Features f;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.ssse3 = (c & bit_SSSE3) != 0;
    // AVX needs the OS to save YMM state on context switches: OSXSAVE, then XCR0 bits 1 and 2.
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    if (!osxsave || !avx) return f;
    unsigned xcrLow, xcrHigh;
    __asm__("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    if ((xcrLow & 0x6) != 0x6) return f;
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = (b & bit_AVX2) != 0;
    // AVX-512 also needs XCR0 bits 5, 6 and 7: the opmask registers, the upper halves of ZMM0-15
    // and ZMM16-31. A processor with the instructions under an OS that does not save that state
    // (or a hypervisor that hides it) would fault on the first one, or lose registers on a switch.
    const bool zmmSaved = (xcrLow & 0xe6) == 0xe6;
    f.avx512 = zmmSaved && (b & bit_AVX512F) != 0 && (b & bit_AVX512VL) != 0;
    return f;
}

const X86Features& x86() noexcept {
    static const X86Features f = probeX86();
    return f;
}

[[maybe_unused]] bool x86Ssse3() noexcept { return x86().ssse3; }
[[maybe_unused]] bool x86Avx2() noexcept { return x86().avx2; }
[[maybe_unused]] bool x86Avx512() noexcept { return x86().avx512; }
#endif

}  // namespace

// One entry of the table: the routine's name, the predicate, and the suffix of its two entry
// points in argon2/block_NAME.cpp (compressSUFFIX and fillSegmentSUFFIX). Each entry declares
// those where it names them, so that the entry is all this file needs for a new routine. (The
// table is outside the unnamed namespace for that: a function declared in a block belongs to the
// namespace around it, and must be the external one the routine's source defines.)
#define STAMP_ROUTINE(name, runsHere, Suffix)                                             \
    Kernel {                                                                              \
        name, runsHere,                                                                   \
            [] {                                                                          \
                void compress##Suffix(Block&, const Block&, const Block&, bool) noexcept; \
                return &compress##Suffix;                                                 \
            }(),                                                                          \
            [] {                                                                          \
                void fillSegment##Suffix(const Segment&) noexcept;                        \
                return &fillSegment##Suffix;                                              \
            }()                                                                           \
    }

// Best first: selection takes the first entry that runs here.
constexpr Kernel kKernels[] = {
#ifdef STAMP_KERNEL_AVX512
    STAMP_ROUTINE("avx512", x86Avx512, Avx512),
#endif
#ifdef STAMP_KERNEL_AVX2
    STAMP_ROUTINE("avx2", x86Avx2, Avx2),
#endif
#ifdef STAMP_KERNEL_SSSE3
    STAMP_ROUTINE("ssse3", x86Ssse3, Ssse3),
#endif
#ifdef STAMP_KERNEL_NEON
    // Advanced SIMD is part of every AArch64 processor.
    STAMP_ROUTINE("neon", always, Neon),
#endif
#ifdef STAMP_KERNEL_SIMD128
    // WebAssembly (web/build): an engine without SIMD128 refuses the whole module at load.
    STAMP_ROUTINE("simd128", always, Simd128),
#endif
    STAMP_ROUTINE("portable", always, Portable),
};

#undef STAMP_ROUTINE

std::span<const Kernel> kernels() noexcept { return kKernels; }

const Kernel& portableKernel() noexcept { return kKernels[std::size(kKernels) - 1]; }

const Kernel* findKernel(std::string_view name) noexcept {
    for (const Kernel& k : kKernels)
        if (k.name == name) return &k;
    return nullptr;
}

const Kernel& bestKernel() noexcept {
    static const Kernel& best = *std::find_if(std::begin(kKernels), std::end(kKernels),
                                              [](const Kernel& k) { return k.runsHere(); });
    return best;
}

}  // namespace stamp::argon2
