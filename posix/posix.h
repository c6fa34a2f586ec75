// Small POSIX helpers shared by the library's layers and the command's process services: system
// calls retried after EINTR, errno as an error value, and threads that take no signals.
#ifndef STAMP_POSIX_POSIX_H
#define STAMP_POSIX_POSIX_H

#include <signal.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace stamp::posix {

// errno as an error code of the generic category.
std::error_code lastError() noexcept;

// The symbol of an errno value, "EINVAL" for EINVAL; where two symbols share a value, the one
// POSIX and Node prefer ("ENOTSUP", "EAGAIN"). "E" and the number for a value without one, in a
// buffer of the calling thread's that the next call overwrites.
std::string_view errnoName(int value) noexcept;

// open(2), again after EINTR. The descriptor, or -1 with errno set.
int openRetrying(const char* path, int flags) noexcept;

// Waits until a descriptor that said EAGAIN can take more; an error ends the write.
using WaitWritable = std::error_code (*)() noexcept;

// Hands all of `bytes` to `fd`: one write request for what is left, again after EINTR or a
// partial write; on EAGAIN, waits with `waitWritable` when there is one and writes again. Returns
// the error that ended the loop, ENOSPC for a write that took nothing without an error, or no
// error once everything is written. Bytes written before a failure stay written.
std::error_code writeAll(int fd, std::span<const char> bytes,
                         WaitWritable waitWritable = nullptr) noexcept;

// Reads from `fd` until `out` is full, again after EINTR or a short read. ENODATA when the file
// ends first; on any error the contents of `out` are unspecified.
std::error_code readAll(int fd, std::span<std::uint8_t> out) noexcept;

// Ends the process by `sig`, as if it had never been caught: its default action restored, the
// signal unblocked in the calling thread and raised there. Exits with `statusIfSurvived` should
// the process somehow live on (a signal whose default is to do nothing).
[[noreturn]] void dieBySignal(int sig, int statusIfSurvived) noexcept;

// Blocks every signal in the calling thread for the guard's lifetime, then restores the mask it
// found. A thread started meanwhile inherits the full mask.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() noexcept;
    ~AllSignalsBlocked();
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

// Starts `body` on a new thread with every signal blocked, so that the application's threads
// alone see its signals and the new thread's waits are never cut short; the caller's own mask is
// the same afterwards. A thread the system refuses comes back empty (not joinable), never as an
// exception.
template <class F>
std::thread startThreadWithoutSignals(F&& body) noexcept {
    const AllSignalsBlocked blocked;
    try {
        return std::thread(std::forward<F>(body));
    } catch (...) {
        return {};
    }
}

}  // namespace stamp::posix

#endif
