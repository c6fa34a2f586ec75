// libFuzzer target for the stamp parser, the part of Verify that reads strangers' text before
// anything else. It checks both directions of "one spelling per value":
//   - whatever the parser accepts, writing its fields back the way PoW does reproduces the input
//     byte for byte (so no sign, leading zero, upper case or stray byte gets through), and its
//     difficulty is at most 64;
//   - whatever PoW could write, here built from the input's bytes, the parser accepts, giving the
//     same fields back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/format.h"

namespace {

using namespace stamp::detail;

std::string write(const Fields& f) {
    std::string text;
    appendStamp(text, f);
    if (text.size() > kMaxStampBytes) __builtin_trap();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Fields parsed;
    if (parse(text, parsed)) {
        if (parsed.difficulty > kMaxDifficulty) __builtin_trap();
        if (write(parsed) != text) __builtin_trap();
    }

    if (size >= 1 + 8 + kNonceBytes + kDigestBytes) {
        Fields minted;
        minted.difficulty = data[0] % (kMaxDifficulty + 1);
        std::memcpy(&minted.clock, data + 1, 8);
        std::memcpy(minted.nonce.data(), data + 9, kNonceBytes);
        std::memcpy(minted.digest.data(), data + 9 + kNonceBytes, kDigestBytes);
        Fields back;
        if (!parse(write(minted), back) || !(back == minted)) __builtin_trap();
    }
    return 0;
}
