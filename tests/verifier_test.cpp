#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stamp.h"
#include "tests/verifier_util.h"

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;

// A store that can be told to fail, in front of a real memory store.
class FlakyStore final : public SpentStore {
  public:
    bool failLookup = false, failSpend = false;
    std::error_code lookup(std::string_view key) noexcept override {
        return failLookup ? errc::store_unavailable : inner_->lookup(key);
    }
    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        return failSpend ? errc::store_unavailable : inner_->spend(key, expiry);
    }

  private:
    std::shared_ptr<SpentStore> inner_ = MemorySpentStore();
};

VerifierOptions at(std::int64_t now, std::uint64_t difficulty = 0) {
    VerifierOptions o;
    o.difficulty = difficulty;
    o.concurrency = 1;
    o.now = [now] { return now; };
    return o;
}

TEST(Verifier, RefusesEachWayBeforeAccepting) {
    const std::string& good = minted(0);
    const std::int64_t t = clockOf(good);
    const char byte = 'x';
    const std::string_view hugeResource(&byte, 0xffffffffULL - 7);  // its length only is read

    struct Case {
        const char* what;
        std::string stamp;
        std::string_view resource;
        VerifierOptions options;
        std::error_code expected;
        bool failLookup = false, failSpend = false;
    } cases[] = {
        {"junk", "hello", "test", at(t), errc::malformed},
        {"a line end", good + "\n", "test", at(t), errc::malformed},
        {"122 bytes", good + std::string(122 - good.size(), '0'), "test", at(t), errc::malformed},
        {"below the required difficulty", good, "test", at(t, 1), errc::below_required},
        {"prefix claimed but missing", relabel(forged(t, 0), "1"), "test", at(t),
         errc::prefix_missing},
        {"one second past maxAge", good, "test", at(t + 601), errc::stale},
        {"more than maxSkew ahead", good, "test", at(t - 61), errc::from_future},
        {"resource too long", good, hugeResource, at(t),
         std::make_error_code(std::errc::value_too_large)},
        {"forged digest", forged(t, 1), "test", at(t), errc::digest_mismatch},
        {"another resource", good, "tesT", at(t), errc::digest_mismatch},
        {"store down at the look-up", good, "test", at(t), errc::store_unavailable, true},
        {"store down at the spend", good, "test", at(t), errc::store_unavailable, false, true},
        // The edges of the window are inside it.
        {"exactly maxAge old", good, "test", at(t + 600), {}},
        {"exactly maxSkew ahead", good, "test", at(t - 60), {}},
    };
    for (auto& c : cases) {
        auto store = std::make_shared<FlakyStore>();
        store->failLookup = c.failLookup;
        store->failSpend = c.failSpend;
        c.options.spent = store;
        Verifier v(c.options);
        EXPECT_EQ(checkWithOracle(v, c.stamp, c.resource), c.expected) << c.what;
    }
}

TEST(Verifier, SpendsAStampOnceByItsWork) {
    // Difficulty 1, so that the same work can be relabelled 0 and still verify.
    auto [one, err] = PoW(1, "test");
    ASSERT_FALSE(err);
    const std::int64_t t = clockOf(one);
    Verifier v(at(t));
    // Refused for another resource first: a stamp that did not verify is not recorded.
    EXPECT_EQ(v.check(one, "other").second, errc::digest_mismatch);
    EXPECT_EQ(checkWithOracle(v, one), std::error_code());
    EXPECT_EQ(v.check(one, "test").second, errc::replayed);
    EXPECT_EQ(v.check(relabel(one, "0"), "test").second, errc::replayed);
    // Another stamp is unaffected.
    EXPECT_EQ(checkWithOracle(v, minted(0)), std::error_code());
}

TEST(Verifier, TwoCopiesCheckedAtOnceOneIsAccepted) {
    for (int round = 0; round < 4; ++round) {
        const std::string& s = minted(static_cast<std::size_t>(round));
        VerifierOptions o = at(clockOf(s));
        o.concurrency = 2;
        Verifier v(o);
        std::latch start(2);
        std::error_code results[2];
        std::vector<std::jthread> threads;
        for (auto& r : results)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                r = v.check(s, "test").second;
            });
        threads.clear();
        const int accepted = !results[0] + !results[1];
        EXPECT_EQ(accepted, 1) << results[0].message() << " / " << results[1].message();
        for (const auto& r : results) EXPECT_TRUE(!r || r == errc::replayed) << r.message();
        EXPECT_TRUE(IsValidStamp(s, 0, "test"));
    }
}

