#include "random/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace stamp::random {

// Placeholder: getrandom then /dev/urandom. The start-up watchdog comes with the full source.
std::error_code fill(std::span<std::uint8_t> out) noexcept {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n >= 0 && static_cast<std::size_t>(n) == out.size()) return {};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            std::error_code err = r < 0 ? std::error_code(errno, std::generic_category())
                                        : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return err;
        }
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return {};
}

}  // namespace stamp::random
