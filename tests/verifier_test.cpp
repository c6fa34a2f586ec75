#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/rules.h"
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
}

// A clock off at one reading, whichever: the first, the second (within the check or at the next
// check), back or forth by any amount. Whatever the Verifier or its store reads, no stamp is
// accepted twice, with its own store or with a memory store on the same clock.
TEST(Verifier, AClockOffAtOneReadingNeverAcceptsAStampTwice) {
    const std::string& s = minted(0);
    const std::int64_t t = clockOf(s);
    int cases = 0, twice = 0;
    for (std::int64_t offset : {-3600, -601, -61, 61, 601, 3600}) {
        for (int offAt = 1; offAt <= 4; ++offAt) {
            for (bool ownStore : {true, false}) {
                auto reads = std::make_shared<std::atomic<int>>(0);
                VerifierOptions o = at(t);
                o.now = [=] { return ++*reads == offAt ? t + offset : t; };
                if (!ownStore) o.spent = MemorySpentStore(1000, o.now);
                Verifier v(o);
                int accepted = 0;
                for (int i = 0; i < 3; ++i) accepted += !v.check(s, "test").second;
                ++cases;
                twice += accepted > 1;
                EXPECT_LE(accepted, 1) << "off by " << offset << " at reading " << offAt
                                       << (ownStore ? ", own store" : ", memory store");
            }
        }
    }
    EXPECT_EQ(cases, 48);
    EXPECT_EQ(twice, 0);
}

// A forger's address shared with genuine users (a proxy, a NAT): the forger keeps sending from
// several threads, and the genuine users on its key and on another are all served, none refused
// as rate_limited or busy; the forger's stamps keep failing.
TEST(Verifier, GenuineStampsOnAForgersKeyAreServed) {
    const std::int64_t t = clockOf(minted(0));
    VerifierOptions o = at(t);
    o.concurrency = 2;
    o.maxWait = 60s;  // every answer decided by the order, not the machine's speed
    o.maxSkew = 1h;   // stamps minted later in the program, on a slow machine
    Verifier v(o);
    ASSERT_EQ(v.check(forged(t, 1), "test", "shared").second, errc::digest_mismatch);

    std::atomic<bool> stop{false};
    std::atomic<int> forgeries{0}, unexpected{0};
    std::vector<std::error_code> genuine;
    {
        std::vector<std::jthread> forgers;
        for (int f = 0; f < 3; ++f)
            forgers.emplace_back([&, f] {
                for (std::uint64_t n = 0; !stop; ++n) {
                    const auto err =
                        v.check(forged(t, 1000 * (f + 1) + n), "test", "shared").second;
                    err == errc::digest_mismatch ? ++forgeries : ++unexpected;
                }
            });
        for (std::size_t i = 0; i < 6; ++i)
            genuine.push_back(v.check(minted(i), "test", i % 2 ? "other" : "shared").second);
        stop = true;
    }
    for (std::size_t i = 0; i < genuine.size(); ++i)
        EXPECT_EQ(genuine[i], std::error_code()) << "stamp " << i << ": " << genuine[i].message();
    EXPECT_GT(forgeries.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
}

// Many stamps at once from one client, as from every user behind one proxy: all are served, in
// turn, where a cap on the client's checks at once would refuse all but two.
TEST(Verifier, ManyStampsAtOnceFromOneClientAreAllServed) {
    constexpr std::size_t kStamps = 12;
    for (std::size_t i = 0; i < kStamps; ++i) (void)minted(i);
    VerifierOptions o = at(clockOf(minted(0)));
    o.concurrency = 2;
    o.maxWait = 60s;
    o.maxSkew = 1h;
    Verifier v(o);
    std::vector<std::error_code> results(kStamps);
    {
        std::latch start(kStamps);
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < kStamps; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = v.check(minted(i), "test", "10.0.0.1").second;
            });
    }
    for (std::size_t i = 0; i < kStamps; ++i)
        EXPECT_EQ(results[i], std::error_code()) << i << ": " << results[i].message();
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

// A store of the test's own, which knows nothing of processes.
class SetStore final : public SpentStore {
  public:
    std::error_code lookup(std::string_view key) noexcept override {
        std::lock_guard lock(mutex_);
        return spent_.contains(std::string(key)) ? errc::replayed : std::error_code();
    }
    std::error_code spend(std::string_view key, std::int64_t) noexcept override {
        std::lock_guard lock(mutex_);
        return spent_.emplace(key).second ? std::error_code() : errc::replayed;
    }

  private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> spent_;
};

