// The kernel table of the check module: the portable routine beside SIMD128, so that the two can
// be compared inside WebAssembly. Isa::portable picks the portable one; no choice picks SIMD128.
#include "argon2/block.h"

namespace stamp::argon2 {

extern const Kernel kSimd128Kernel;

bool supported(Isa) noexcept { return true; }
const Kernel& kernelFor(Isa) noexcept { return kPortableKernel; }
const Kernel& bestKernel() noexcept { return kSimd128Kernel; }

}  // namespace stamp::argon2
