#include "stamp.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <new>
#include <string>

#include "argon2/argon2id.h"
#include "random/random.h"
#include "stamp_format.h"

namespace stamp {
namespace {

// The constants of the work and the helpers that write a stamp's fields: one copy for PoW and
// Verify, beside the parser.
using namespace detail;

// Whole seconds since the Unix epoch, rounded down: half a second before it reads -1.
std::int64_t wallClockSeconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // tv_nsec is in [0, 1e9), so tv_sec is already the floor.
    return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty, std::string_view resource) {
    if (difficulty > kMaxDifficulty) return {{}, std::make_error_code(std::errc::invalid_argument)};
    if (resource.size() > kMaxResourceBytes)
        return {{}, std::make_error_code(std::errc::value_too_large)};

    // One working array and one team of lane workers serve every attempt of this call.
    argon2::Context context(kMemoryKiB, kLanes);
    if (auto err = context.error()) return {{}, err};

    std::string salt(kTimestampBytes, '\0');
    salt.append(resource);
    for (;;) {
        const std::int64_t initialTime = wallClockSeconds();
        const auto clock = static_cast<std::uint64_t>(initialTime);  // two's complement
        for (std::size_t i = 0; i < kTimestampBytes; ++i)
            salt[i] = static_cast<char>(static_cast<std::uint8_t>(clock >> (8 * i)));

        std::array<std::uint8_t, kNonceBytes> nonce{};
        if (auto err = random::fill(nonce)) return {{}, err};

        argon2::Params params;
        params.password = nonce;
        params.salt = {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()};
        params.passes = kPasses;
        params.memoryKiB = kMemoryKiB;
        params.lanes = kLanes;
        std::array<std::uint8_t, kDigestBytes> digest{};
        if (auto err = context.derive(params, digest)) return {{}, err};

        if (!meetsDifficulty(digest, difficulty)) continue;

        std::string stamp;
        stamp.reserve(2 * (kNonceBytes + kDigestBytes) + 48);
        appendDecimal(stamp, difficulty);
        stamp.push_back(':');
        appendDecimal(stamp, initialTime);
        stamp.push_back(':');
        appendHex(stamp, nonce);
        stamp.push_back(':');
        appendHex(stamp, digest);
        return {stamp, {}};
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
        }
        return "unknown stamp error";
    }
};

// Every byte is looked at, whatever the first difference, so the time tells nothing about where
// a forged digest goes wrong.
bool equalInConstantTime(const Digest& a, const Digest& b) noexcept {
    unsigned difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
    // Keep the compiler from turning the loop into an early exit.
    asm volatile("" : "+r"(difference));
    return difference == 0;
}

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

std::pair<std::int64_t, std::error_code> Verify(std::string_view stamp, std::string_view resource,
                                                std::uint64_t difficulty) noexcept {
    // The cheap refusals come first and take no memory: a server calls this on strangers' text.
    Fields fields;
    if (!parse(stamp, fields)) return {0, errc::malformed};
    if (fields.difficulty < difficulty) return {0, errc::below_required};
    if (!meetsDifficulty(fields.digest, fields.difficulty)) return {0, errc::prefix_missing};
    if (resource.size() > kMaxResourceBytes)
        return {0, std::make_error_code(std::errc::value_too_large)};

    std::string salt;
    try {
        salt.reserve(kTimestampBytes + resource.size());
    } catch (const std::bad_alloc&) {
        return {0, std::make_error_code(std::errc::not_enough_memory)};
    }
    const auto clock = static_cast<std::uint64_t>(fields.clock);  // two's complement
    for (std::size_t i = 0; i < kTimestampBytes; ++i)
        salt.push_back(static_cast<char>(static_cast<std::uint8_t>(clock >> (8 * i))));
    salt.append(resource);

    argon2::Params params;
    params.password = fields.nonce;
    params.salt = {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()};
    params.passes = kPasses;
    params.memoryKiB = kMemoryKiB;
    params.lanes = kLanes;
    Digest digest{};
    if (auto err = argon2::argon2id(params, digest)) return {0, err};
    if (!equalInConstantTime(digest, fields.digest)) return {0, errc::digest_mismatch};
    return {fields.clock, {}};
}

}  // namespace stamp
