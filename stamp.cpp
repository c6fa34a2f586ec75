/*
 * Mints stamps and checks them without any server state. PoW builds a salt from the resource and
 * repeats attempts on one Argon2 context until one gives a stamp; Verify parses a stamp, rebuilds
 * that salt with the stamp's own clock and derives once to compare digests. Precheck stops after
 * the parsing half of Verify. Errors travel as std::error_code, which codeName turns into text,
 * and compile-time checks hold the public codes and limits equal to the internal ones.
 */
#include "stamp.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "argon2/argon2id.h"
#include "core/codes.h"
#include "core/format.h"
#include "core/work.h"
#include "mint/pool.h"
#include "posix/posix.h"
#include "random/random.h"

namespace stamp {

using namespace detail;

std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty,
                                            std::string_view resource) noexcept {
    // Refused before the salt and the context are made, so an out-of-range difficulty costs no
    // working memory.
    if (difficulty > kMaxDifficulty) return {{}, std::make_error_code(std::errc::invalid_argument)};
    std::string salt;
    if (auto err = makeSalt(resource, salt)) return {{}, err};

    // One working array and one team of lane workers serve every attempt of this call.
    argon2::Context context(kMemoryKiB, kLanes);
    // The context reports a failed set-up here, not by throwing, so this must come before the
    // first attempt.
    if (auto err = context.error()) return {{}, err};

    std::string stamp;
    // An attempt that ends with no error and an empty stamp means another round; only an error or
    // a stamp ends the loop.
    do {
        if (auto err = attempt(context, salt, difficulty, stamp)) return {{}, err};
    } while (stamp.empty());
    return {std::move(stamp), {}};
}

// ---- Verify -----------------------------------------------------------------------------------

std::string_view Version() noexcept { return STAMP_VERSION_STRING; }

std::string_view TableJson() noexcept { return tableJson(); }

// The result is empty both for success and for an error of a foreign category, so an empty name
// alone does not prove success.
std::string_view codeName(const std::error_code& err) noexcept {
    if (!err) return {};
    if (err.category() == category()) return name(static_cast<errc>(err.value()));
    if (err.category() == std::generic_category() || err.category() == std::system_category())
        return posix::errnoName(err.value());
    return {};
}

// stamp.h's enumerators and limits are the table's (core/codes.h, core/format.h).
constexpr bool codesAgree() {
    const errc inOrder[] = {errc::malformed,        errc::below_required, errc::prefix_missing,
                            errc::digest_mismatch,  errc::stale,          errc::from_future,
                            errc::replayed,         errc::busy,           errc::store_unavailable,
                            errc::rate_limited,     errc::spend_unknown,  errc::challenge_invalid,
                            errc::challenge_expired};
    // Compared first, because the loop indexes both arrays by the length of kCodes.
    if (std::size(inOrder) != std::size(kCodes)) return false;
    // Values must run from 1 without gaps, in the same order in both lists: busy, at index 7, must
    // be 8 in each.
    for (std::size_t i = 0; i < std::size(kCodes); ++i)
        if (kCodes[i].value != static_cast<int>(i) + 1 ||
            static_cast<int>(inOrder[i]) != kCodes[i].value)
            return false;
    return true;
}
static_assert(codesAgree());
static_assert(limits::kMaxDifficulty == detail::kMaxDifficulty &&
              limits::kMaxStampBytes == detail::kMaxStampBytes &&
              limits::kMaxResourceBytes == detail::kMaxResourceBytes &&
              limits::kWorkBytes == detail::kWorkBytes &&
              limits::kChallengeChars == detail::kChallengeChars &&
              Challenges::kChars == detail::kChallengeChars &&
              limits::kMinKeyBytes == detail::kMinKeyBytes &&
              limits::kMaxInFlight == detail::kMaxInFlight);

// Verify and Precheck cast a Refusal straight to errc, which is right only while these values
// match.
static_assert(static_cast<errc>(Refusal::malformed) == errc::malformed &&
              static_cast<errc>(Refusal::below_required) == errc::below_required &&
              static_cast<errc>(Refusal::prefix_missing) == errc::prefix_missing);

// Neither freshness nor replay is judged here: the stamp's clock is returned on success, and the
// caller must do both.
std::pair<std::int64_t, std::error_code> Verify(std::string_view stamp, std::string_view resource,
                                                std::uint64_t difficulty) noexcept {
    // The cheap refusals come first and take no memory: a server calls this on strangers' text.
    Fields fields;
    if (const Refusal refusal = cheapRefusal(stamp, difficulty, fields); refusal != Refusal::none)
        return {0, static_cast<errc>(refusal)};
    std::string salt;
    if (auto err = makeSalt(resource, salt)) return {0, err};
    // The clock must be in the salt before the derivation, since the digest depends on it.
    setClock(salt, fields.clock);

    // A warm context when the process has one idle (mint/pool.h): no 64 MiB mapped per call.
    const Lease context(0);
    if (auto err = context.error()) return {0, err};
    Digest digest{};
    if (auto err = context->derive(workParams(fields.nonce, salt), digest)) return {0, err};
    if (!equalInConstantTime(digest, fields.digest)) return {0, errc::digest_mismatch};
    return {fields.clock, {}};
}

// Success means only that the cheap checks passed; the digest is not derived, so Verify may still
// answer digest_mismatch.
std::error_code Precheck(std::string_view stamp, std::uint64_t difficulty) noexcept {
    Fields fields;
    if (const Refusal refusal = cheapRefusal(stamp, difficulty, fields); refusal != Refusal::none)
        return static_cast<errc>(refusal);
    return {};
}

RandomBlockedHook SetRandomBlockedHook(RandomBlockedHook hook) noexcept {
    return random::setBlockedHook(hook);
}

}  // namespace stamp