// Resident memory of this process now.
std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kShadowFactor = 8;  // TSan: about 5.5 bytes resident per array byte
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kShadowFactor = 2;
#else
constexpr std::uint64_t kShadowFactor = 1;
#endif

// Many threads sending forged stamps that pass every cheap check: one slot serves them, the rest
// are told busy within maxWait, and memory stays near one working array (unbounded, the same
// flood would hold 16 of them).
TEST(Verifier, FloodIsAnsweredBusyWithinMaxWaitInBoundedMemory) {
    constexpr int kThreads = 16;
    const auto maxWait = 20ms;
    const std::int64_t t = 1'800'000'000;
    VerifierOptions o = at(t);
    o.maxWait = maxWait;
    const std::uint64_t before = residentBytes();
    std::uint64_t peak = before;
    Verifier v(o);

    std::atomic<std::uint64_t> next{0}, busy{0}, mismatch{0}, other{0};
    std::atomic<std::int64_t> slowestBusyUs{0};
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                // Made before the flood and sent in turn (a forgery is never spent, so each is
                // derived whenever it gets a slot): busy answers come in microseconds, and a
                // string made for each would show as growth under ASan, whose quarantine holds
                // freed memory back.
                std::vector<std::string> stamps;
                for (int k = 0; k < 64; ++k) stamps.push_back(forged(t, next++));
                for (std::size_t k = 0; std::chrono::steady_clock::now() < end; ++k) {
                    const std::string& s = stamps[k % stamps.size()];
                    const auto start = std::chrono::steady_clock::now();
                    const std::error_code err = v.check(s, "test").second;
                    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
                    if (err == errc::busy) {
                        ++busy;
                        std::int64_t seen = slowestBusyUs.load();
                        while (us > seen && !slowestBusyUs.compare_exchange_weak(seen, us)) {
                        }
                    } else if (err == errc::digest_mismatch) {
                        ++mismatch;
                    } else {
                        ++other;
                    }
                }
            });
        while (std::chrono::steady_clock::now() < end) {
            peak = std::max(peak, residentBytes());
            std::this_thread::sleep_for(5ms);
        }
    }
    const std::uint64_t grown = peak - before;
    EXPECT_GT(busy.load(), 0u);
    EXPECT_GT(mismatch.load(), 0u);
    EXPECT_EQ(other.load(), 0u);
    // maxWait plus room for a loaded two-core machine to schedule the thread back.
    EXPECT_LT(slowestBusyUs.load(), 20'000 + 400'000);
    EXPECT_LT(grown, kShadowFactor * (64u << 20) + (64u << 20)) << grown / (1 << 20) << " MiB";
    std::printf("flood: %llu busy, %llu derived, slowest busy %lld us, peak grew %llu MiB\n",
                static_cast<unsigned long long>(busy.load()),
                static_cast<unsigned long long>(mismatch.load()),
                static_cast<long long>(slowestBusyUs.load()),
                static_cast<unsigned long long>(grown >> 20));
}

// Callers in a closed loop on one slot, never told busy: served in turn, as they queued, so
// that no caller's next check overtakes another's waiting one. Completions are counted per
// caller; until every caller has had its k-th check answered none has its (k+2)-th.
TEST(Verifier, WaitersAreServedInArrivalOrder) {
    constexpr int kCallers = 6, kChecks = 4;
    const std::int64_t t = 1'800'000'000;
    VerifierOptions o = at(t);
    o.maxWait = std::chrono::milliseconds::max();  // saturates: no deadline at all
    Verifier v(o);
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::vector<int> done(kCallers, 0);
    int overtakes = 0;
    std::latch start(kCallers);
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < kCallers; ++c)
            threads.emplace_back([&, c] {
                start.arrive_and_wait();
                for (int k = 0; k < kChecks; ++k) {
                    EXPECT_EQ(v.check(forged(t, next++), "test").second, errc::digest_mismatch);
                    std::lock_guard lock(mutex);
                    ++done[c];
                    overtakes += *std::min_element(done.begin(), done.end()) + 2 <= done[c];
                }
            });
    }
    EXPECT_EQ(overtakes, 0);
}

