// The WebAssembly module of the Node package's server side (the WebAssembly backend,
// node/wasm/backend.js): the library's own stamp::Challenges and its table of codes, built from
// the same sources as the native library, for where no native addon loads. The derivations run
// in the browser's module (web/src/module.cpp), one instance per thread; this one runs on the
// JavaScript thread and holds no working array.
//
// Bytes go in and out through one scratch buffer (`stamp_scratch(n)` makes room for n bytes and
// gives its address). A function that fails returns minus a Failure (as web/src/module.cpp
// numbers them) or a refusal numbered as stamp::errc numbers it.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/codes.h"
#include "stamp.h"

namespace {

enum Failure : int { kNone = 0, kNoMemory = 1, kInvalid = 2, kTooLarge = 3, kOther = 4 };

int failureOf(const std::error_code& err) {
    if (!err) return kNone;
    if (err == std::errc::not_enough_memory) return kNoMemory;
    if (err == std::errc::invalid_argument) return kInvalid;
    if (err == std::errc::value_too_large) return kTooLarge;
    return kOther;
}

std::vector<std::uint8_t> scratch;

// The Challenges objects JavaScript holds, by handle (index + 1); a freed slot is empty.
std::vector<std::shared_ptr<const stamp::Challenges>> challenges;

const stamp::Challenges* challengesAt(std::uint32_t handle) {
    if (handle == 0 || handle > challenges.size()) return nullptr;
    return challenges[handle - 1].get();
}

}  // namespace

extern "C" {

__attribute__((export_name("stamp_scratch"))) std::uint8_t* stampScratch(std::uint32_t bytes) {
    try {
        scratch.resize(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return scratch.data();
}

// Challenges for the key in the scratch buffer's first `keyBytes` and, when `previousBytes` is
// not 0, the previous key after it, good for `lifetime` seconds, on the wall clock. Returns a
// handle (above 0) or minus a Failure (kInvalid for a key under 32 bytes or a lifetime <= 0).
__attribute__((export_name("stamp_challenges_make"))) int stampChallengesMake(
    std::uint32_t keyBytes, std::uint32_t previousBytes, double lifetime) {
    if (std::uint64_t{keyBytes} + previousBytes > scratch.size()) return -kInvalid;
    const std::span<const std::uint8_t> key(scratch.data(), keyBytes);
    const std::span<const std::uint8_t> previous(scratch.data() + keyBytes, previousBytes);
    auto [made, err] = stamp::Challenges::make(
        key, std::chrono::seconds(static_cast<std::int64_t>(lifetime)), previous);
    if (err) return -failureOf(err);
    try {
        for (std::size_t i = 0; i < challenges.size(); ++i) {
            if (!challenges[i]) {
                challenges[i] = std::move(made);
                return static_cast<int>(i + 1);
            }
        }
        challenges.push_back(std::move(made));
    } catch (const std::bad_alloc&) {
        return -kNoMemory;
    }
    return static_cast<int>(challenges.size());
}

__attribute__((export_name("stamp_challenges_free"))) void stampChallengesFree(
    std::uint32_t handle) {
    if (challengesAt(handle)) challenges[handle - 1].reset();
}

// A new challenge in the scratch buffer; its length, or minus a Failure.
__attribute__((export_name("stamp_challenges_issue"))) int stampChallengesIssue(
    std::uint32_t handle) {
    const stamp::Challenges* c = challengesAt(handle);
    if (!c) return -kInvalid;
    auto [text, err] = c->issue();
    if (err) return -failureOf(err);
    if (!stampScratch(static_cast<std::uint32_t>(text.size()))) return -kNoMemory;
    std::copy(text.begin(), text.end(), scratch.begin());
    return static_cast<int>(text.size());
}

// Checks the `length` bytes of the scratch buffer as a challenge: 0, or the refusal.
__attribute__((export_name("stamp_challenges_check"))) int stampChallengesCheck(
    std::uint32_t handle, std::uint32_t length) {
    const stamp::Challenges* c = challengesAt(handle);
    if (!c || length > scratch.size()) return -kInvalid;
    const std::error_code err = c->check({reinterpret_cast<const char*>(scratch.data()), length});
    if (err.category() == stamp::category()) return err.value();
    return -failureOf(err);
}

// The codes, messages and limits as JSON: `stamp_table_length()` bytes at `stamp_table()`.
__attribute__((export_name("stamp_table"))) const char* stampTable() {
    return stamp::detail::tableJson().data();
}
__attribute__((export_name("stamp_table_length"))) std::uint32_t stampTableLength() {
    return static_cast<std::uint32_t>(stamp::detail::tableJson().size());
}

}  // extern "C"
