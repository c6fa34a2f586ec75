#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "posix/posix.h"

namespace stamp::process {
namespace {

// The epoll instance watching descriptor 1 for writability, or -1 when writes are not waited out
// (descriptor 1 blocks in the kernel, or registration failed). Set once by startUp.
int stdoutReadiness = -1;

// ---- Start-up: the standard descriptors ------------------------------------------------------

[[noreturn]] void fatal(const char* what, int fd, int err) noexcept {
    char line[256];
    const int n = std::snprintf(line, sizeof line, "stamp: standard descriptor %d %s: %s\n", fd,
                                what, std::strerror(err));
    if (n > 0) {
        // Best effort, and at most once: descriptor 2 may be the one that is missing.
        const auto len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                                   : sizeof line - 1;
        ssize_t ignored = ::write(STDERR_FILENO, line, len);
        (void)ignored;
    }
    ::_exit(2);
}

void ensureOpen(int fd) noexcept {
    if (::fcntl(fd, F_GETFD) >= 0) return;
    if (errno != EBADF) fatal("cannot be checked", fd, errno);
    // The lowest free number is handed out, and the ones below fd are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) fatal("is closed and /dev/null cannot be opened in its place", fd, errno);
    if (opened != fd) {
        ::close(opened);
        fatal("is closed and /dev/null did not take its place", fd, EBADF);
    }
}

// ---- Start-up: standard output ---------------------------------------------------------------

void setUpStdout() noexcept {
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) flags = 0;
    if ((flags & O_NONBLOCK) == 0) return;  // writes block in the kernel, as usual
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.fd = STDOUT_FILENO;
    // Regular files and some devices cannot be registered (EPERM); they never say EAGAIN anyway.
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, STDOUT_FILENO, &event) != 0) {
        ::close(ep);
        return;
    }
    stdoutReadiness = ep;
}

std::error_code waitWritable() noexcept {
    epoll_event event{};
    for (;;) {
        if (::epoll_wait(stdoutReadiness, &event, 1, -1) >= 0) return {};
        // epoll_wait is never restarted after a handler, SA_RESTART or not; one of the caught
        // signals arriving while the reader is slow must not cost the stamp.
        if (errno != EINTR) return posix::lastError();
    }
}

// ---- Start-up: signals -----------------------------------------------------------------------

void noEffect(int) noexcept {}

// Caught so that they have no effect, even where their default would end the process, and even
// if the parent left them ignored. SIGPIPE is caught so that a write to a broken pipe fails with
// EPIPE, which the command then turns into death by SIGPIPE on purpose.
constexpr int kCaught[] = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};
constexpr int kFirstCaughtRealtime = 35;
constexpr int kLastCaughtRealtime = 64;
// Their default does nothing; set it on purpose rather than keep what the parent chose.
constexpr int kDefaultNoEffect[] = {SIGCHLD, SIGURG, SIGWINCH};

void setReaction(int sig, void (*handler)(int), sigset_t& unblock) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
    sigaddset(&unblock, sig);
}

void setUpSignals() noexcept {
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : kCaught) setReaction(sig, noEffect, unblock);
    for (int sig = kFirstCaughtRealtime; sig <= kLastCaughtRealtime; ++sig)
        setReaction(sig, noEffect, unblock);
    for (int sig : kDefaultNoEffect) setReaction(sig, SIG_DFL, unblock);
    // SIGTERM ends the process, whatever the parent chose.
    setReaction(SIGTERM, SIG_DFL, unblock);
    // SIGINT and SIGHUP end it too, but a parent that ignored them (nohup, a background job in a
    // shell without job control) keeps them ignored.
    for (int sig : {SIGINT, SIGHUP}) {
        struct sigaction inherited {};
        ::sigaction(sig, nullptr, &inherited);
        if (inherited.sa_handler != SIG_IGN) setReaction(sig, SIG_DFL, unblock);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace

void startUp() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ensureOpen(fd);
    setUpStdout();
    setUpSignals();
}

std::error_code writeStdout(std::span<const char> bytes) noexcept {
    return posix::writeAll(STDOUT_FILENO, bytes, stdoutReadiness >= 0 ? waitWritable : nullptr);
}

void dieOfBrokenPipe() noexcept { posix::dieBySignal(SIGPIPE, 2); }

void exitNow() noexcept { ::_exit(0); }

}  // namespace stamp::process
