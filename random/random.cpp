#include "random/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "posix/platform.h"
#include "posix/posix.h"
#include "random/watchdog.h"

namespace stamp::random {
namespace {

using namespace std::chrono_literals;

// ---- The two sources ------------------------------------------------------------------------

// Fills the whole buffer from "/dev/urandom". A device that ends before the buffer is full is an
// error (ENODATA), never a partly filled buffer.
std::error_code readDevice(std::span<std::uint8_t> out) noexcept {
    const int fd = posix::openRetrying("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return posix::lastError();
    const std::error_code err = posix::readAll(fd, out);
    ::close(fd);  // read-only: nothing to lose, and close is never retried
    return err;
}

// An ordinary draw: waits, without a limit, for the kernel's pool to be initialised.
std::error_code draw(std::span<std::uint8_t> out) noexcept {
    if (!posix::kernelRandom(out, true)) return {};
    return readDevice(out);
}

// ---- The watchdog ---------------------------------------------------------------------------

// Shared by the draw and its watchdog; whichever of the two lets go last frees it. It lives on
// the heap so that nothing of it is destroyed at exit under a thread that may still be waiting.
struct Watch {
    std::mutex mutex;
    std::condition_variable wake;
    bool drawn = false;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<BlockedHook>* hook = nullptr;
    std::atomic<int> holders{2};
};

void release(Watch* watch) noexcept {
    if (watch->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete watch;
}

void watchdogMain(Watch* watch) noexcept {
    bool drawn;
    {
        std::unique_lock lock(watch->mutex);
        // steady_clock is CLOCK_MONOTONIC: a wall clock set back at boot cannot stretch the wait.
        drawn = watch->wake.wait_until(lock, watch->deadline, [watch] { return watch->drawn; });
    }
    if (!drawn) {
        if (const BlockedHook hook = watch->hook->load(std::memory_order_acquire))
            hook(kBlockedMessage);
    }
    release(watch);
}

// Starts the watchdog detached, with every signal blocked: signals are for the application's
// threads, and the watchdog's wait must not end early. False if no thread could be had.
bool startWatchdog(Watch* watch) noexcept {
    std::thread thread = posix::startThreadWithoutSignals([watch] { watchdogMain(watch); });
    if (!thread.joinable()) return false;
    thread.detach();
    return true;
}

// The hook the first draw's watchdog calls; a plain function pointer, so exit leaves it alone.
std::atomic<BlockedHook> blockedHook{writeBlockedWarning};

// Set by whichever call makes the process's first draw; trivially destructible, so exit leaves it.
std::atomic<bool> firstDrawTaken{false};

std::error_code firstDraw(std::span<std::uint8_t> out) noexcept {
    // A pool that is ready answers at once, and then the draw costs no thread.
    const std::error_code err = posix::kernelRandom(out, false);
    if (!err) return {};
    if (err == std::errc::resource_unavailable_try_again)
        return detail::drawWatched(out, draw, 60s, blockedHook);
    return readDevice(out);  // getrandom failed or came back short: the device instead
}

}  // namespace

namespace detail {

std::error_code drawWatched(std::span<std::uint8_t> out, Draw drawNow,
                            std::chrono::nanoseconds patience,
                            const std::atomic<BlockedHook>& hook) noexcept {
    auto* watch = new (std::nothrow) Watch;
    if (watch == nullptr) return drawNow(out);
    watch->deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(patience);
    watch->hook = &hook;
    if (!startWatchdog(watch)) {
        delete watch;
        return drawNow(out);
    }
    const std::error_code err = drawNow(out);
    {
        std::lock_guard lock(watch->mutex);
        watch->drawn = true;
    }
    watch->wake.notify_one();
    release(watch);
    return err;
}

}  // namespace detail

void writeBlockedWarning(std::string_view message) noexcept {
    // One write request for the whole line, as the command has always written it; a warning that
    // cannot be written is dropped: there is nobody to tell.
    constexpr std::string_view prefix = "stamp: ";
    char line[128];
    if (prefix.size() + message.size() + 1 > sizeof line) return;
    std::memcpy(line, prefix.data(), prefix.size());
    std::memcpy(line + prefix.size(), message.data(), message.size());
    line[prefix.size() + message.size()] = '\n';
    (void)posix::writeAll(STDERR_FILENO, {line, prefix.size() + message.size() + 1});
}

BlockedHook setBlockedHook(BlockedHook hook) noexcept {
    return blockedHook.exchange(hook, std::memory_order_acq_rel);
}

std::error_code fill(std::span<std::uint8_t> out) noexcept {
    if (!firstDrawTaken.load(std::memory_order_relaxed) &&
        !firstDrawTaken.exchange(true, std::memory_order_relaxed))
        return firstDraw(out);
    return draw(out);
}

}  // namespace stamp::random
