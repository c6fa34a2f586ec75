#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "stamp.h"

// Every allocation of this program is counted, so a test can show that a call makes none. Not
// under a sanitizer, whose own operator new the replacement would be mixed with.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STAMP_COUNT_ALLOCATIONS 0
#else
#define STAMP_COUNT_ALLOCATIONS 1
#endif
namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

#if STAMP_COUNT_ALLOCATIONS
// The replacements pair with each other; GCC, seeing free() inlined where a delete was written,
// takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes iota(std::size_t n, std::uint8_t first = 0) {
    Bytes v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// A clock the test moves.
struct Clock {
    std::shared_ptr<std::atomic<std::int64_t>> at =
        std::make_shared<std::atomic<std::int64_t>>(1'900'000'000);
    std::function<std::int64_t()> fn() const {
        return [at = at] { return at->load(); };
    }
    void set(std::int64_t t) const { at->store(t); }
};

std::shared_ptr<const Challenges> make(const Bytes& key, std::chrono::seconds lifetime,
                                       const Clock& clock, const Bytes& previous = {}) {
    auto [c, err] = Challenges::make(key, lifetime, previous, clock.fn());
    EXPECT_FALSE(err) << err.message();
    return c;
}

std::string issue(const Challenges& c) {
    auto [text, err] = c.issue();
    EXPECT_FALSE(err) << err.message();
    return text;
}

// Another base64url character in place of the one at `at`.
std::string alter(std::string s, std::size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
}

TEST(Challenges, MakeRefusesShortKeysAndNoLifetime) {
    const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);
    struct Case {
        const char* name;
        Bytes key;
        std::chrono::seconds lifetime;
        Bytes previous;
        bool ok;
    };
    const Case cases[] = {
        {"32-byte key", iota(32), 60s, {}, true},
        {"key longer than BLAKE2b takes", iota(200), 60s, {}, true},
        {"31-byte key", iota(31), 60s, {}, false},
        {"empty key", {}, 60s, {}, false},
        {"zero lifetime", iota(32), 0s, {}, false},
        {"negative lifetime", iota(32), -5s, {}, false},
        {"31-byte previous key", iota(32), 60s, iota(31), false},
        {"32-byte previous key", iota(32), 60s, iota(32, 1), true},
    };
    for (const auto& c : cases) {
        auto [made, err] = Challenges::make(c.key, c.lifetime, c.previous);
        if (c.ok) {
            EXPECT_FALSE(err) << c.name << ": " << err.message();
            EXPECT_TRUE(made) << c.name;
        } else {
            EXPECT_EQ(err, invalid) << c.name;
            EXPECT_FALSE(made) << c.name;
        }
    }
}

TEST(Challenges, IssuesDistinctBase64UrlChallengesThatCheck) {
    auto c = Challenges::make(iota(32), 60s).first;
    ASSERT_TRUE(c);
    std::string previous;
    for (int i = 0; i < 50; ++i) {
        const std::string text = issue(*c);
        ASSERT_EQ(text.size(), Challenges::kChars);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_"),
                  std::string::npos)
            << text;
        EXPECT_NE(text, previous);  // the random part
        EXPECT_FALSE(c->check(text)) << text;
        previous = text;
    }
}

