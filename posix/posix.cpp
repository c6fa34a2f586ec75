/*
 * Wraps the POSIX calls whose bare forms leave work to the caller: opening, reading and writing
 * carry on after EINTR and partial transfers, and failures come back as error codes built from
 * errno or, for errnoName, as a symbol to print. The signal half ends the process by a chosen
 * signal, or holds signals off the current thread for the length of a scope.
 */
#include "posix/posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stamp::posix {

// Call it straight after the failing call, since another library call in between may change errno.
std::error_code lastError() noexcept { return {errno, std::generic_category()}; }

namespace {

struct ErrnoSymbol {
    int value;
    std::string_view name;
};

// The # operator takes the argument before it is expanded, so on Linux ENOENT gives { 2, "ENOENT"
// }.
#define STAMP_ERRNO(name) \
    { name, #name }
// POSIX's symbols; the first of two with the same value is the one given.
constexpr ErrnoSymbol kErrnoSymbols[] = {
    STAMP_ERRNO(E2BIG),
    STAMP_ERRNO(EACCES),
    STAMP_ERRNO(EADDRINUSE),
    STAMP_ERRNO(EADDRNOTAVAIL),
    STAMP_ERRNO(EAFNOSUPPORT),
    STAMP_ERRNO(EAGAIN),
    STAMP_ERRNO(EALREADY),
    STAMP_ERRNO(EBADF),
    STAMP_ERRNO(EBADMSG),
    STAMP_ERRNO(EBUSY),
    STAMP_ERRNO(ECANCELED),
    STAMP_ERRNO(ECHILD),
    STAMP_ERRNO(ECONNABORTED),
    STAMP_ERRNO(ECONNREFUSED),
    STAMP_ERRNO(ECONNRESET),
    STAMP_ERRNO(EDEADLK),
    STAMP_ERRNO(EDESTADDRREQ),
    STAMP_ERRNO(EDOM),
    STAMP_ERRNO(EDQUOT),
    STAMP_ERRNO(EEXIST),
    STAMP_ERRNO(EFAULT),
    STAMP_ERRNO(EFBIG),
    STAMP_ERRNO(EHOSTUNREACH),
    STAMP_ERRNO(EIDRM),
    STAMP_ERRNO(EILSEQ),
    STAMP_ERRNO(EINPROGRESS),
    STAMP_ERRNO(EINTR),
    STAMP_ERRNO(EINVAL),
    STAMP_ERRNO(EIO),
    STAMP_ERRNO(EISCONN),
    STAMP_ERRNO(EISDIR),
    STAMP_ERRNO(ELOOP),
    STAMP_ERRNO(EMFILE),
    STAMP_ERRNO(EMLINK),
    STAMP_ERRNO(EMSGSIZE),
    STAMP_ERRNO(ENAMETOOLONG),
    STAMP_ERRNO(ENETDOWN),
    STAMP_ERRNO(ENETRESET),
    STAMP_ERRNO(ENETUNREACH),
    STAMP_ERRNO(ENFILE),
    STAMP_ERRNO(ENOBUFS),
    STAMP_ERRNO(ENODEV),
    STAMP_ERRNO(ENOENT),
    STAMP_ERRNO(ENOEXEC),
    STAMP_ERRNO(ENOLCK),
    STAMP_ERRNO(ENOMEM),
    STAMP_ERRNO(ENOMSG),
    STAMP_ERRNO(ENOPROTOOPT),
    STAMP_ERRNO(ENOSPC),
    STAMP_ERRNO(ENOSYS),
    STAMP_ERRNO(ENOTCONN),
    STAMP_ERRNO(ENOTDIR),
    STAMP_ERRNO(ENOTEMPTY),
    STAMP_ERRNO(ENOTRECOVERABLE),
    STAMP_ERRNO(ENOTSOCK),
    STAMP_ERRNO(ENOTSUP),
    STAMP_ERRNO(ENOTTY),
    STAMP_ERRNO(ENXIO),
    STAMP_ERRNO(EOPNOTSUPP),
    STAMP_ERRNO(EOVERFLOW),
    STAMP_ERRNO(EOWNERDEAD),
    STAMP_ERRNO(EPERM),
    STAMP_ERRNO(EPIPE),
    STAMP_ERRNO(EPROTO),
    STAMP_ERRNO(EPROTONOSUPPORT),
    STAMP_ERRNO(EPROTOTYPE),
    STAMP_ERRNO(ERANGE),
    STAMP_ERRNO(EROFS),
    STAMP_ERRNO(ESPIPE),
    STAMP_ERRNO(ESRCH),
    STAMP_ERRNO(ESTALE),
    STAMP_ERRNO(ETIMEDOUT),
    STAMP_ERRNO(ETXTBSY),
    STAMP_ERRNO(EWOULDBLOCK),
    STAMP_ERRNO(EXDEV),
#ifdef ENODATA  // the XSI STREAMS ones, which not every system has
    STAMP_ERRNO(ENODATA),
#endif
#ifdef ENOLINK
    STAMP_ERRNO(ENOLINK),
#endif
#ifdef EMULTIHOP
    STAMP_ERRNO(EMULTIHOP),
#endif
#ifdef ENOSR
    STAMP_ERRNO(ENOSR),
#endif
#ifdef ENOSTR
    STAMP_ERRNO(ENOSTR),
#endif
#ifdef ETIME
    STAMP_ERRNO(ETIME),
#endif
};
#undef STAMP_ERRNO

}  // namespace

std::string_view errnoName(int value) noexcept {
    // On Linux EWOULDBLOCK equals EAGAIN, and EAGAIN stands earlier in the table, so both read as
    // "EAGAIN".
    for (const ErrnoSymbol& symbol : kErrnoSymbols)
        if (symbol.value == value) return symbol.name;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // The system's own symbols beyond POSIX's (ENOTBLK, EREMOTEIO, ...).
    if (const char* name = ::strerrorname_np(value)) return name;
#endif
    // The longest text, "E-2147483648", takes 13 bytes with its terminator, so it is never cut and
    // n is its true length. The view lasts only until this thread next names an unknown value.
    thread_local char number[16];
    const int n = std::snprintf(number, sizeof number, "E%d", value);
    return {number, static_cast<std::size_t>(n)};
}

// No mode is passed to open, so `flags` must not hold O_CREAT. On failure the result is negative,
// with errno left for lastError.
int openRetrying(const char* path, int flags) noexcept {
    int fd;
    do fd = ::open(path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// After an error some of the bytes may already be written, and the caller is not told how many.
std::error_code writeAll(int fd, std::span<const char> bytes, WaitWritable waitWritable) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {  // all of it, or a partial write: the rest in the next request
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        // Zero for a request that was not empty means no progress; trying again could loop for
        // ever.
        if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
        if (errno == EINTR) continue;
        // A non-blocking descriptor is full: waitWritable waits for room, and its own error ends
        // the write. Without one, EAGAIN goes back to the caller.
        if (errno == EAGAIN && waitWritable != nullptr) {
            if (auto err = waitWritable()) return err;
            continue;
        }
        return lastError();
    }
    return {};
}

std::error_code readAll(int fd, std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n > 0) {
            out = out.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the input. If 32 bytes are wanted and 20 come first, the result is
        // ENODATA, with those 20 already in `out`.
        return n < 0 ? lastError() : std::error_code(ENODATA, std::generic_category());
    }
    return {};
}

// Dying by the signal itself, not by an exit code, lets the parent see it in the wait status. The
// default action must be back before the signal is unblocked, or one already pending would run the
// old handler. _exit is reached only if the signal does not kill, as when its default is to be
// ignored, and it runs no atexit handlers.
void dieBySignal(int sig, int statusIfSurvived) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);  // to this thread, which alone is sure to have it unblocked
    ::_exit(statusIfSurvived);
}

// The mask belongs to the calling thread, so the object must be destroyed on the thread that made
// it. Threads started meanwhile inherit the full mask.
AllSignalsBlocked::AllSignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

// Puts back the saved mask instead of unblocking everything, so nested scopes work; signals held
// pending may be delivered here.
AllSignalsBlocked::~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace stamp::posix