// ThreadSanitizer cannot start threads in the child of a process that has some.
#if !defined(__SANITIZE_THREAD__)
// A pre-fork server: the Verifier and stores are made, and used, before the workers are forked.
// In a worker the memory stores refuse (their spends would be unknown to the other workers) and
// say why; a Verifier on a store that can serve every process derives on slots of its own (the
// parent's lane workers are not in the child).
TEST(Verifier, AForkedChildRefusesInheritedMemoryStoresAndDerivesOnItsOwnSlots) {
    const std::int64_t t = clockOf(minted(0));
    auto memory = MemorySpentStore();
    VerifierOptions own = at(t), onMemory = at(t), onOwnStore = at(t);
    for (VerifierOptions* o : {&own, &onMemory, &onOwnStore}) o->maxSkew = 1h;
    onMemory.spent = memory;
    onOwnStore.spent = std::make_shared<SetStore>();
    Verifier a(own), b(onMemory), c(onOwnStore);
    for (Verifier* v : {&a, &b, &c})
        ASSERT_EQ(v->check(forged(t, 1), "test").second, errc::digest_mismatch);
    ASSERT_FALSE(c.check(minted(0), "test").second);
    (void)minted(3);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(120);  // a hang is a failure, not a stuck suite
        int failed = 0;
        failed |= (a.check(minted(1), "test").second != errc::store_unavailable) << 0;
        failed |= (b.check(minted(1), "test").second != errc::store_unavailable) << 1;
        failed |= (memory->spend("key", t + 600) != errc::store_unavailable) << 2;
        const StoreStatus status = memory->status();
        failed |= (status.error != errc::store_unavailable ||
                   status.detail.find("forked") == std::string::npos)
                  << 3;
        failed |= (c.check(minted(2), "test").second != std::error_code()) << 4;
        failed |= (c.check(forged(t, 2), "test").second != errc::digest_mismatch) << 5;
        failed |= (c.check(minted(0), "test").second != errc::replayed) << 6;
        // A store made in the child serves it.
        failed |= (MemorySpentStore()->spend("key", t + 600) != std::error_code()) << 7;
        std::fflush(nullptr);
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, one bit each";
    // The parent's are untouched.
    EXPECT_FALSE(a.check(minted(3), "test").second);
    EXPECT_FALSE(memory->status().error);
    EXPECT_FALSE(c.check(minted(1), "test").second);
}
#endif

// ---- Who is served: the rules alone, on a clock the test moves ------------------------------

namespace rules = detail::rules;
using rules::Gate;
using Verdict = Gate::Verdict;
constexpr rules::Nanos kMs = 1'000'000;

rules::GateOptions gateOptions(unsigned slots, rules::Nanos maxWait) {
    rules::GateOptions o;
    o.slots = slots;
    o.maxWait = maxWait;
    o.penalty = 1000 * kMs;
    o.maxPenalty = 4000 * kMs;
    o.key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return o;
}

