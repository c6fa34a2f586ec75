#include "random/random.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "random/watchdog.h"

namespace stamp::random {
namespace {

using namespace std::chrono_literals;

std::error_code lastError() noexcept { return {errno, std::generic_category()}; }

// ---- The two sources ------------------------------------------------------------------------

// getrandom(2) for the whole buffer, retried when a signal handler interrupts its wait. Returns
// false when the call failed or came back short, which sends the draw to the device.
bool getrandomAll(std::span<std::uint8_t> out, unsigned flags) noexcept {
    ssize_t n;
    do n = ::getrandom(out.data(), out.size(), flags);
    while (n < 0 && errno == EINTR);
    return n >= 0 && static_cast<std::size_t>(n) == out.size();
}

// Fills the whole buffer from "/dev/urandom". A device that ends before the buffer is full is an
// error (ENODATA), never a partly filled buffer.
std::error_code readDevice(std::span<std::uint8_t> out) noexcept {
    int fd;
    do fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return lastError();
    std::error_code err;
    while (!out.empty()) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n > 0) {
            out = out.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        err = n < 0 ? lastError() : std::error_code(ENODATA, std::generic_category());
        break;
    }
    ::close(fd);  // read-only: nothing to lose, and close is never retried
    return err;
}

// An ordinary draw: waits, without a limit, for the kernel's pool to be initialised.
std::error_code draw(std::span<std::uint8_t> out) noexcept {
    if (getrandomAll(out, 0)) return {};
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
    int fd = -1;
    std::string_view warning;
    std::atomic<int> holders{2};
};

void release(Watch* watch) noexcept {
    if (watch->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete watch;
}

void writeWarning(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // a warning that cannot be written is dropped: nobody to tell
    }
}

void* watchdogMain(void* arg) noexcept {
    auto* watch = static_cast<Watch*>(arg);
    bool drawn;
    {
        std::unique_lock lock(watch->mutex);
        // steady_clock is CLOCK_MONOTONIC: a wall clock set back at boot cannot stretch the wait.
        drawn = watch->wake.wait_until(lock, watch->deadline, [watch] { return watch->drawn; });
    }
    if (!drawn) writeWarning(watch->fd, watch->warning);
    release(watch);
    return nullptr;
}

// Starts the watchdog detached, with every signal blocked: signals are for the command's own
// thread, and the watchdog's wait must not end early. False if no thread could be had.
bool startWatchdog(Watch* watch) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, watchdogMain, watch) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

// Set by whichever call makes the process's first draw; trivially destructible, so exit leaves it.
std::atomic<bool> firstDrawTaken{false};

std::error_code firstDraw(std::span<std::uint8_t> out) noexcept {
    // A pool that is ready answers at once, and then the draw costs no thread.
    errno = 0;  // a short answer sets no errno: it must not read as EAGAIN
    if (getrandomAll(out, GRND_NONBLOCK)) return {};
    if (errno == EAGAIN)
        return detail::drawWatched(out, draw, 60s, STDERR_FILENO, detail::kBlockedWarning);
    return readDevice(out);  // getrandom failed or came back short: the device instead
}

}  // namespace

namespace detail {

std::error_code drawWatched(std::span<std::uint8_t> out, Draw drawNow,
                            std::chrono::nanoseconds patience, int fd,
                            std::string_view warning) noexcept {
    auto* watch = new (std::nothrow) Watch;
    if (watch == nullptr) return drawNow(out);
    watch->deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(patience);
    watch->fd = fd;
    watch->warning = warning;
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

std::error_code fill(std::span<std::uint8_t> out) noexcept {
    if (!firstDrawTaken.load(std::memory_order_relaxed) &&
        !firstDrawTaken.exchange(true, std::memory_order_relaxed))
        return firstDraw(out);
    return draw(out);
}

}  // namespace stamp::random
