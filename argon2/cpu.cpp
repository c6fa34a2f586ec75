// Picks the block kernel once, from what the processor and the operating system support.
#include <cpuid.h>

#include "argon2/block.h"

namespace stamp::argon2 {
namespace {

struct Features {
    bool ssse3 = false;
    bool avx2 = false;
};

Features probe() noexcept {
    Features f;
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

const Features& features() noexcept {
    static const Features f = probe();
    return f;
}

}  // namespace

bool supported(Isa isa) noexcept {
    switch (isa) {
        case Isa::portable:
            return true;
        case Isa::ssse3:
            return features().ssse3;
        case Isa::avx2:
            return features().avx2;
    }
    return false;
}

const Kernel& kernelFor(Isa isa) noexcept {
    switch (isa) {
        case Isa::ssse3:
            return kSsse3Kernel;
        case Isa::avx2:
            return kAvx2Kernel;
        case Isa::portable:
            break;
    }
    return kPortableKernel;
}

const Kernel& bestKernel() noexcept {
    static const Kernel& best = supported(Isa::avx2)    ? kAvx2Kernel
                                : supported(Isa::ssse3) ? kSsse3Kernel
                                                        : kPortableKernel;
    return best;
}

}  // namespace stamp::argon2
