// stamp: memory-hard proof-of-work stamps.
//
// A stamp is one line of ASCII text, "difficulty:clock:nonce:digest", showing that an Argon2id
// derivation (version 0x13, t=1, m=65536 KiB, p=4, 32-byte tag) was computed, on average
// 16^difficulty times, for a resource string. The password is the 16-byte nonce; the salt is the
// clock reading as 8 bytes little-endian followed by the resource's bytes. The resource itself is
// not part of the stamp: whoever checks a stamp must know it.
#ifndef STAMP_STAMP_H
#define STAMP_STAMP_H

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace stamp {

// Mints a stamp for `resource` whose digest, in lower-case hexadecimal, begins with `difficulty`
// "0" characters. Attempts run until one succeeds; each reads the clock, draws a fresh nonce and
// derives one digest.
//
//   difficulty  0 to 64: leading "0" hex digits demanded of the digest.
//   resource    raw bytes of any content (NUL and non-UTF-8 included), at most 2^32 - 9 bytes.
//
// Returns the stamp and no error, or an empty string and:
//   std::errc::invalid_argument    difficulty above 64 (it could never be met; nothing derived);
//   std::errc::value_too_large     resource too long for an Argon2id salt;
//   std::errc::not_enough_memory   the 64 MiB working array could not be had;
//   the random source's own error, unchanged, if the kernel's random source failed.
//
// Cost: blocks the caller for 16^difficulty attempts on average; one attempt fills 64 MiB (a few
// to tens of milliseconds with up to four threads). Safe to call from several threads at once:
// calls share nothing.
std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty, std::string_view resource);

}  // namespace stamp

#endif
