#include "stamp.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "argon2/argon2id.h"
#include "random/random.h"
#include "core/format.h"
#include "core/work.h"

namespace stamp {
namespace detail {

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

}  // namespace detail

using namespace detail;

std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty,
                                            std::string_view resource) noexcept {
    if (difficulty > kMaxDifficulty) return {{}, std::make_error_code(std::errc::invalid_argument)};
    std::string salt;
    if (auto err = makeSalt(resource, salt)) return {{}, err};

    // One working array and one team of lane workers serve every attempt of this call.
    argon2::Context context(kMemoryKiB, kLanes);
    if (auto err = context.error()) return {{}, err};

    for (;;) {
        const std::int64_t initialTime = wallClockSeconds();
        setClock(salt, initialTime);

        Nonce nonce{};
        if (auto err = random::fill(nonce)) return {{}, err};

        Digest digest{};
        if (auto err = context.derive(workParams(nonce, salt), digest)) return {{}, err};

        if (!meetsDifficulty(digest, difficulty)) continue;

        std::string stamp;
        if (auto err = formatStamp({difficulty, initialTime, nonce, digest}, stamp))
            return {{}, err};
        return {std::move(stamp), {}};
    }
}

// ---- Verify -----------------------------------------------------------------------------------

namespace {

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "stamp"; }
    std::string message(int value) const override {
        switch (static_cast<errc>(value)) {
            case errc::malformed:
                return "malformed stamp";
            case errc::below_required:
                return "stamp difficulty below the required one";
            case errc::prefix_missing:
                return "stamp digest lacks the zeros its difficulty claims";
            case errc::digest_mismatch:
                return "stamp digest does not match";
            case errc::stale:
                return "stamp is too old";
            case errc::from_future:
                return "stamp clock is ahead of ours";
            case errc::replayed:
                return "stamp already spent";
            case errc::busy:
                return "too many stamps being checked; try again later";
            case errc::store_unavailable:
                return "spent-stamp store unavailable";
            case errc::challenge_invalid:
                return "challenge not issued here";
            case errc::challenge_expired:
                return "challenge expired";
        }
        return "unknown stamp error";
    }
};

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

std::pair<std::int64_t, std::error_code> Verify(std::string_view stamp, std::string_view resource,
                                                std::uint64_t difficulty) noexcept {
    // The cheap refusals come first and take no memory: a server calls this on strangers' text.
    // Text longer than any stamp is refused before the parser reads a byte of it.
    if (stamp.size() > kMaxStampBytes) return {0, errc::malformed};
    Fields fields;
    if (!parse(stamp, fields)) return {0, errc::malformed};
    if (fields.difficulty < difficulty) return {0, errc::below_required};
    if (!meetsDifficulty(fields.digest, fields.difficulty)) return {0, errc::prefix_missing};
    std::string salt;
    if (auto err = makeSalt(resource, salt)) return {0, err};
    setClock(salt, fields.clock);

    Digest digest{};
    if (auto err = argon2::argon2id(workParams(fields.nonce, salt), digest)) return {0, err};
    if (!equalInConstantTime(digest, fields.digest)) return {0, errc::digest_mismatch};
    return {fields.clock, {}};
}

RandomBlockedHook SetRandomBlockedHook(RandomBlockedHook hook) noexcept {
    return random::setBlockedHook(hook);
}

}  // namespace stamp
