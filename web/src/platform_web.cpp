// What the browser build has in place of posix/platform.h's processor count: a module instance
// runs on one thread, so the processors it may use are one.
#include "posix/platform.h"

namespace stamp::posix {

unsigned usableProcessors() noexcept { return 1; }

}  // namespace stamp::posix
