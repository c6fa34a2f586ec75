// The wall clock as the server side reads it.
#ifndef STAMP_SERVER_CLOCK_H
#define STAMP_SERVER_CLOCK_H

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/work.h"

namespace stamp::detail {

// `t`, or the highest reading `highest` has held when that is above it; raises `highest` to `t`.
inline std::int64_t notBelowSeen(std::atomic<std::int64_t>& highest, std::int64_t t) noexcept {
    std::int64_t seen = highest.load(std::memory_order_relaxed);
    while (t > seen && !highest.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
    return t > seen ? t : seen;
}

// Unix seconds, never below a reading this gave before in the process. Every Verifier and spent
// store on the wall clock shares it, so that none of them sees the clock run backwards, nor one
// behind another: after a step back, a stamp one of them saw as expired (and so forgot, or never
// recorded) is not fresh again for another.
inline std::int64_t serverClockSeconds() noexcept {
    static std::atomic<std::int64_t> highest{std::numeric_limits<std::int64_t>::min()};
    return notBelowSeen(highest, wallClockSeconds());
}

}  // namespace stamp::detail

#endif
