#include "process/process.h"

#include <unistd.h>

#include <cerrno>

namespace stamp::process {

std::error_code writeStdout(std::span<const char> bytes) noexcept {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? std::error_code(errno, std::generic_category())
                     : std::make_error_code(std::errc::io_error);
    }
    return {};
}

}  // namespace stamp::process