// A check that could not have a slot within maxWait, by the queue ahead of it, is told busy at
// once rather than after waiting maxWait; the few that fit are served.
TEST(Verifier, BusyIsToldAtOnceWhenTheQueueIsTooLong) {
    constexpr int kCallers = 16;
    const std::int64_t t = 1'800'000'000;
    VerifierOptions o = at(t);
    o.maxWait = std::chrono::hours(1);
    // A derivation's time here, as the Verifier measures it too.
    Verifier probe(o);
    std::vector<double> alone;
    for (int i = 0; i < 4; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(probe.check(forged(t, 100 + i), "test").second, errc::digest_mismatch);
        alone.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(alone.begin(), alone.end());
    const auto maxWait = std::chrono::milliseconds(static_cast<long>(3 * alone[1]) + 1);
    o.maxWait = maxWait;
    Verifier v(o);
    for (int i = 0; i < 3; ++i)  // the slot's context made, and its time measured
        ASSERT_EQ(v.check(forged(t, 200 + i), "test").second, errc::digest_mismatch);

    std::latch start(kCallers);
    std::vector<double> busyMs;
    int served = 0;
    std::mutex mutex;
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < kCallers; ++c)
            threads.emplace_back([&, c] {
                start.arrive_and_wait();
                const auto begun = std::chrono::steady_clock::now();
                const std::error_code err = v.check(forged(t, 300 + c), "test").second;
                const double ms = std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - begun)
                                      .count();
                std::lock_guard lock(mutex);
                if (err == errc::busy) {
                    busyMs.push_back(ms);
                } else {
                    EXPECT_EQ(err, errc::digest_mismatch);
                    ++served;
                }
            });
    }
    EXPECT_GE(served, 1);
    ASSERT_GE(busyMs.size(), kCallers / 2u) << served << " served";
    std::sort(busyMs.begin(), busyMs.end());
    EXPECT_LT(busyMs[busyMs.size() / 2], maxWait.count() / 2.0)
        << "busy answers' median, with maxWait " << maxWait.count() << " ms";
}

// Text longer than any stamp is refused without being read: only its first page is mapped.
TEST(Verifier, LongTextIsRefusedUnread) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t claimed = 64u << 20;
    void* map = ::mmap(nullptr, claimed, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(::mprotect(map, page, PROT_READ | PROT_WRITE), 0);
    const std::string& good = minted(0);
    std::memcpy(map, good.data(), good.size());  // a valid stamp, followed by junk
    const std::string_view text(static_cast<const char*>(map), claimed);
    Verifier v(at(clockOf(good)));
    EXPECT_EQ(v.check(text, "test").second, errc::malformed);
    EXPECT_EQ(Verify(text, "test", 0).second, errc::malformed);
    EXPECT_EQ(Verify(text.substr(0, good.size()), "test", 0).second, std::error_code());
    ::munmap(map, claimed);
}

// A stamp of difficulty 0 with any clock: every nonce meets it, so the oracle alone makes it.
std::string stampAt(std::int64_t clock, std::uint8_t n = 0) {
    ByteVector salt;
    for (int i = 0; i < 8; ++i)
        salt.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(clock) >> (8 * i)));
    const std::string_view resource = "test";
    salt.insert(salt.end(), resource.begin(), resource.end());
    ByteVector nonce = unhex("000102030405060708090a0b0c0d0e00");
    nonce.back() = n;
    const argon2::Params p{nonce, salt, {}, {}, 1, 65536, 4};
    return "0:" + std::to_string(clock) + ":" + hex(nonce) + ":" + hex(oracleArgon2id(p, 32));
}

