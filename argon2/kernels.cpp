// The registry of block routines, best first, and the processor probes that say which run here.
#include <algorithm>

#include "argon2/block.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace stamp::argon2 {

// Each routine's entry points, defined in its own source file (argon2/block_NAME.cpp), which the
// build compiles only for the processors it targets and announces with STAMP_KERNEL_NAME.
void compressPortable(Block&, const Block&, const Block&, bool) noexcept;
void fillSegmentPortable(const Segment&) noexcept;
#ifdef STAMP_KERNEL_AVX2
void compressAvx2(Block&, const Block&, const Block&, bool) noexcept;
void fillSegmentAvx2(const Segment&) noexcept;
#endif
#ifdef STAMP_KERNEL_SSSE3
void compressSsse3(Block&, const Block&, const Block&, bool) noexcept;
void fillSegmentSsse3(const Segment&) noexcept;
#endif
#ifdef STAMP_KERNEL_NEON
void compressNeon(Block&, const Block&, const Block&, bool) noexcept;
void fillSegmentNeon(const Segment&) noexcept;
#endif

namespace {

bool always() noexcept { return true; }

#if defined(__x86_64__) || defined(__i386__)
struct X86Features {
    bool ssse3 = false;
    bool avx2 = false;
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
    return f;
}

const X86Features& x86() noexcept {
    static const X86Features f = probeX86();
    return f;
}

[[maybe_unused]] bool x86Ssse3() noexcept { return x86().ssse3; }
[[maybe_unused]] bool x86Avx2() noexcept { return x86().avx2; }
#endif

// Best first: selection takes the first entry that runs here.
constexpr Kernel kKernels[] = {
#ifdef STAMP_KERNEL_AVX2
    {"avx2", x86Avx2, compressAvx2, fillSegmentAvx2},
#endif
#ifdef STAMP_KERNEL_SSSE3
    {"ssse3", x86Ssse3, compressSsse3, fillSegmentSsse3},
#endif
#ifdef STAMP_KERNEL_NEON
    // Advanced SIMD is part of every AArch64 processor.
    {"neon", always, compressNeon, fillSegmentNeon},
#endif
    {"portable", always, compressPortable, fillSegmentPortable},
};

}  // namespace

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
