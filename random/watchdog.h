// The random source's watchdog, apart from fill() so that its timing can be tested in short time.
#ifndef STAMP_RANDOM_WATCHDOG_H
#define STAMP_RANDOM_WATCHDOG_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include "random/random.h"

namespace stamp::random::detail {

using Draw = std::error_code (*)(std::span<std::uint8_t> out) noexcept;

// Runs draw(out) on the calling thread and returns its result. If the draw has not returned after
// `patience` on the monotonic clock, a thread of its own calls the hook then held in `hook` (none
// if it is null) with kBlockedMessage, once, while the draw goes on waiting. That thread takes no
// signals and is detached: nothing ever waits for it, so a draw that returns in time leaves it to
// wake, see that it is not needed and end. If the thread cannot be had, the draw runs unwatched.
// `hook` must outlive the watchdog (a static, in practice).
std::error_code drawWatched(std::span<std::uint8_t> out, Draw draw,
                            std::chrono::nanoseconds patience,
                            const std::atomic<BlockedHook>& hook) noexcept;

}  // namespace stamp::random::detail

#endif
