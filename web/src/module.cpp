// The WebAssembly module of the browser build: one search's attempts, one call at a time.
//
// A Web Worker owns one instance (one 64 MiB working array) and calls `stamp_attempts` for a few
// attempts at a time, returning to its event loop in between, so that a page can stop it at once
// and no call runs on after the worker is told to stop. Every attempt is the library's own
// (core/work.h), on the page's clock, with the nonce from random::fill (the page's
// crypto.getRandomValues here).
#include <cstdint>
#include <new>
#include <string>
#include <system_error>

#include "argon2/argon2id.h"
#include "core/codes.h"
#include "core/format.h"
#include "core/work.h"

namespace {

using namespace stamp::detail;

// What one instance keeps from one call to the next.
struct Instance {
    stamp::argon2::Context context{kMemoryKiB, kLanes, {.threads = 1, .kernel = nullptr}};
    std::string resource;
    std::string salt;
    std::uint64_t difficulty = 0;
    std::string stamp;
};

Instance* instance = nullptr;

// The clock the page read for the current call: the module has no clock of its own.
std::int64_t pageClock = 0;
std::int64_t readPageClock() noexcept { return pageClock; }

// The module's failures, as the worker script names them: its C library numbers errno values its
// own way, so the script is told one of these instead.
enum Failure : int { kNone = 0, kNoMemory = 1, kInvalid = 2, kTooLarge = 3, kOther = 4 };

int codeOf(std::error_code err) {
    if (!err) return kNone;
    if (err == std::errc::not_enough_memory) return kNoMemory;
    if (err == std::errc::invalid_argument) return kInvalid;
    if (err == std::errc::value_too_large) return kTooLarge;
    return kOther;
}

}  // namespace

extern "C" {

// Makes the instance's working array; 0, or a Failure (kNoMemory when the 64 MiB could not be
// had).
__attribute__((export_name("stamp_open"))) int stampOpen() {
    if (instance) return 0;
    instance = new (std::nothrow) Instance;
    if (!instance) return kNoMemory;
    if (auto err = instance->context.error()) {
        delete instance;
        instance = nullptr;
        return codeOf(err);
    }
    return 0;
}

// Room for the resource's bytes, which the caller writes there before `stamp_start`.
__attribute__((export_name("stamp_resource"))) char* stampResource(std::uint32_t bytes) {
    if (!instance) return nullptr;
    try {
        instance->resource.resize(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return instance->resource.data();
}

// Begins a search for the resource just written; 0 or a Failure.
__attribute__((export_name("stamp_start"))) int stampStart(std::uint32_t difficulty) {
    if (!instance || difficulty > kMaxDifficulty) return kInvalid;
    instance->difficulty = difficulty;
    return codeOf(makeSalt(instance->resource, instance->salt));
}

// Runs up to `count` attempts at the clock reading `clock` (whole seconds). Returns the stamp's
// length once one meets the difficulty (its text at `stamp_text()`), 0 when none did, or minus a
// Failure.
__attribute__((export_name("stamp_attempts"))) int stampAttempts(double clock,
                                                                 std::uint32_t count) {
    if (!instance || instance->salt.size() < kTimestampBytes) return -kInvalid;
    pageClock = static_cast<std::int64_t>(clock);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (auto err = attempt(instance->context, instance->salt, instance->difficulty,
                               instance->stamp, readPageClock))
            return -codeOf(err);
        if (!instance->stamp.empty()) return static_cast<int>(instance->stamp.size());
    }
    return 0;
}

__attribute__((export_name("stamp_text"))) const char* stampText() {
    return instance ? instance->stamp.data() : nullptr;
}

// ---- Checking stamps: the Node package's WebAssembly backend ----------------------------------
//
// The caller writes a stamp's text at `stamp_check_text()` (room for one byte more than any
// stamp, so that longer text is refused as malformed unread) and passes its length, at most
// `stamp_check_room()`. Both calls return 0, a refusal numbered as stamp::errc numbers it, or
// minus a Failure; on 0 the stamp's clock is `stamp_clock()`.

namespace {

char checkText[kMaxStampBytes + 1];
Fields checked;

constexpr int kDigestMismatch = 4;  // stamp::errc::digest_mismatch

int refusal(std::uint32_t length, std::uint32_t required) {
    return static_cast<int>(cheapRefusal({checkText, length}, required, checked));
}

}  // namespace

__attribute__((export_name("stamp_check_text"))) char* stampCheckText() { return checkText; }
__attribute__((export_name("stamp_check_room"))) std::uint32_t stampCheckRoom() {
    return sizeof checkText;
}
__attribute__((export_name("stamp_clock"))) double stampClock() {
    return static_cast<double>(checked.clock);
}

// The cheap refusals alone: no working array is needed, so a Verifier runs these before it
// spends a look-up in its store or waits for a derivation.
__attribute__((export_name("stamp_refusal"))) int stampRefusal(std::uint32_t length,
                                                               std::uint32_t required) {
    return refusal(length, required);
}

// What Verify does: the cheap refusals, then the derivation for the resource written at
// `stamp_resource` on this instance's working array (`stamp_open` first).
__attribute__((export_name("stamp_verify"))) int stampVerify(std::uint32_t length,
                                                             std::uint32_t required) {
    if (!instance) return -kInvalid;
    if (int refused = refusal(length, required)) return refused;
    if (auto err = makeSalt(instance->resource, instance->salt)) return -codeOf(err);
    setClock(instance->salt, checked.clock);
    Digest digest{};
    if (auto err = instance->context.derive(workParams(checked.nonce, instance->salt), digest))
        return -codeOf(err);
    if (!equalInConstantTime(digest, checked.digest)) return kDigestMismatch;
    return 0;
}

// ---- The library's table -----------------------------------------------------------------------

// The codes, messages and limits as JSON (core/codes.h): `stamp_table_length()` bytes at
// `stamp_table()`; 0 bytes only when memory ran out.
__attribute__((export_name("stamp_table"))) const char* stampTable() { return tableJson().data(); }
__attribute__((export_name("stamp_table_length"))) std::uint32_t stampTableLength() {
    return static_cast<std::uint32_t>(tableJson().size());
}

}  // extern "C"