// `prefix` and the number: a distinct name for each of many clients.
std::string named(const char* prefix, long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

struct Check : rules::Waiter {
    std::string name;
};

// Drives a Gate as the Verifier does, one step at a time.
struct Driver {
    Gate gate;
    rules::Nanos now = 1'000'000 * kMs;
    std::deque<Check> checks;  // stable addresses

    explicit Driver(const rules::GateOptions& o) : gate(o) {}

    Check& arrive(const std::string& name, std::string_view client, Verdict want) {
        Check& c = checks.emplace_back();
        c.name = name;
        c.client = gate.tagOf(client);
        EXPECT_EQ(gate.arrive(c, now), want) << name;
        return c;
    }
    // The check's derivation ends; the name of the waiter its slot goes to, or "".
    std::string done(Check& c, bool forged = false, rules::Nanos held = 10 * kMs) {
        now += held;
        auto* next = static_cast<Check*>(gate.done(c, forged, true, now));
        return next ? next->name : "";
    }
    // A forgery derived at once, so that `client` is penalised from now.
    void forge(std::string_view client) {
        Check& c = arrive("forgery", client, Verdict::run);
        done(c, true, 0);
    }
};

TEST(Gate, FreedSlotsGoInTheFairOrder) {
    Driver d(gateOptions(3, 10'000 * kMs));
    d.forge("p");
    Check& b1 = d.arrive("b1", "b", Verdict::run);
    Check& b2 = d.arrive("b2", "b", Verdict::run);
    Check& x1 = d.arrive("x1", "x", Verdict::run);
    d.arrive("b3", "b", Verdict::wait);
    d.arrive("p1", "p", Verdict::wait);  // penalised
    Check& n1 = d.arrive("n1", "", Verdict::wait);
    d.arrive("b4", "b", Verdict::wait);
    Check& c1 = d.arrive("c1", "c", Verdict::wait);
    // b has 2 running: its waiters give way to every other client's.
    EXPECT_EQ(d.done(x1), "n1");
    EXPECT_EQ(d.done(n1), "c1");
    // Only b waits (and the penalised): its cap does not bite.
    EXPECT_EQ(d.done(c1), "b3");
    EXPECT_EQ(d.done(b1), "b4");
    // The penalised client only once no one else waits.
    EXPECT_EQ(d.done(b2), "p1");
    EXPECT_EQ(d.gate.waiting(), 0u);
}

// 4 slots, each measured at 10 ms, and maxWait 100 ms: about 30 waiters fit, of which at most 4
// penalised ones (spare capacity is a slot free soon).
TEST(Gate, APenalisedClientIsServedFromSpareCapacityAndShedFirst) {
    Driver d(gateOptions(4, 100 * kMs));
    for (int i = 0; i < 3; ++i) d.done(d.arrive("measure", "", Verdict::run));
    d.forge("p");
    // Idle: served at once, penalised or not.
    EXPECT_EQ(d.done(d.arrive("p alone", "p", Verdict::run)), "");

    std::vector<Check*> running;
    for (int i = 0; i < 4; ++i) running.push_back(&d.arrive(named("x", i), "x", Verdict::run));
    std::size_t fitted = 0;
    for (int i = 0; i < 20; ++i) {
        Check& p = d.checks.emplace_back();
        p.name = named("p", i);
        p.client = d.gate.tagOf("p");
        const Verdict v = d.gate.arrive(p, d.now);
        if (v == Verdict::wait)
            ++fitted;
        else
            EXPECT_EQ(v, Verdict::rate_limited) << i;  // told so, not busy: others have room
    }
    EXPECT_EQ(fitted, 4u);
    EXPECT_TRUE(d.gate.fullForPenalised());
    EXPECT_FALSE(d.gate.full());
    // Each check not penalised comes ahead of them; once there is no longer room for all, the
    // last penalised waiter is shed for each that comes.
    std::size_t shed = 0, admitted = 0;
    for (int i = 0; !d.gate.full(); ++i) {
        Check& n = d.checks.emplace_back();
        n.name = named("n", i);
        n.client = d.gate.tagOf(n.name);
        ASSERT_EQ(d.gate.arrive(n, d.now), Verdict::wait) << i;
        ++admitted;
        for (rules::Waiter* w = d.gate.takeShed(); w; w = w->nextShed, ++shed) EXPECT_TRUE(w->shed);
    }
    EXPECT_EQ(shed, fitted);
    EXPECT_GT(admitted, 20u);
    EXPECT_EQ(d.gate.arrive(d.checks.emplace_back(), d.now), Verdict::busy);
    // The slots go to the checks not penalised, in their order.
    EXPECT_EQ(d.done(*running[0]), "n0");
    EXPECT_EQ(d.done(*running[1]), "n1");
}

// One client filling the queue with its own checks is told busy for its own excess only: another
// client's check is let in, and overtakes it.
TEST(Gate, OneClientsFullQueueLeavesRoomForOthers) {
    Driver d(gateOptions(1, 100 * kMs));
    for (int i = 0; i < 3; ++i) d.done(d.arrive("measure", "", Verdict::run));
    Check& running = d.arrive("heavy0", "heavy", Verdict::run);
    std::size_t admitted = 0, busy = 0;
    for (int i = 1; i <= 40; ++i) {
        Check& c = d.checks.emplace_back();
        c.name = named("heavy", i);
        c.client = d.gate.tagOf("heavy");
        (d.gate.arrive(c, d.now) == Verdict::wait ? admitted : busy)++;
    }
    EXPECT_GE(admitted, 5u);
    EXPECT_GE(busy, 1u);
    EXPECT_FALSE(d.gate.full());
    d.arrive("light", "light", Verdict::wait);
    EXPECT_EQ(d.done(running), "light");
}

// Decided once, at arrival: when the machine slows, no admitted waiter is refused for it.
TEST(Gate, AdmittedChecksAreNotRefusedWhenTheEstimateRises) {
    Driver d(gateOptions(1, 100 * kMs));
    for (int i = 0; i < 3; ++i) d.done(d.arrive("measure", "", Verdict::run));
    Check* holder = &d.arrive("running", "", Verdict::run);
    std::size_t waiting = 0;
    while (d.gate.arrive(d.checks.emplace_back(), d.now) == Verdict::wait) ++waiting;
    ASSERT_GE(waiting, 5u);
    for (std::size_t served = 1; served <= waiting; ++served) {
        // Each derivation ten times slower than measured.
        auto* next = static_cast<Check*>(d.gate.done(*holder, false, true, d.now += 100 * kMs));
        ASSERT_NE(next, nullptr) << served;
        EXPECT_EQ(d.gate.takeShed(), nullptr);
        EXPECT_EQ(d.gate.waiting(), waiting - served);
        holder = next;
    }
}

TEST(Gate, PenaltyDoublesForEachForgeryInARowUpToItsCap) {
    Driver d(gateOptions(2, 1000 * kMs));  // penalty 1 s, at most 4 s
    const auto penalised = [&] {
        Check& probe = d.arrive("probe", "m", Verdict::run);
        const bool was = probe.penalised;
        d.done(probe, false, 0);
        return was;
    };
    const struct {
        rules::Nanos wait;  // before the probe
        bool forge;         // after it
        bool penalised;
    } steps[] = {
        {0, true, false},  // 1 s
        {999 * kMs, false, true},
        {1 * kMs, true, false},  // 2 s
        {1999 * kMs, false, true},
        {1 * kMs, true, false},  // 4 s
        {3999 * kMs, false, true},
        {1 * kMs, true, false},  // 4 s: the cap
        {3999 * kMs, false, true},
        {1 * kMs, false, false},
        // Past maxPenalty after its end, the next forgery starts again from 1 s.
        {4001 * kMs, true, false},
        {1001 * kMs, false, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        d.now += steps[i].wait;
        EXPECT_EQ(penalised(), steps[i].penalised) << "step " << i;
        if (steps[i].forge) d.forge("m");
    }
}

// The clients' table keeps every penalty through any volume of cheap traffic: busy answers and
// refusals make no entry, a check let in leaves its entry when it ends, and a client landing in a
// bucket full of penalties is served without one.
TEST(Gate, PenaltiesSurviveAFloodOfNewClientKeys) {
    Driver d(gateOptions(1, 100 * kMs));
    for (int i = 0; i < 3; ++i) d.done(d.arrive("measure", "", Verdict::run));
    std::vector<std::string> forgers;
    for (int i = 0; i < 200; ++i) forgers.push_back(named("forger", i));
    // Four more whose entries share one bucket, found by the table's own hash.
    const auto bucketOf = [&](const std::string& c) { return (d.gate.tagOf(c) >> 1) % 4096; };
    std::vector<std::string> sameBucket{"crowd0"};
    for (int i = 1; sameBucket.size() < 6; ++i)
        if (bucketOf(named("crowd", i)) == bucketOf(sameBucket[0]))
            sameBucket.push_back(named("crowd", i));
    for (std::size_t i = 0; i < 4; ++i) forgers.push_back(sameBucket[i]);
    for (const auto& f : forgers) d.forge(f);

    // A slot held and the queue full: 65,536 new keys told busy.
    Check* holder = &d.arrive("running", "", Verdict::run);
    while (d.gate.arrive(d.checks.emplace_back(), d.now) == Verdict::wait) {
    }
    for (int i = 0; i < 65'536; ++i) {
        Check c;
        c.client = d.gate.tagOf(named("junk", i));
        ASSERT_EQ(d.gate.arrive(c, d.now), Verdict::busy);
    }
    while (holder) holder = static_cast<Check*>(d.gate.done(*holder, false, false, d.now));
    // 65,536 more let in, each under a new key, each ending well.
    for (int i = 0; i < 65'536; ++i) {
        Check c;
        c.client = d.gate.tagOf(named("new", i));
        ASSERT_EQ(d.gate.arrive(c, d.now), Verdict::run);
        ASSERT_EQ(d.gate.done(c, false, false, d.now), nullptr);
    }
    // Two more clients in the bucket the penalties fill: served, without taking an entry.
    for (std::size_t i = 4; i < 6; ++i) {
        Check& c = d.arrive(sameBucket[i], sameBucket[i], Verdict::run);
        EXPECT_FALSE(c.penalised);
        d.done(c, false, 0);
    }
    int forgotten = 0;
    for (const auto& f : forgers) {
        Check& c = d.arrive(f, f, Verdict::run);
        forgotten += !c.penalised;
        d.done(c, false, 0);
    }
    EXPECT_EQ(forgotten, 0) << "of " << forgers.size();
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
