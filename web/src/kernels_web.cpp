// The kernel table of the browser build. A module that validates runs SIMD128 (an engine without
// it refuses the whole module), so the choice is made when the module is built, not probed, and
// the module carries no other routine.
#include "argon2/block.h"

namespace stamp::argon2 {

extern const Kernel kSimd128Kernel;

bool supported(Isa) noexcept { return true; }
const Kernel& kernelFor(Isa) noexcept { return kSimd128Kernel; }
const Kernel& bestKernel() noexcept { return kSimd128Kernel; }

}  // namespace stamp::argon2
