// Process services of the stamp command: start-up checks, writing standard output, exit.
#ifndef STAMP_PROCESS_PROCESS_H
#define STAMP_PROCESS_PROCESS_H

#include <span>
#include <system_error>

namespace stamp::process {

// Hands all of `bytes` to standard output. Returns the error that ended the loop, if any.
std::error_code writeStdout(std::span<const char> bytes) noexcept;

}  // namespace stamp::process

#endif
