// Inside the library: the steps of one attempt that PoW, Mint and the browser module share, and
// the cheap refusals that Verify and Verifier share. Not installed; stamp.h is the API. This file
// and core/work.cpp are also built for the browser, whose C++ library cannot compile stamp.h, so
// neither includes it.
#ifndef STAMP_CORE_WORK_H
#define STAMP_CORE_WORK_H

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "argon2/argon2id.h"
#include "core/format.h"

namespace stamp::detail {

// Whole seconds since the Unix epoch, rounded down: half a second before it reads -1.
std::int64_t wallClockSeconds() noexcept;

// The salt is the clock reading, 8 bytes little-endian two's complement, then the resource's
// bytes. makeSalt makes room for the clock and copies the resource (std::errc::value_too_large
// when it is too long, std::errc::not_enough_memory); setClock fills the clock in for an attempt.
std::error_code makeSalt(std::string_view resource, std::string& salt) noexcept;
void setClock(std::string& salt, std::int64_t clock) noexcept;

// The fixed parameters of the work, for one nonce and salt (which must outlive the result).
argon2::Params workParams(argon2::Bytes nonce, const std::string& salt) noexcept;

// Every byte is looked at, whatever the first difference, so the time tells nothing about where
// a forged digest goes wrong.
bool equalInConstantTime(const Digest& a, const Digest& b) noexcept;

// The stamp's text for `fields`, or std::errc::not_enough_memory when it cannot be had.
std::error_code formatStamp(const Fields& fields, std::string& out) noexcept;

// Where an attempt reads the clock: the wall clock, or (in the browser) the page's.
using ClockReading = std::int64_t (*)() noexcept;

// One attempt, the unit of every search: the clock read into `salt` (made by makeSalt for the
// resource), a fresh nonce, one derivation on `context`, the difficulty test and, when it is met,
// the stamp's text in `stamp`. No error and an empty `stamp` when the digest missed; the error
// of the step that failed otherwise (the random source's own, unchanged).
std::error_code attempt(argon2::Context& context, std::string& salt, std::uint64_t difficulty,
                        std::string& stamp, ClockReading clock = wallClockSeconds) noexcept;

// The refusals that cost no memory and no derivation, numbered as stamp::errc numbers them
// (stamp.cpp checks that they agree), so a caller hands one on as static_cast<errc>(refusal).
enum class Refusal { none = 0, malformed = 1, below_required = 2, prefix_missing = 3 };

// The cheap checks of a stamp someone sent, in the order Verify and Verifier make them: text
// longer than any stamp (refused before a byte of it is read), any spelling but PoW's, a
// difficulty below `required`, a digest without the "0"s its difficulty claims. On none,
// `fields` holds the stamp's fields.
Refusal cheapRefusal(std::string_view text, std::uint64_t required, Fields& fields) noexcept;

}  // namespace stamp::detail

#endif
