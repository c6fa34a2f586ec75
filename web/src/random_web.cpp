// The random source of the browser build: the page's crypto.getRandomValues, which the module
// imports. It cannot fail short of throwing, which ends the call in the worker that made it.
#include "random/random.h"

extern "C" __attribute__((import_module("env"), import_name("random_fill"))) void randomFill(
    std::uint8_t* out, std::size_t bytes);

namespace stamp::random {

std::error_code fill(std::span<std::uint8_t> out) noexcept {
    // getRandomValues gives at most 65536 bytes a call.
    while (!out.empty()) {
        const std::size_t n = out.size() < 65536 ? out.size() : 65536;
        randomFill(out.data(), n);
        out = out.subspan(n);
    }
    return {};
}

}  // namespace stamp::random
