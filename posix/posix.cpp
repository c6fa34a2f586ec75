#include "posix/posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace stamp::posix {

std::error_code lastError() noexcept { return {errno, std::generic_category()}; }

int openRetrying(const char* path, int flags) noexcept {
    int fd;
    do fd = ::open(path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::error_code writeAll(int fd, std::span<const char> bytes, WaitWritable waitWritable) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {  // all of it, or a partial write: the rest in the next request
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
        if (errno == EINTR) continue;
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
        return n < 0 ? lastError() : std::error_code(ENODATA, std::generic_category());
    }
    return {};
}

AllSignalsBlocked::AllSignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

AllSignalsBlocked::~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace stamp::posix
