#include "stamp.h"

#include <cstdint>
#include <string>
#include <utility>

#include "argon2/argon2id.h"
#include "core/format.h"
#include "core/work.h"
#include "mint/pool.h"
#include "posix/posix.h"
#include "random/random.h"

namespace stamp {

using namespace detail;

std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty,
                                            std::string_view resource) noexcept {
    if (difficulty > kMaxDifficulty) return {{}, std::make_error_code(std::errc::invalid_argument)};
    std::string salt;
    if (auto err = makeSalt(resource, salt)) return {{}, err};

    // One working array and one team of lane workers serve every attempt of this call.
    argon2::Context context(kMemoryKiB, kLanes);
    if (auto err = context.error()) return {{}, err};

    std::string stamp;
    do {
        if (auto err = attempt(context, salt, difficulty, stamp)) return {{}, err};
    } while (stamp.empty());
    return {std::move(stamp), {}};
}

// ---- Verify -----------------------------------------------------------------------------------

namespace {

// Each error's name, as every binding spells it, and its message: the one list of them.
struct Description {
    std::string_view name;
    const char* message = "unknown stamp error";
};

Description describe(errc e) noexcept {
    switch (e) {
        case errc::malformed:
            return {"malformed", "malformed stamp"};
        case errc::below_required:
            return {"below_required", "stamp difficulty below the required one"};
        case errc::prefix_missing:
            return {"prefix_missing", "stamp digest lacks the zeros its difficulty claims"};
        case errc::digest_mismatch:
            return {"digest_mismatch", "stamp digest does not match"};
        case errc::stale:
            return {"stale", "stamp is too old"};
        case errc::from_future:
            return {"from_future", "stamp clock is ahead of ours"};
        case errc::replayed:
            return {"replayed", "stamp already spent"};
        case errc::busy:
            return {"busy", "too many stamps being checked; try again later"};
        case errc::store_unavailable:
            return {"store_unavailable", "spent-stamp store unavailable"};
        case errc::rate_limited:
            return {"rate_limited", "too many forged stamps from this client; try again later"};
        case errc::spend_unknown:
            return {"spend_unknown", "stamp may have been spent already; mint a new one"};
        case errc::challenge_invalid:
            return {"challenge_invalid", "challenge not issued here"};
        case errc::challenge_expired:
            return {"challenge_expired", "challenge expired"};
    }
    return {};
}

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "stamp"; }
    std::string message(int value) const override {
        return describe(static_cast<errc>(value)).message;
    }
};

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

std::string_view name(errc e) noexcept { return describe(e).name; }

std::string_view codeName(const std::error_code& err) noexcept {
    if (!err) return {};
    if (err.category() == category()) return name(static_cast<errc>(err.value()));
    if (err.category() == std::generic_category() || err.category() == std::system_category())
        return posix::errnoName(err.value());
    return {};
}

static_assert(static_cast<errc>(Refusal::malformed) == errc::malformed &&
              static_cast<errc>(Refusal::below_required) == errc::below_required &&
              static_cast<errc>(Refusal::prefix_missing) == errc::prefix_missing);

std::pair<std::int64_t, std::error_code> Verify(std::string_view stamp, std::string_view resource,
                                                std::uint64_t difficulty) noexcept {
    // The cheap refusals come first and take no memory: a server calls this on strangers' text.
    Fields fields;
    if (const Refusal refusal = cheapRefusal(stamp, difficulty, fields); refusal != Refusal::none)
        return {0, static_cast<errc>(refusal)};
    std::string salt;
    if (auto err = makeSalt(resource, salt)) return {0, err};
    setClock(salt, fields.clock);

    // A warm context when the process has one idle (mint/pool.h): no 64 MiB mapped per call.
    const Lease context(0);
    if (auto err = context.error()) return {0, err};
    Digest digest{};
    if (auto err = context->derive(workParams(fields.nonce, salt), digest)) return {0, err};
    if (!equalInConstantTime(digest, fields.digest)) return {0, errc::digest_mismatch};
    return {fields.clock, {}};
}

RandomBlockedHook SetRandomBlockedHook(RandomBlockedHook hook) noexcept {
    return random::setBlockedHook(hook);
}

}  // namespace stamp
