#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "stamp.h"
#include "tests/stamp_check.h"

namespace stamp::testing {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kNonce = "0123456789abcdef0f1e2d3c4b5a6978";
constexpr std::string_view kDigest =
    "00fedcba98765432100123456789abcdeffedcba9876543210112233445566ff";

std::string stampOf(std::string_view difficulty, std::string_view clock,
                    std::string_view nonce = kNonce, std::string_view digest = kDigest) {
    return std::string(difficulty) + ":" + std::string(clock) + ":" + std::string(nonce) + ":" +
           std::string(digest);
}

// Splits a stamp at its colons; tests below rebuild it with one field changed.
std::vector<std::string> fieldsOf(const std::string& stamp) {
    std::vector<std::string> fields(1);
    for (char c : stamp) {
        if (c == ':')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields;
}

std::string join(const std::vector<std::string>& fields) {
    return stampOf(fields.at(0), fields.at(1), fields.at(2), fields.at(3));
}

// Another lower-case hex digit in place of the one at `pos`.
std::string withHexChanged(std::string text, std::size_t pos) {
    text.at(pos) = text[pos] == 'f'   ? 'e'
                   : text[pos] == '9' ? 'a'
                                      : static_cast<char>(text[pos] + 1);
    return text;
}

std::size_t leadingZeros(std::string_view digest) { return digest.find_first_not_of('0'); }

// ---- The parser -------------------------------------------------------------------------------

TEST(Parse, ReadsTheFormPoWWrites) {
    struct Case {
        std::string text;
        std::uint64_t difficulty;
        std::int64_t clock;
    } cases[] = {
        {stampOf("0", "0"), 0, 0},
        {stampOf("2", "1797921225"), 2, 1797921225},
        {stampOf("64", "-1"), 64, -1},
        {stampOf("10", "9223372036854775807"), 10, std::numeric_limits<std::int64_t>::max()},
        {stampOf("1", "-9223372036854775808"), 1, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        detail::Fields f;
        ASSERT_TRUE(detail::parse(c.text, f)) << c.text;
        EXPECT_EQ(f.difficulty, c.difficulty) << c.text;
        EXPECT_EQ(f.clock, c.clock) << c.text;
        // Bytes in order, high nibble first.
        EXPECT_EQ(hex(ByteVector(f.nonce.begin(), f.nonce.end())), kNonce) << c.text;
        EXPECT_EQ(hex(ByteVector(f.digest.begin(), f.digest.end())), kDigest) << c.text;
    }
}

// Every spelling PoW never writes. Verify must refuse each as malformed.
struct Malformed {
    const char* what;
    std::string text;
};

std::vector<Malformed> malformedStamps() {
    const std::string good = stampOf("2", "1797921225");
    std::string upperNonce(kNonce), upperDigest(kDigest);
    upperNonce[31] = 'F';
    upperDigest[10] = 'A';
    return {
        {"empty text", ""},
        {"one colon short", "2:1797921225:" + std::string(kNonce)},
        {"missing field between colons", "2::" + std::string(kNonce) + ":" + std::string(kDigest)},
        {"extra colon at the end", good + ":"},
        {"extra field", good + ":00"},
        {"colon at the start", ":" + good},
        {"two colons as a separator",
         stampOf("2", "1797921225", kNonce, std::string(":").append(kDigest))},
        {"trailing line feed", good + "\n"},
        {"trailing CR LF", good + "\r\n"},
        {"trailing space", good + " "},
        {"leading space", " " + good},
        {"space after a colon", stampOf("2", " 1797921225")},
        {"NUL at the end", good + std::string(1, '\0')},
        // Field 1.
        {"difficulty empty", stampOf("", "1797921225")},
        {"difficulty with +", stampOf("+2", "1797921225")},
        {"difficulty negative", stampOf("-2", "1797921225")},
        {"difficulty leading zero", stampOf("02", "1797921225")},
        {"difficulty 00", stampOf("00", "1797921225")},
        {"difficulty above 64", stampOf("65", "1797921225")},
        {"difficulty 2^64", stampOf("18446744073709551616", "1797921225")},
        {"difficulty 2^64 + 2", stampOf("18446744073709551618", "1797921225")},
        {"difficulty in hex", stampOf("0x2", "1797921225")},
        {"difficulty non-digit", stampOf("2a", "1797921225")},
        // Field 2.
        {"clock empty", stampOf("2", "")},
        {"clock with +", stampOf("2", "+1797921225")},
        {"clock -0", stampOf("2", "-0")},
        {"clock - alone", stampOf("2", "-")},
        {"clock leading zero", stampOf("2", "01797921225")},
        {"clock 00", stampOf("2", "00")},
        {"clock -01", stampOf("2", "-01")},
        {"clock --1", stampOf("2", "--1")},
        {"clock 2^63", stampOf("2", "9223372036854775808")},
        {"clock -2^63 - 1", stampOf("2", "-9223372036854775809")},
        {"clock 2^64", stampOf("2", "18446744073709551616")},
        {"clock with a fraction", stampOf("2", "1797921225.5")},
        // Field 3.
        {"nonce empty", stampOf("2", "1797921225", "")},
        {"nonce 31 characters", stampOf("2", "1797921225", kNonce.substr(1))},
        {"nonce 33 characters", stampOf("2", "1797921225", std::string(kNonce) + "0")},
        {"nonce upper case", stampOf("2", "1797921225", upperNonce)},
        {"nonce non-hex", stampOf("2", "1797921225", std::string("g").append(kNonce.substr(1)))},
        {"nonce with a space",
         stampOf("2", "1797921225", std::string(" ").append(kNonce.substr(1)))},
        // Field 4.
        {"digest empty", stampOf("2", "1797921225", kNonce, "")},
        {"digest 63 characters", stampOf("2", "1797921225", kNonce, kDigest.substr(1))},
        {"digest 65 characters", stampOf("2", "1797921225", kNonce, std::string(kDigest) + "0")},
        {"digest upper case", stampOf("2", "1797921225", kNonce, upperDigest)},
        {"digest non-hex",
         stampOf("2", "1797921225", kNonce, std::string(kDigest.substr(1)) + "z")},
        {"digest with a NUL",
         stampOf("2", "1797921225", kNonce, std::string(kDigest.substr(1)) + std::string(1, '\0'))},
    };
}

TEST(Parse, RefusesEveryOtherSpelling) {
    for (const auto& m : malformedStamps()) {
        detail::Fields f;
        EXPECT_FALSE(detail::parse(m.text, f)) << m.what;
        auto [clock, err] = Verify(m.text, "test", 0);
        EXPECT_EQ(err, errc::malformed) << m.what;
        EXPECT_EQ(clock, 0) << m.what;
    }
}

// ---- Verify on minted stamps ------------------------------------------------------------------

struct Minted {
    std::uint64_t difficulty;
    std::string resource;
    std::string stamp;
};

// A stamp from PoW, minted on first use and kept for the program's later tests. Under ctest each
// test runs in a process of its own, so each mints only what it asks for (difficulty 2 is 256
// derivations, which counts under the sanitizers).
const Minted& mint(std::uint64_t difficulty, std::string_view resource) {
    static std::deque<Minted> minted;
    for (const Minted& m : minted)
        if (m.difficulty == difficulty && m.resource == resource) return m;
    auto [w, err] = PoW(difficulty, resource);
    EXPECT_FALSE(err) << err.message();
    return minted.emplace_back(Minted{difficulty, std::string(resource), w});
}

constexpr std::string_view kBinary = "a\0b\xff\xc3("sv;  // NUL and invalid UTF-8

TEST(VerifyMinted, AcceptsAStampForItsResourceAndNoOther) {
    for (const Minted& m :
         {mint(0, "test"), mint(1, "test"), mint(2, "test"), mint(1, kBinary), mint(1, "")}) {
        ASSERT_TRUE(IsValidStamp(m.stamp, m.difficulty, m.resource));
        const std::int64_t clockField = std::stoll(fieldsOf(m.stamp).at(1));
        for (std::uint64_t required = 0; required <= m.difficulty; ++required) {
            auto [clock, err] = Verify(m.stamp, m.resource, required);
            EXPECT_FALSE(err) << m.stamp << " at " << required << ": " << err.message();
            EXPECT_EQ(clock, clockField) << m.stamp;
        }
        // Other resources: one byte more, one byte less, one byte changed.
        std::vector<std::string> others{m.resource + std::string(1, '\0')};
        if (!m.resource.empty()) {
            others.push_back(m.resource.substr(0, m.resource.size() - 1));
            others.push_back(m.resource);
            others.back().back() ^= 1;
        }
        for (const std::string& other : others) {
            auto [clock, err] = Verify(m.stamp, other, m.difficulty);
            EXPECT_EQ(err, errc::digest_mismatch)
                << m.stamp << " for a resource of " << other.size() << " bytes";
            EXPECT_EQ(clock, 0);
        }
    }
}

TEST(VerifyMinted, RefusesAStampBelowTheRequiredDifficulty) {
    for (const Minted& m : {mint(0, "test"), mint(1, kBinary)}) {
        for (std::uint64_t required : {m.difficulty + 1, std::uint64_t{64}, std::uint64_t{65},
                                       std::numeric_limits<std::uint64_t>::max()}) {
            auto [clock, err] = Verify(m.stamp, m.resource, required);
            EXPECT_EQ(err, errc::below_required) << m.stamp << " at " << required;
            EXPECT_EQ(clock, 0);
        }
    }
}

TEST(VerifyMinted, RefusesEachFieldAltered) {
    const Minted& m = mint(1, "test");
    const auto f = fieldsOf(m.stamp);
    const std::int64_t clock = std::stoll(f[1]);
    const std::size_t zeros = leadingZeros(f[3]);
    ASSERT_GE(zeros, 1u);

    struct Case {
        const char* what;
        std::vector<std::string> fields;
        std::error_code expected;
    } cases[] = {
        {"difficulty raised past the digest's zeros",
         {std::to_string(zeros + 1), f[1], f[2], f[3]},
         errc::prefix_missing},
        {"clock one later", {f[0], std::to_string(clock + 1), f[2], f[3]}, errc::digest_mismatch},
        {"clock one earlier", {f[0], std::to_string(clock - 1), f[2], f[3]}, errc::digest_mismatch},
        {"clock negated", {f[0], std::to_string(-clock), f[2], f[3]}, errc::digest_mismatch},
        {"nonce's first digit", {f[0], f[1], withHexChanged(f[2], 0), f[3]}, errc::digest_mismatch},
        {"nonce's last digit", {f[0], f[1], withHexChanged(f[2], 31), f[3]}, errc::digest_mismatch},
        {"digest's last digit",
         {f[0], f[1], f[2], withHexChanged(f[3], 63)},
         errc::digest_mismatch},
        {"digest's first non-zero digit",
         {f[0], f[1], f[2], withHexChanged(f[3], zeros)},
         errc::digest_mismatch},
    };
    for (const auto& c : cases) {
        auto [got, err] = Verify(join(c.fields), m.resource, 1);
        EXPECT_EQ(err, c.expected) << c.what << ": " << join(c.fields);
        EXPECT_EQ(got, 0) << c.what;
    }

    // The difficulty is not an input of the derivation: a stamp that claims less than its digest
    // shows is still true, and passes as long as the claim meets the requirement.
    const std::string lowered = join({"0", f[1], f[2], f[3]});
    EXPECT_EQ(Verify(lowered, m.resource, 0), std::make_pair(clock, std::error_code()));
    EXPECT_EQ(Verify(lowered, m.resource, 1).second, errc::below_required);
}

TEST(VerifyMinted, ADigestWhosePrefixLiesIsCaught) {
    // Fewer zeros than claimed: refused without deriving.
    const Minted& zero = mint(0, "test");
    auto f = fieldsOf(zero.stamp);
    f[0] = std::to_string(leadingZeros(f[3]) + 1);
    EXPECT_EQ(Verify(join(f), zero.resource, 0).second, errc::prefix_missing) << join(f);

    // Zeros written over the digest to meet the claim: only the derivation can tell.
    const Minted& one = mint(1, "test");
    f = fieldsOf(one.stamp);
    const std::size_t zeros = leadingZeros(f[3]);
    f[3][zeros] = '0';
    f[0] = std::to_string(zeros + 1);
    EXPECT_EQ(Verify(join(f), one.resource, 1).second, errc::digest_mismatch) << join(f);
}

// ---- Cost: what is refused cheaply takes no memory ---------------------------------------------

// Address space this process has mapped.
std::uint64_t mappedBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child whose address space cannot grow by 64 MiB, every cheap refusal still comes back as
// itself, while a stamp that passes the cheap checks fails for want of memory: so none of the
// refusals got as far as the derivation's working array.
TEST(Verify, CheapRefusalsNeverReachTheDerivation) {
    const std::string wellFormed = stampOf("2", "1797921225");  // passes every cheap check
    struct Case {
        std::string stamp;
        std::string_view resource;
        std::uint64_t required;
        std::error_code expected;
    };
    std::vector<Case> cases;
    for (const auto& m : malformedStamps()) cases.push_back({m.text, "test", 0, errc::malformed});
    cases.push_back({wellFormed, "test", 3, errc::below_required});
    cases.push_back({stampOf("3", "1797921225"), "test", 0, errc::prefix_missing});
    const char byte = 'x';
    cases.push_back({wellFormed, std::string_view(&byte, 0xffffffffULL - 7), 0,
                     std::make_error_code(std::errc::value_too_large)});
    // The control: the limit does stop a derivation.
    cases.push_back({wellFormed, "test", 2, std::make_error_code(std::errc::not_enough_memory)});

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{mappedBytes() + (32u << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(255);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto [clock, err] = Verify(cases[i].stamp, cases[i].resource, cases[i].required);
            if (err != cases[i].expected || clock != 0) _exit(static_cast<int>(i + 1));
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    const int failed = WEXITSTATUS(status);
    ASSERT_NE(failed, 255) << "setrlimit failed";
    EXPECT_EQ(failed, 0) << "case " << failed - 1 << " ("
                         << (failed > 0 ? cases[failed - 1].stamp : "") << ") went wrong";
}

TEST(Verify, ErrorsSpeakForThemselves) {
    for (errc e :
         {errc::malformed, errc::below_required, errc::prefix_missing, errc::digest_mismatch}) {
        const std::error_code err = e;
        EXPECT_STREQ(err.category().name(), "stamp");
        EXPECT_FALSE(err.message().empty());
        EXPECT_NE(err, std::error_code(static_cast<int>(e), std::generic_category()));
    }
    EXPECT_NE(std::error_code(errc::malformed).message(),
              std::error_code(errc::digest_mismatch).message());
}

}  // namespace
}  // namespace stamp::testing
