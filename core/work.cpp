/*
 * Carries one attempt from clock reading to stamp text, and sorts out bad stamps before a
 * derivation is spent on them. attempt() writes the clock into a salt that makeSalt() laid out,
 * derives from a fresh nonce and hands a digest that meets the difficulty to formatStamp();
 * cheapRefusal() goes the other way, from text to fields. Nothing is kept between calls: the
 * caller owns the context, salt and strings, so one salt serves attempt after attempt.
 */
#include "core/work.h"

#include <time.h>

#include <new>

#include "random/random.h"

namespace stamp::detail {

std::int64_t wallClockSeconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // tv_nsec is in [0, 1e9), so tv_sec is already the floor.
    return static_cast<std::int64_t>(now.tv_sec);
}

std::error_code makeSalt(std::string_view resource, std::string& salt) noexcept {
    if (resource.size() > kMaxResourceBytes)
        return std::make_error_code(std::errc::value_too_large);
    try {
        // Reserving the full size here confines allocation failure to this try; the assign and
        // append below then fit.
        salt.reserve(kTimestampBytes + resource.size());
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    salt.assign(kTimestampBytes, '\0');
    salt.append(resource);
    return {};
}

void setClock(std::string& salt, std::int64_t clock) noexcept {
    const auto bits = static_cast<std::uint64_t>(clock);
    // Lowest byte first: clock 258 (0x0102) becomes 2, 1, then six zeros. The salt must already
    // hold these bytes.
    for (std::size_t i = 0; i < kTimestampBytes; ++i)
        salt[i] = static_cast<char>(static_cast<std::uint8_t>(bits >> (8 * i)));
}

argon2::Params workParams(argon2::Bytes nonce, const std::string& salt) noexcept {
    argon2::Params params;
    params.password = nonce;
    params.salt = {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()};
    params.passes = kPasses;
    params.memoryKiB = kMemoryKiB;
    params.lanes = kLanes;
    return params;
}

bool equalInConstantTime(const Digest& a, const Digest& b) noexcept {
    unsigned difference = 0;
    // A differing bit, once ORed in, stays: 0x41 against 0x43 leaves 2, whatever follows.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
    // Keep the compiler from turning the loop into an early exit.
    asm volatile("" : "+r"(difference));
    return difference == 0;
}

std::error_code formatStamp(const Fields& fields, std::string& out) noexcept {
    try {
        out.clear();
        out.reserve(kMaxStampBytes);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    appendStamp(out, fields);  // within the reserved room: no allocation
    return {};
}

std::error_code attempt(argon2::Context& context, std::string& salt, std::uint64_t difficulty,
                        std::string& stamp, ClockReading clock) noexcept {
    // Cleared first, so an error or a miss never leaves an earlier attempt's text behind.
    stamp.clear();
    const std::int64_t initialTime = clock();
    setClock(salt, initialTime);

    Nonce nonce{};
    if (auto err = random::fill(nonce)) return err;

    Digest digest{};
    if (auto err = context.derive(workParams(nonce, salt), digest)) return err;

    if (!meetsDifficulty(digest, difficulty)) return {};
    // The stamp carries the very reading that went into the salt; a second one could differ, and
    // the digest would not match it.
    return formatStamp({difficulty, initialTime, nonce, digest}, stamp);
}

Refusal cheapRefusal(std::string_view text, std::uint64_t required, Fields& fields) noexcept {
    // A server calls this on strangers' text: text longer than any stamp is refused before the
    // parser reads a byte of it.
    if (text.size() > kMaxStampBytes) return Refusal::malformed;
    if (!parse(text, fields)) return Refusal::malformed;
    if (fields.difficulty < required) return Refusal::below_required;
    // Tested against the claimed difficulty, not the required one: a stamp claiming 5 where 3 is
    // required must still meet 5.
    if (!meetsDifficulty(fields.digest, fields.difficulty)) return Refusal::prefix_missing;
    return Refusal::none;
}

}  // namespace stamp::detail
