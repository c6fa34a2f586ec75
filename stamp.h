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
//   std::errc::not_enough_memory   the 64 MiB working array (or room for the salt or the stamp)
//                                  could not be had;
//   the random source's own error, unchanged, if the kernel's random source failed.
//
// Cost: blocks the caller for 16^difficulty attempts on average; one attempt fills 64 MiB (a few
// to tens of milliseconds with up to four threads). Safe to call from several threads at once:
// calls share nothing.
std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty,
                                            std::string_view resource) noexcept;

// ---- Verify -----------------------------------------------------------------------------------

// Why Verify rejected a stamp. Errors of the category named "stamp"; compare with `==`, e.g.
// `err == stamp::errc::malformed`.
enum class errc {
    malformed = 1,        // not "difficulty:clock:nonce:digest" in the form PoW writes
    below_required = 2,   // the stamp's difficulty is below the one required of it
    prefix_missing = 3,   // the digest lacks the "0" characters its own difficulty claims
    digest_mismatch = 4,  // the derivation does not give the digest: forged, altered, or
                          // minted for another resource
};

const std::error_category& category() noexcept;
std::error_code make_error_code(errc e) noexcept;

// Checks a stamp that someone sends: that it is a stamp PoW could have minted for `resource`
// with at least `difficulty` "0" characters leading its digest.
//
//   stamp       the stamp's text alone, without a line end (strip it before calling).
//   resource    the bytes the stamp must have been minted for, exactly as given to PoW.
//   difficulty  the least difficulty accepted. A stamp of higher difficulty is accepted too; any
//               stamp is rejected when it is above 64.
//
// Returns the stamp's clock reading (seconds since the Unix epoch, as PoW read it; apply your own
// freshness window) and no error, or 0 and:
//   errc::malformed                 any other spelling than PoW's: signs, leading zeros, spaces,
//                                   line ends, upper-case hex, wrong lengths or field counts, a
//                                   difficulty above 64, a clock outside signed 64 bits;
//   errc::below_required            well formed, but its difficulty is below `difficulty`;
//   errc::prefix_missing            its digest does not start with as many "0" as it claims;
//   errc::digest_mismatch           the derivation gives another digest;
//   std::errc::value_too_large      `resource` is longer than any stamp can be minted for;
//   std::errc::not_enough_memory    the 64 MiB working array (or the salt's copy of `resource`)
//                                   could not be had.
//
// Cost: the checks are made in that order, and all but the last cost well under a microsecond,
// take no memory and start no thread, so a stranger's junk is cheap to refuse. A stamp that passes
// them costs one derivation: 64 MiB and a few to tens of milliseconds with up to four threads. The
// digest is compared in constant time. Safe to call from several threads at once.
std::pair<std::int64_t, std::error_code> Verify(std::string_view stamp, std::string_view resource,
                                                std::uint64_t difficulty) noexcept;

}  // namespace stamp

template <>
struct std::is_error_code_enum<stamp::errc> : std::true_type {};

#endif