// Challenges made outside the library from the format's definition, with Python's
// hashlib.blake2b(body, key=key, digest_size=32) over version 1, expiry 2'000'000'000 as 8 bytes
// little-endian and the random part 100..115, in base64url; a key over 64 bytes hashed first
// with blake2b(key).digest().
TEST(Challenges, AcceptsChallengesSignedByAnIndependentBlake2b) {
    const Clock clock;
    const auto shortKey = make(iota(32), 60s, clock);
    Bytes longKey(100);
    for (std::size_t i = 0; i < longKey.size(); ++i)
        longKey[i] = static_cast<std::uint8_t>(i % 251);
    const auto longKeyed = make(longKey, 60s, clock);
    const std::string byShortKey =
        "AQCUNXcAAAAAZGVmZ2hpamtsbW5vcHFyc-uCvZocT3neHI333OQnc5N6N09mDHNZQJoxzL2NY4NE";
    const std::string byLongKey =
        "AQCUNXcAAAAAZGVmZ2hpamtsbW5vcHFyc8Iyb5jlsiqixfUF9d_eeNnv_icfeAjB140CyFG1E-xG";
    EXPECT_FALSE(shortKey->check(byShortKey));
    EXPECT_FALSE(longKeyed->check(byLongKey));
    EXPECT_EQ(shortKey->check(byLongKey), errc::challenge_invalid);
    EXPECT_EQ(longKeyed->check(byShortKey), errc::challenge_invalid);
    clock.set(1'999'999'999);
    EXPECT_FALSE(shortKey->check(byShortKey));
    clock.set(2'000'000'000);  // the expiry itself is past
    EXPECT_EQ(shortKey->check(byShortKey), errc::challenge_expired);
}

// Version 2, made the same way: expiry 2'000'000'000, the difficulty byte, random part 100..114.
TEST(Challenges, ReadsTheSignedDifficultyOfAnIndependentlyMadeChallenge) {
    const Clock clock;
    const auto c = make(iota(32), 60s, clock);
    const struct {
        const char* name;
        const char* text;
        std::uint64_t difficulty;
        std::error_code want;
    } cases[] = {
        {"difficulty 5",
         "AgCUNXcAAAAABWRlZmdoaWprbG1ub3BxcnsV5B4yDkKaXD1LdmTOK8Uzfr5V6gx82bL8P8fIaP7_",
         5,
         {}},
        {"difficulty 64",
         "AgCUNXcAAAAAQGRlZmdoaWprbG1ub3BxcksetJFVnDJtIOeAL3gjGEodVIy4wNiFYsTZwutHSqVO",
         64,
         {}},
        // Signed, but no stamp could meet it.
        {"difficulty 65",
         "AgCUNXcAAAAAQWRlZmdoaWprbG1ub3Bxcq98Z8ymRj7kXxHvxdMZFgtoYZNExUYib84uHDBakgRR", 0,
         errc::challenge_invalid},
        {"version 3",
         "AwCUNXcAAAAABWRlZmdoaWprbG1ub3Bxcu9wyVRV3pS_TN4gzBi0x3HaQf8P0GOYb5SbSWq4UyMd", 0,
         errc::challenge_invalid},
        // Version 1 carries none: the byte in that place is random.
        {"version 1",
         "AQCUNXcAAAAAZGVmZ2hpamtsbW5vcHFyc-uCvZocT3neHI333OQnc5N6N09mDHNZQJoxzL2NY4NE",
         0,
         {}},
    };
    for (const auto& k : cases) {
        const auto [difficulty, err] = c->difficultyOf(k.text);
        EXPECT_EQ(err, k.want) << k.name;
        EXPECT_EQ(difficulty, k.difficulty) << k.name;
        EXPECT_EQ(c->check(k.text), k.want) << k.name;
    }
}

TEST(Challenges, IssuesWithTheDifficultyAsked) {
    const Clock clock;
    const auto c = make(iota(32), 60s, clock);
    for (std::uint64_t d : {0u, 1u, 7u, 64u}) {
        const auto [text, err] = c->issue(d);
        ASSERT_FALSE(err) << d;
        EXPECT_EQ(text.size(), Challenges::kChars);
        EXPECT_EQ(c->difficultyOf(text), std::make_pair(d, std::error_code{}));
    }
    const auto [text, err] = c->issue(65);
    EXPECT_EQ(err, std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(text.empty());
}

TEST(Challenges, RefusesForgedAlteredAndExpiredChallenges) {
    const Clock clock;
    const auto c = make(iota(32), 60s, clock);
    const auto other = make(iota(32, 1), 60s, clock);
    const std::string good = issue(*c);
    const std::string expired = (clock.set(clock.at->load() - 61), issue(*c));
    clock.set(1'900'000'000);

    // Character i holds bits 6i..6i+5 of the 57 bytes: version (byte 0), expiry (1-8),
    // difficulty (9), random part (10-24), MAC (25-56).
    const struct {
        const char* name;
        std::string text;
        std::error_code want;
    } cases[] = {
        {"good", good, {}},
        {"altered version", alter(good, 0), errc::challenge_invalid},
        {"altered expiry", alter(good, 5), errc::challenge_invalid},
        {"altered difficulty", alter(good, 12), errc::challenge_invalid},
        {"altered random part", alter(good, 20), errc::challenge_invalid},
        {"altered MAC", alter(good, 40), errc::challenge_invalid},
        {"altered last character", alter(good, 75), errc::challenge_invalid},
        {"a character outside base64url", good.substr(0, 30) + "+" + good.substr(31),
         errc::challenge_invalid},
        {"a colon", good.substr(0, 30) + ":" + good.substr(31), errc::challenge_invalid},
        {"truncated", good.substr(0, 75), errc::challenge_invalid},
        {"one character more", good + "A", errc::challenge_invalid},
        {"empty", "", errc::challenge_invalid},
        {"signed by another key", issue(*other), errc::challenge_invalid},
        {"expired", expired, errc::challenge_expired},
        // The MAC comes first: an expired challenge whose expiry was pushed on is a forgery.
        {"expired, expiry altered", alter(expired, 5), errc::challenge_invalid},
    };
    for (const auto& k : cases) EXPECT_EQ(c->check(k.text), k.want) << k.name << ": " << k.text;
}

TEST(Challenges, RotatedKeyAcceptsThePreviousKeysChallengesForOneLifetime) {
    const Clock clock;
    const Bytes oldKey = iota(32), newKey = iota(40, 7);
    const auto before = make(oldKey, 600s, clock);
    const std::string signedBefore = issue(*before);  // good for 600 s

    clock.set(1'900'000'100);
    const auto rotated = make(newKey, 60s, clock, oldKey);
    const auto withoutGrace = make(newKey, 60s, clock);
    const std::string signedAfter = issue(*rotated);
    EXPECT_FALSE(rotated->check(signedBefore));
    EXPECT_FALSE(rotated->check(signedAfter));
    EXPECT_EQ(withoutGrace->check(signedBefore), errc::challenge_invalid);
    EXPECT_EQ(before->check(signedAfter), errc::challenge_invalid);

    clock.set(1'900'000'159);  // the grace's last second
    EXPECT_FALSE(rotated->check(signedBefore));
    EXPECT_FALSE(rotated->check(signedAfter));
    clock.set(1'900'000'160);  // one lifetime after the rotation, the old key is no longer trusted
    EXPECT_EQ(rotated->check(signedBefore), errc::challenge_invalid);
    EXPECT_EQ(rotated->check(signedAfter), errc::challenge_expired);
}

// A farm of servers rotated one by one, each some seconds after the last, all within the window:
// every challenge any of them issues, at any second, is accepted by every one of them until it
// expires.
TEST(Challenges, ARollingRotationWithinTheWindowRefusesNobody) {
    const Clock clock;
    const Bytes oldKey = iota(32), newKey = iota(32, 50);
    constexpr std::int64_t kStart = 1'900'000'000, kWindow = 30, kLifetime = 20;
    constexpr std::int64_t rotatedAt[] = {0, 7, 18, 29};  // seconds after kStart
    std::vector<std::shared_ptr<const Challenges>> servers;
    for (std::size_t i = 0; i < std::size(rotatedAt); ++i)
        servers.push_back(make(oldKey, std::chrono::seconds{kLifetime}, clock));

    struct Issued {
        std::string text;
        std::int64_t at;
    };
    std::vector<Issued> issued;
    for (std::int64_t t = kStart; t < kStart + 3 * kWindow + 2 * kLifetime; ++t) {
        clock.set(t);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (t == kStart + rotatedAt[i]) {
                auto [c, err] = Challenges::make(newKey, std::chrono::seconds{kLifetime}, oldKey,
                                                 clock.fn(), std::chrono::seconds{kWindow});
                ASSERT_FALSE(err);
                servers[i] = c;
            }
        }
        for (const auto& server : servers) issued.push_back({issue(*server), t});
        for (const Issued& c : issued) {
            if (t >= c.at + kLifetime) continue;
            for (std::size_t i = 0; i < servers.size(); ++i)
                ASSERT_FALSE(servers[i]->check(c.text))
                    << "server " << i << " at +" << t - kStart << " refused one issued at +"
                    << c.at - kStart;
        }
    }
    // Once every server signs with the new key, the old one's challenges are refused.
    const auto oldOnly = make(oldKey, std::chrono::seconds{kLifetime}, clock);
    for (const auto& server : servers)
        EXPECT_EQ(server->check(issue(*oldOnly)), errc::challenge_invalid);
}

TEST(Challenges, CheckTakesNoMemory) {
    if (!STAMP_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under a sanitizer";
    const Clock clock;
    const auto rotated = make(iota(32), 60s, clock, iota(32, 9));
    const std::string good = issue(*rotated), bad = alter(good, 40);
    const std::size_t before = allocations.load();
    std::error_code a, b, c;
    for (int i = 0; i < 100; ++i) {
        a = rotated->check(good);
        b = rotated->check(bad);
        c = rotated->check("short");
    }
    EXPECT_EQ(allocations.load(), before);
    (void)issue(*rotated);  // the counter does count: the challenge's text is allocated
    EXPECT_GT(allocations.load(), before);
    EXPECT_FALSE(a);
    EXPECT_EQ(b, errc::challenge_invalid);
    EXPECT_EQ(c, errc::challenge_invalid);
}

// The Verifier refuses a resource without a live challenge before it looks at the stamp, and
// its spent store refuses a solved challenge's stamp the second time.
TEST(Challenges, VerifierChecksTheChallengeFirstAndSpendsTheStampOnce) {
    const Clock clock;
    clock.set(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count());
    const auto challenges = make(iota(32), 60s, clock);
    VerifierOptions options;
    options.difficulty = 0;
    options.concurrency = 1;
    options.challenges = challenges;
    Verifier verifier(options);

    const std::string alone = issue(*challenges);
    const std::string bound = issue(*challenges) + ":[\"form\",\"Ada\",\"a: b\"]";
    const std::string forged = alter(alone, 40);
    const std::string stale = (clock.set(clock.at->load() - 61), issue(*challenges));
    clock.set(clock.at->load() + 61);

    const std::string forAlone = PoW(0, alone).first;
    const std::string forBound = PoW(0, bound).first;
    const std::string forForged = PoW(0, forged).first;
    const std::string forStale = PoW(0, stale).first;

    EXPECT_FALSE(verifier.check(forAlone, alone).second);
    EXPECT_FALSE(verifier.check(forBound, bound).second);
    EXPECT_EQ(verifier.check(forAlone, alone).second, errc::replayed);
    EXPECT_EQ(verifier.check(forBound, bound).second, errc::replayed);
    // Another form's text on the same challenge is another resource: the derivation says no.
    EXPECT_EQ(
        verifier.check(PoW(0, bound).first, issue(*challenges) + ":[\"form\",\"Eve\"]").second,
        errc::digest_mismatch);
    EXPECT_EQ(verifier.check(forForged, forged).second, errc::challenge_invalid);
    EXPECT_EQ(verifier.check(forStale, stale).second, errc::challenge_expired);
    EXPECT_EQ(verifier.check("junk", "no challenge here").second, errc::challenge_invalid);
    EXPECT_EQ(verifier.check("junk", forged + ":text").second, errc::challenge_invalid);
    EXPECT_EQ(verifier.check("junk", alone).second, errc::malformed);
}

// The challenge's difficulty raises the Verifier's, never lowers it.
TEST(Challenges, VerifierRequiresTheChallengesDifficultyAboveItsOwn) {
    const auto challenges = Challenges::make(iota(32), 60s).first;
    ASSERT_TRUE(challenges);
    const auto verifierAt = [&](std::uint64_t floor) {
        VerifierOptions options;
        options.difficulty = floor;
        options.concurrency = 1;
        options.challenges = challenges;
        return std::make_unique<Verifier>(options);
    };
    const auto demanding = [&](std::uint64_t d) {
        auto [text, err] = challenges->issue(d);
        EXPECT_FALSE(err);
        return text;
    };
    const struct {
        const char* name;
        std::uint64_t floor, demanded, minted;
        std::error_code want;
    } cases[] = {
        {"meets the challenge's", 0, 1, 1, {}},
        {"below the challenge's", 0, 1, 0, errc::below_required},
        {"the challenge cannot lower the floor", 1, 0, 0, errc::below_required},
        {"above both", 0, 0, 1, {}},
    };
    for (const auto& k : cases) {
        const std::string resource = demanding(k.demanded) + ":form";
        const std::string stamp = PoW(k.minted, resource).first;
        EXPECT_EQ(verifierAt(k.floor)->check(stamp, resource).second, k.want) << k.name;
    }
}

}  // namespace
}  // namespace stamp::testing