// Freshness and expiry are judged against the highest reading of the clock: no step of it, back
// or forth, at any moment of a check, lets a spent stamp be accepted again.
TEST(Verifier, NoStepOfTheClockLetsASpentStampBackIn) {
    const std::string& s = minted(0);
    const std::int64_t t = clockOf(s);
    std::atomic<std::int64_t> now{t};
    VerifierOptions o = at(t);
    o.now = [&] { return now.load(); };
    Verifier v(o);

    // An hour forward, a spend there (a sweep of the store), and back.
    ASSERT_EQ(checkWithOracle(v, s), std::error_code());
    now = t + 3600;
    const std::string later = stampAt(t + 3600);
    EXPECT_EQ(checkWithOracle(v, later), std::error_code());
    EXPECT_EQ(v.check(s, "test").second, errc::stale);
    now = t;
    EXPECT_EQ(v.check(s, "test").second, errc::stale);
    EXPECT_EQ(v.check(later, "test").second, errc::replayed);

    // An hour forward between the freshness check and the spend: the store sees the stamp
    // expired and does not keep it, so it must stay stale once the clock is back.
    std::atomic<bool> step{true};
    std::atomic<int> reads{0};
    VerifierOptions o2 = at(t);
    o2.now = [&] { return step && reads++ > 0 ? t + 3600 : t; };
    Verifier w(o2);
    (void)w.check(s, "test");
    step = false;
    EXPECT_EQ(w.check(s, "test").second, errc::stale);
}

// A client that sent a forgery waits, and is refused without a derivation meanwhile; each
// forgery in a row doubles the wait. Other clients, and checks naming no client, are not held.
TEST(Verifier, AForgerWaitsLongerForEachForgery) {
    const std::int64_t t = clockOf(minted(0));
    VerifierOptions o = at(t);
    // Penalties long beside a derivation (seconds under a sanitizer or emulation on a loaded
    // machine), so that only the penalties' own arithmetic decides each answer.
    o.penalty = 1000ms;
    o.maxPenalty = 2000ms;
    Verifier v(o);
    std::uint64_t n = 100;
    EXPECT_EQ(v.check(forged(t, n++), "test", "mallory").second, errc::digest_mismatch);
    EXPECT_EQ(v.check(forged(t, n++), "test", "mallory").second, errc::rate_limited);
    EXPECT_EQ(v.check(minted(0), "test", "mallory").second, errc::rate_limited);
    EXPECT_EQ(v.check("junk", "test", "mallory").second, errc::malformed);  // cheaper still

    std::this_thread::sleep_for(1100ms);  // served: the next one is derived, and doubles it
    EXPECT_EQ(v.check(forged(t, n++), "test", "mallory").second, errc::digest_mismatch);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(v.check(minted(0), "test", "mallory").second, errc::rate_limited);
    // Meanwhile, another client and no client at all are served.
    EXPECT_EQ(v.check(forged(t, n++), "test", "alice").second, errc::digest_mismatch);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(v.check(forged(t, n++), "test").second, errc::digest_mismatch);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(v.check(minted(0), "test", "mallory").second, std::error_code());
}

// Durations of any size saturate: a wait as long as the clock can count, a window that never
// goes stale.
TEST(Verifier, DurationsOfAnySizeAreTaken) {
    VerifierOptions o = at(clockOf(minted(0)));
    o.maxAge = std::chrono::seconds::max();
    o.maxSkew = std::chrono::seconds::max();
    o.maxWait = std::chrono::milliseconds::max();
    Verifier v(o);
    EXPECT_EQ(checkWithOracle(v, minted(0)), std::error_code());
    EXPECT_EQ(checkWithOracle(v, stampAt(0)), std::error_code());
    EXPECT_EQ(v.check(minted(0), "test").second, errc::replayed);
    // One slot, two checks at once: the second waits for it rather than being told busy.
    std::error_code results[2];
    {
        std::latch start(2);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = v.check(forged(clockOf(minted(0)), 7 + i), "test").second;
            });
    }
    for (const auto& r : results) EXPECT_EQ(r, errc::digest_mismatch) << r.message();
}

// ---- The memory store -------------------------------------------------------------------------

