// The generic POSIX forms of posix/platform.h: the C++ library's waits and processor count, and
// no random call but the device.
#include "posix/platform.h"

#if !STAMP_POSIX_LINUX

#include <algorithm>
#include <thread>

namespace stamp::posix {

unsigned usableProcessors() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
    word.wait(value, std::memory_order_seq_cst);
}

void wakeAll(std::atomic<std::uint32_t>& word) noexcept { word.notify_all(); }

std::error_code kernelRandom(std::span<std::uint8_t>, bool) noexcept {
    return std::make_error_code(std::errc::function_not_supported);
}

}  // namespace stamp::posix

#endif
