// Inside the library: the steps of one attempt that PoW, Mint and the verifiers share. Not
// installed; stamp.h is the API.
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

}  // namespace stamp::detail

#endif