TEST(MemorySpentStore, ForgetsOnlyExpiredEntriesAndRefusesWhenFull) {
    std::int64_t now = 100;
    auto store = MemorySpentStore(3, [&now] { return now; });
    ASSERT_TRUE(store);
    const std::error_code ok, replayed = errc::replayed, full = errc::store_unavailable;
    struct Step {
        std::int64_t now;
        char op;  // 's'pend or 'l'ookup
        const char* key;
        std::int64_t expiry;
        std::error_code expected;
    } steps[] = {
        {100, 's', "a", 110, ok},     {100, 's', "b", 120, ok},
        {100, 's', "c", 130, ok},     {100, 's', "a", 999, replayed},
        {100, 's', "d", 140, full},   {100, 'l', "d", 0, ok},
        {100, 's', "e", 100, ok},  // expires at once: not kept, takes no room
        {100, 'l', "e", 0, ok},       {109, 'l', "a", 0, replayed},
        {110, 'l', "a", 0, ok},  // live while now < expiry
        {110, 's', "d", 140, ok},     {110, 's', "a", 150, full},
        {110, 'l', "b", 0, replayed}, {110, 's', "c", 999, replayed},
        {120, 's', "a", 150, ok},     {120, 's', "a", 150, replayed},
    };
    for (const Step& s : steps) {
        now = s.now;
        const std::error_code got =
            s.op == 's' ? store->spend(s.key, s.expiry) : store->lookup(s.key);
        EXPECT_EQ(got, s.expected) << "at " << s.now << ": " << s.op << " " << s.key;
    }
}

// Against a plain model: entries spent again after they expired but before they were swept (so
// listed under two seconds), never-expiring ones, spends already expired, clock jumps that make
// a whole store's worth fall due at once, and the store full. Every answer is exact: a live entry
// is replayed, and a spend is refused as full exactly when maxEntries entries are live.
TEST(MemorySpentStore, AnswersAsAModelThroughExpiryAndFullness) {
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::size_t maxEntries;
        std::uint64_t keys;
        std::uint64_t stepsPerSecond;  // on average; now and then the clock jumps instead
        std::int64_t expiresWithin;
    } cases[] = {
        {40, 120, 25, 30},      // mostly full, few entries per shard
        {3000, 6000, 2000, 4},  // thousands due together: most shards hold many at once
    };
    for (const Case& c : cases) {
        std::int64_t now = 1000;
        auto store = MemorySpentStore(c.maxEntries, [&now] { return now; });
        ASSERT_TRUE(store);
        std::map<std::string, std::int64_t> model;  // the live entries and their expiries
        std::multimap<std::int64_t, std::string> due;
        std::mt19937_64 random(20261226);
        auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(random() % n); };
        for (int step = 0; step < 200'000; ++step) {
            if (pick(c.stepsPerSecond) == 0) now += pick(20) == 0 ? 1 + pick(50) : 1;
            for (auto it = due.begin(); it != due.end() && it->first <= now; it = due.erase(it))
                if (model[it->second] == it->first) model.erase(it->second);
            std::string key = std::to_string(pick(c.keys));
            key.insert(key.begin(), 'k');
            const bool live = model.contains(key);
            if (pick(3) == 0) {
                const std::error_code expected = live ? errc::replayed : std::error_code();
                ASSERT_EQ(store->lookup(key), expected) << "step " << step << " lookup " << key;
                continue;
            }
            std::int64_t expiry = now + pick(c.expiresWithin + 2) - 1;  // some already expired
            if (pick(97) == 0) expiry = kNever;
            std::error_code expected;
            if (live) {
                expected = errc::replayed;
            } else if (expiry > now && model.size() == c.maxEntries) {
                expected = errc::store_unavailable;
            }
            ASSERT_EQ(store->spend(key, expiry), expected)
                << "max " << c.maxEntries << ", step " << step << ": spend " << key << " until "
                << expiry << " at " << now << " with " << model.size() << " live";
            if (!expected && expiry > now) {
                model[key] = expiry;
                due.emplace(expiry, key);
            }
        }
    }
}

TEST(MemorySpentStore, EachKeyIsSpentByOneThread) {
    constexpr int kThreads = 8, kKeys = 2000;
    auto store = MemorySpentStore();
    const std::int64_t far = std::numeric_limits<std::int64_t>::max();
    std::vector<std::atomic<int>> wins(kKeys);
    std::atomic<int> failures{0};
    std::latch start(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int k = 0; k < kKeys; ++k) {
                    const std::error_code err = store->spend("key" + std::to_string(k), far);
                    if (!err)
                        ++wins[k];
                    else if (err != errc::replayed)
                        ++failures;
                }
            });
    }
    EXPECT_EQ(failures.load(), 0);
    for (int k = 0; k < kKeys; ++k) ASSERT_EQ(wins[k].load(), 1) << "key" << k;
}

}  // namespace
}  // namespace stamp::testing
