// The server side under load, in one run:
//   rate    checks per second of valid stamps through Verifier::check against Verify, on the same
//           stamps, interleaved rounds, from one caller and from max(2, processors / 4);
//   flood   THREADS threads checking forged stamps that pass every cheap check, for SECONDS, with
//           the process's peak resident memory and the share of busy answers (run in a process of
//           its own, so that its peak is its own);
//   replay  the cost of a replay refused by the memory store and by Redis, and the memory store's
//           spends per second from 1 to 64 threads;
//   floods  genuine users' checks served while 256 threads resend one spent stamp through a Redis
//           5 ms away (a proxy of ours in front of a local redis-server), and while 1024 threads
//           send forged stamps under 16 client keys, with the penalty box on and off;
//   faults  replays accepted when Redis loses keys (FLUSHALL, kill -9 and a restart without
//           persistence) or may evict them, genuine stamps refused as replayed with a fifth of
//           the replies cut, the longest check against a trickling or silent peer.
//
//   shape   a full Verifier's checks per second (64 callers) against Mint's attempts per second
//           on the same processors, alternating rounds: the default shape, concurrency 8 and 3;
//   load    latency percentiles under open-loop Poisson load at 10/50/75/90/150 % of the default
//           Verifier's closed-loop capacity, with maxWait (the default's, or --max-wait MS);
//   expiry  the memory store's look-up + spend latency and its sweeping's CPU with 1M and 10M live
//           entries (or each --live N) expiring as a steady stream does;
//   shared  one client key for many users: 64 genuine stamps at once under it, and a key sending
//           1 forged and 8 genuine stamps a second for 30 s (or --seconds) beside other users,
//           against the same run without the forgeries;
//   replicas the Redis store's look-up+spend pairs per second and their p50/p99 through a primary
//           with one replica, without and with ?replicas=1 (WAIT), alternating rounds.
//   cluster  the same pairs per second through one Redis and through a cluster of 3 primaries,
//           from the same 128 client threads, alternating rounds.
//
//   verifier_bench [rate|flood|replay|floods|faults|shape|load|expiry|shared|replicas|cluster]...
//                  [--threads N] [--seconds S] [--concurrency C] [--one-shot] [--redis URL]
//                  [--rounds N] [--max-wait MS] [--live N]...
// Without a section, the first five (shape, load, expiry, shared, replicas and cluster take a
// minute or more each: only when named). Without --redis, a redis-server on PATH is started on a
// Unix socket in a temporary directory for the replay section (and skipped when there is none).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "mint/plan.h"
#include "stamp.h"
#include "tests/fault_proxy.h"
#include "tests/redis_cluster.h"
#include "tests/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

std::int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string forged(std::int64_t clock, std::uint64_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string nonce(32, '0');
    for (int i = 0; i < 16; ++i) nonce[31 - i] = digits[(n >> (4 * i)) & 0xf];
    return "0:" + std::to_string(clock) + ":" + nonce + ":" + std::string(64, 'e');
}

using stamp::bench::median;

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// ---- rate ---------------------------------------------------------------------------------------

unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Checks per second of `check` over every stamp, shared out between `callers` threads.
template <class Check>
double checksPerSecond(const std::vector<std::string>& stamps, unsigned callers, Check check) {
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned c = 0; c < callers; ++c)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < stamps.size();)
                if (check(stamps[i])) std::abort();
        });
    for (auto& t : pool) t.join();
    return static_cast<double>(stamps.size()) / Seconds(Clock::now() - start).count();
}

void rate() {
    constexpr int kStamps = 36, kRounds = 9;
    std::vector<std::string> stamps;
    for (int i = 0; i < kStamps; ++i) stamps.push_back(stamp::PoW(0, "test").first);
    const unsigned processors = usableProcessors();
    // One caller, then as many as the default concurrency would serve at once (at least 2).
    for (unsigned callers : {1u, std::max(2u, processors / 4)}) {
        std::vector<double> verify, verifier;
        for (int round = 0; round < kRounds; ++round) {
            verify.push_back(checksPerSecond(stamps, callers, [](const std::string& s) {
                return stamp::Verify(s, "test", 0).second;
            }));
            // A server's Verifier: made once, its contexts warm from earlier checks.
            stamp::VerifierOptions o;
            o.difficulty = 0;
            o.concurrency = callers;
            stamp::Verifier v(o);
            std::vector<std::string> warm;
            for (unsigned c = 0; c < callers; ++c) warm.push_back(forged(wallSeconds(), c));
            checksPerSecond(warm, callers, [&](const std::string& s) {
                return v.check(s, "test").second != stamp::errc::digest_mismatch;
            });
            verifier.push_back(checksPerSecond(
                stamps, callers, [&](const std::string& s) { return v.check(s, "test").second; }));
        }
        const double a = median(verify), b = median(verifier);
        std::printf("rate: %u caller%s, %d valid stamps x %d interleaved rounds, medians\n",
                    callers, callers > 1 ? "s" : "", kStamps, kRounds);
        std::printf("  Verify            %8.1f checks/s\n", a);
        std::printf("  Verifier::check   %8.1f checks/s   (concurrency %u)\n", b, callers);
        std::printf("  ratio Verifier / Verify: %.2f\n", b / a);
    }
}

// ---- flood --------------------------------------------------------------------------------------

// oneShot: each thread calls Verify instead, with nothing to bound them (for contrast, in a
// memory cgroup: bench/memcap 1G verifier_bench flood --one-shot).
void flood(unsigned threads, double seconds, unsigned concurrency, bool oneShot) {
    stamp::VerifierOptions o;
    o.difficulty = 0;
    o.concurrency = concurrency;
    stamp::Verifier v(o);
    const std::int64_t clock = wallSeconds();
    std::atomic<std::uint64_t> next{0}, busy{0}, derived{0}, other{0};
    std::atomic<bool> go{false};
    const auto spawnStart = Clock::now();
    std::vector<std::thread> pool;
    pool.reserve(threads);
    Clock::time_point end;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            while (Clock::now() < end) {
                const std::string s = forged(clock, next++);
                const std::error_code err =
                    oneShot ? stamp::Verify(s, "test", 0).second : v.check(s, "test").second;
                if (err == stamp::errc::busy)
                    ++busy;
                else if (err == stamp::errc::digest_mismatch)
                    ++derived;
                else
                    ++other;
            }
        });
    const double spawn = Seconds(Clock::now() - spawnStart).count();
    const auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
    go = true;
    for (auto& t : pool) t.join();
    const double took = Seconds(Clock::now() - start).count();
    const std::uint64_t total = busy + derived + other;
    std::printf(
        "flood: %u threads, concurrency %u, maxWait 1000 ms, %.1f s (threads started in "
        "%.3f s)\n",
        threads, concurrency, took, spawn);
    std::printf(
        "  answers %llu: busy %llu (%.1f%%), derived and refused %llu (%.1f/s), other %llu\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(busy.load()),
        total ? 100.0 * static_cast<double>(busy) / static_cast<double>(total) : 0.0,
        static_cast<unsigned long long>(derived.load()), static_cast<double>(derived) / took,
        static_cast<unsigned long long>(other.load()));
    std::printf("  peak resident memory: %ld KiB (%.1f MiB)\n", peakResidentKiB(),
                peakResidentKiB() / 1024.0);
}

// ---- replay -------------------------------------------------------------------------------------

// Nanoseconds per refused replay of one accepted stamp.
double replayCost(const std::shared_ptr<stamp::SpentStore>& store, const std::string& s) {
    stamp::VerifierOptions o;
    o.difficulty = 0;
    o.concurrency = 1;
    o.spent = store;
    stamp::Verifier v(o);
    if (v.check(s, "test").second) std::abort();
    std::vector<double> rounds;
    for (int r = 0; r < 9; ++r) {
        constexpr int kBatch = 2000;
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (v.check(s, "test").second != stamp::errc::replayed) std::abort();
        rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                         kBatch);
    }
    return median(rounds);
}

// A redis-server of our own on a Unix socket, or null when none starts (none on PATH).
std::unique_ptr<stamp::testing::RedisServer> startRedis(std::vector<std::string> extra = {}) {
    try {
        return std::make_unique<stamp::testing::RedisServer>(std::move(extra));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void replay(std::string redisUrl) {
    const std::string s = stamp::PoW(0, "test").first;
    std::printf("replay: refusing an accepted stamp again (median of 9 x 2000)\n");
    std::printf("  memory store       %9.0f ns\n", replayCost(stamp::MemorySpentStore(), s));
    std::unique_ptr<stamp::testing::RedisServer> local;
    if (redisUrl.empty() && (local = startRedis())) redisUrl = local->url();
    if (redisUrl.empty()) {
        std::printf("  Redis              (no redis-server on PATH and no --redis URL)\n");
    } else {
        auto [store, err] = stamp::RedisSpentStore(redisUrl);
        if (err) {
            std::printf("  Redis %s: %s\n", redisUrl.c_str(), err.message().c_str());
        } else {
            std::printf("  Redis (%s)  %9.0f ns\n",
                        redisUrl.starts_with("unix:") ? "unix socket" : "tcp",
                        replayCost(store, s));
        }
    }

    // The memory store's spends from many threads at once: distinct keys, as real stamps are.
    std::printf("memory store: spends per second by threads (distinct keys, 0.5 s each)\n");
    for (unsigned threads : {1u, 4u, 16u, 64u}) {
        auto store = stamp::MemorySpentStore(10'000'000);
        std::atomic<std::uint64_t> done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                std::uint64_t n = 0;
                char key[64];
                while (!stop.load(std::memory_order_relaxed)) {
                    const int len = std::snprintf(key, sizeof key, "%u:%llu", t,
                                                  static_cast<unsigned long long>(n++));
                    (void)store->lookup({key, static_cast<std::size_t>(len)});
                    if (store->spend({key, static_cast<std::size_t>(len)}, INT64_MAX)) std::abort();
                }
                done += n;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
        for (auto& p : pool) p.join();
        std::printf("  %2u threads  %10.0f look-up + spend pairs/s\n", threads,
                    static_cast<double>(done) / 0.5);
    }
}

// ---- shape, load, expiry ------------------------------------------------------------------------

// Forged checks per second through `v` from `callers` threads, closed loop (each sends its next
// check when its last is answered), over `seconds` after a short ramp. Every check costs one
// derivation; any answer other than digest_mismatch (busy included) ends the benchmark.
double derivedPerSecond(stamp::Verifier& v, unsigned callers, double seconds) {
    const std::int64_t clock = wallSeconds();
    std::atomic<std::uint64_t> next{0}, derived{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (unsigned c = 0; c < callers; ++c)
        pool.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const auto err = v.check(forged(clock, next++), "test").second;
                if (err != stamp::errc::digest_mismatch) {
                    std::fprintf(stderr, "verifier_bench: a check said %s\n",
                                 err.message().c_str());
                    std::abort();
                }
                derived.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t d0 = derived.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(Seconds(seconds));
    const std::uint64_t d1 = derived.load();
    const auto t1 = Clock::now();
    stop = true;
    for (auto& t : pool) t.join();
    return static_cast<double>(d1 - d0) / Seconds(t1 - t0).count();
}

stamp::VerifierOptions forgedOptions(unsigned concurrency, std::chrono::milliseconds maxWait) {
    stamp::VerifierOptions o;
    o.difficulty = 0;
    o.concurrency = concurrency;
    o.maxWait = maxWait;
    return o;
}

// A full Verifier (64 callers) against Mint's search on the same processors, in alternating rounds:
// the default shape, concurrency 8, and concurrency 3 (before, the default on 15 processors).
void shape(int rounds, double seconds) {
    namespace d = stamp::detail;
    const stamp::SearchPlan mint = stamp::PlanMint();
    const unsigned processors = mint.processors;
    struct Mode {
        const char* name;
        unsigned concurrency;
        std::unique_ptr<stamp::Verifier> v;
        std::vector<double> rates, ratios;
    } modes[] = {{"default", 0, {}, {}, {}},
                 {"concurrency 8", 8, {}, {}, {}},
                 {"concurrency 3", 3, {}, {}, {}}};
    for (Mode& m : modes) {
        m.v = std::make_unique<stamp::Verifier>(
            forgedOptions(m.concurrency, std::chrono::milliseconds::max()));
        derivedPerSecond(*m.v, 64, 0.3);  // every slot's context made and warm
    }
    std::printf(
        "shape: a full Verifier (64 callers, forged stamps: one derivation each) against Mint's "
        "search (MeasureRate), %d alternating rounds of %.1f s; Mint: %u x %u workers\n",
        rounds, seconds, mint.searches, mint.workers);
    for (const Mode& m : modes) {
        const unsigned slots = m.concurrency ? m.concurrency : mint.searches;
        std::printf("  %-14s %u slots x %u lane workers\n", m.name, slots,
                    d::workersPerSearch(slots, processors));
    }
    std::printf("  %-6s %12s", "round", "Mint att/s");
    for (const Mode& m : modes) std::printf(" %15s %6s", m.name, "ratio");
    std::printf("\n");
    std::vector<double> mintRates;
    for (int r = 0; r < rounds; ++r) {
        auto [rate, err] =
            stamp::MeasureRate({}, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
        if (err) {
            std::fprintf(stderr, "verifier_bench: MeasureRate: %s\n", err.message().c_str());
            std::exit(1);
        }
        mintRates.push_back(rate);
        std::printf("  %-6d %12.1f", r + 1, rate);
        for (Mode& m : modes) {
            const double checks = derivedPerSecond(*m.v, 64, seconds);
            m.rates.push_back(checks);
            m.ratios.push_back(checks / rate);
            std::printf(" %15.1f %5.2fx", checks, checks / rate);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("  %-6s %12.1f", "median", median(mintRates));
    for (const Mode& m : modes) std::printf(" %15.1f %5.2fx", median(m.rates), median(m.ratios));
    std::printf("   (ratio: median of the rounds')\n");
}

struct Percentiles {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
};

Percentiles percentiles(std::vector<double> ms) {
    Percentiles p;
    p.n = ms.size();
    if (ms.empty()) return p;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = ms.back();
    return p;
}

// Open-loop Poisson load on the default Verifier: checks arrive at exponential intervals whatever
// the answers (from a pool of threads large enough never to be what holds them back), each timed
// from its scheduled arrival, so that lateness of the load generator itself counts too.
void load(double seconds, std::chrono::milliseconds maxWait) {
    // The capacity is measured again, closed loop, just before each level (the machine's speed
    // drifts when it is shared), on a Verifier of the same shape without a bound on the wait, so
    // that none of its 64 callers is told busy.
    stamp::Verifier full(forgedOptions(0, std::chrono::milliseconds::max()));
    derivedPerSecond(full, 64, 0.3);
    stamp::Verifier v(forgedOptions(0, maxWait));
    derivedPerSecond(v, stamp::PlanMint().searches, 0.3);  // one caller per slot
    std::printf(
        "load: the default Verifier, maxWait %lld ms, open-loop Poisson arrivals of forged stamps "
        "(each derived, then refused: \"derived\") at a share of its closed-loop capacity (64 "
        "callers, 1.5 s, measured just before each level)\n",
        static_cast<long long>(maxWait.count()));
    std::printf("  %5s %8s %8s | %8s %9s %9s %9s | %7s %6s %6s %9s %9s\n", "load", "offered",
                "derived", "n", "p50 ms", "p99 ms", "max ms", "busy", "%", ">2 ms", "p99 ms",
                "max ms");
    const std::int64_t clock = wallSeconds();
    std::atomic<std::uint64_t> nonce{1u << 30};
    double p50At10 = 0;
    std::mt19937_64 random(42);
    for (const double level : {0.10, 0.50, 0.75, 0.90, 1.50}) {
        const double capacity = derivedPerSecond(full, 64, 1.5);
        const double lambda = level * capacity;
        const double span = std::max(seconds, 600 / lambda);  // at least 600 arrivals
        std::vector<double> arrivals;                         // seconds from the start
        std::exponential_distribution<double> gap(lambda);
        for (double t = gap(random); t < span; t += gap(random)) arrivals.push_back(t);
        const double maxWaitSeconds = std::min(60.0, Seconds(maxWait).count());
        const unsigned workers =
            static_cast<unsigned>(std::clamp(lambda * (maxWaitSeconds + 0.25) * 1.5, 64.0, 4096.0));
        std::vector<double> derivedMs(arrivals.size(), -1), busyMs(arrivals.size(), -1);
        std::vector<double> busyCallMs(arrivals.size(), -1);  // from the call, not the arrival
        std::atomic<std::size_t> next{0};
        std::atomic<std::uint64_t> other{0};
        std::atomic<bool> go{false};
        Clock::time_point start;
        std::vector<std::thread> pool;
        pool.reserve(workers);
        for (unsigned w = 0; w < workers; ++w)
            pool.emplace_back([&] {
                while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (std::size_t i; (i = next++) < arrivals.size();) {
                    const auto due =
                        start + std::chrono::duration_cast<Clock::duration>(Seconds(arrivals[i]));
                    std::this_thread::sleep_until(due);
                    const auto called = Clock::now();
                    const auto err = v.check(forged(clock, nonce++), "test").second;
                    const auto answered = Clock::now();
                    const double ms =
                        std::chrono::duration<double, std::milli>(answered - due).count();
                    if (err == stamp::errc::digest_mismatch) {
                        derivedMs[i] = ms;
                    } else if (err == stamp::errc::busy) {
                        busyMs[i] = ms;
                        busyCallMs[i] =
                            std::chrono::duration<double, std::milli>(answered - called).count();
                    } else {
                        ++other;
                    }
                }
            });
        start = Clock::now() + std::chrono::milliseconds(100);
        go = true;
        for (auto& t : pool) t.join();
        const double took = Seconds(Clock::now() - start).count();
        std::vector<double> d, b, bc;
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            if (derivedMs[i] >= 0) d.push_back(derivedMs[i]);
            if (busyMs[i] >= 0) b.push_back(busyMs[i]);
            if (busyCallMs[i] >= 0) bc.push_back(busyCallMs[i]);
        }
        const Percentiles pd = percentiles(d), pb = percentiles(b);
        const auto late = std::count_if(b.begin(), b.end(), [](double ms) { return ms > 2; });
        if (level == 0.10) p50At10 = pd.p50;
        std::printf(
            "  %4.0f%% %8.1f %8.1f | %8zu %9.2f %9.2f %9.1f | %7zu %5.1f%% %6zu %9.2f %9.1f%s\n",
            level * 100, lambda, static_cast<double>(d.size()) / took, pd.n, pd.p50, pd.p99, pd.max,
            pb.n, 100.0 * static_cast<double>(pb.n) / static_cast<double>(arrivals.size()),
            static_cast<std::size_t>(late), pb.p99, pb.max, other ? "  (other answers!)" : "");
        if (level == 0.75)
            std::printf("         p99 at 75 %% / p50 at 10 %%: %.2f (target <= 4)\n",
                        pd.p99 / p50At10);
        if (level == 1.50)
            std::printf(
                "         at 150 %%: busy p99 %.2f ms (target <= 2); derived p99 %.1f ms against "
                "maxWait + 2 x p50 at 10 %% = %.1f ms\n",
                pb.p99, pd.p99, Seconds(maxWait).count() * 1000 + 2 * p50At10);
        if (level == 1.50)
            std::printf(
                "         busy answers timed from the call rather than the arrival (the load "
                "generator's own lateness left out): p99 %.3f ms, max %.3f ms\n",
                percentiles(bc).p99, percentiles(bc).max);
        std::fflush(stdout);
    }
}

// The memory store with `live` entries in its steady state: every clock second, live / 600 new
// stamps are looked up and spent, each remembered for 600 s, and as many expire. Prints the
// look-up + spend pair's latency and the CPU the whole loop costs per clock second, which bounds
// what its sweeping costs; for reference, the same loop with the clock held first (nothing
// expires and nothing is swept, but the table grows by a tenth or more meanwhile).
void expiry(std::size_t live) {
    const std::size_t perSecond = std::max<std::size_t>(1, live / 600);
    const std::size_t pairs = 1'000'000;  // measured, in each phase
    std::atomic<std::int64_t> now{2'000'000'000};
    auto store = stamp::MemorySpentStore(live + 2 * pairs,
                                         [&now] { return now.load(std::memory_order_relaxed); });
    char key[48];
    auto name = [&key](std::uint64_t n) {
        const int len =
            std::snprintf(key, sizeof key, "%020llu", static_cast<unsigned long long>(n));
        return std::string_view(key, static_cast<std::size_t>(len));
    };
    // The steady state: as many entries due in each of the next 600 seconds.
    const auto fillStart = Clock::now();
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < live; ++i, ++n)
        if (store->spend(name(n), now + 1 + static_cast<std::int64_t>(i / perSecond % 600)))
            std::abort();
    const double fill = Seconds(Clock::now() - fillStart).count();

    auto cpuSeconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    struct Phase {
        std::vector<double> us;
        double cpu = 0;
        std::int64_t clockSeconds = 0;
    };
    auto run = [&](bool advance) {
        Phase p;
        p.us.reserve(pairs);
        const double cpu0 = cpuSeconds();
        for (std::size_t i = 0; i < pairs; ++i, ++n) {
            if (advance && i % perSecond == 0 && i > 0) {
                now.fetch_add(1, std::memory_order_relaxed);
                ++p.clockSeconds;
            }
            const auto t0 = Clock::now();
            const std::string_view k = name(n);
            if (store->lookup(k)) std::abort();
            if (store->spend(k, now + 600)) std::abort();
            p.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        p.cpu = cpuSeconds() - cpu0;
        if (!advance) p.clockSeconds = static_cast<std::int64_t>(pairs / perSecond);
        return p;
    };
    const Phase held = run(false);
    const Phase moving = run(true);
    auto show = [&](const char* what, const Phase& p) {
        const Percentiles q = percentiles(p.us);
        std::printf(
            "  %-22s p50 %6.2f us  p99 %6.2f us  max %8.1f us  CPU %.4f core-s per "
            "clock-second\n",
            what, q.p50, q.p99, q.max, p.cpu / static_cast<double>(p.clockSeconds));
    };
    std::printf(
        "expiry: memory store, %zu live entries (filled in %.1f s), %zu spends per clock second, "
        "each for 600 s; %zu look-up + spend pairs per phase\n",
        live, fill, perSecond, pairs);
    show("clock held (baseline)", held);
    show("clock moving", moving);
    std::printf(
        "  with the clock moving: pair p99 %.2f us (target <= 20); the loop, sweeping "
        "included, %.4f core-s per clock-second (target for the sweeping <= 0.02 at 1M)\n",
        percentiles(moving.us).p99, moving.cpu / static_cast<double>(moving.clockSeconds));
}

// ---- floods -------------------------------------------------------------------------------------

// `n` genuine stamps for "test", minted side by side.
std::vector<std::string> mintMany(std::size_t n) {
    std::vector<std::string> out(n);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(2u, usableProcessors() / 2); ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) out[i] = stamp::PoW(0, "test").first;
        });
    for (auto& t : pool) t.join();
    return out;
}

struct FloodResult {
    std::uint64_t genuine = 0, served = 0, attacks = 0, derived = 0, limited = 0;
    std::string refusal;  // why a genuine check was last refused
};

// kUsers genuine users, each checking a fresh stamp every 50 ms under a client key of its own,
// beside `attackers` threads running `attack` (which answers whether it cost a derivation, and
// whether it was refused as rate limited) for `seconds`.
template <class Attack>
FloodResult underFlood(stamp::Verifier& v, const std::vector<std::string>& fresh,
                       unsigned attackers, double seconds, Attack attack) {
    constexpr unsigned kUsers = 4;
    FloodResult r;
    std::atomic<std::uint64_t> genuine{0}, served{0}, attacks{0}, derived{0}, limited{0};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex refusalMutex;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < attackers; ++i)
        pool.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                const auto [cost, wasLimited] = attack(i);
                ++attacks;
                derived += cost;
                limited += wasLimited;
            }
        });
    for (unsigned u = 0; u < kUsers; ++u)
        pool.emplace_back([&, u] {
            const std::string client = "user-" + std::to_string(u);
            while (!stop.load()) {
                const std::size_t i = next++;
                if (i >= fresh.size()) break;
                ++genuine;
                const std::error_code err = v.check(fresh[i], "test", client).second;
                if (!err) {
                    ++served;
                } else {
                    std::lock_guard lock(refusalMutex);
                    r.refusal = err.message();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    std::this_thread::sleep_for(Seconds(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    r.genuine = genuine;
    r.served = served;
    r.attacks = attacks;
    r.derived = derived;
    r.limited = limited;
    return r;
}

void printFlood(const char* what, const FloodResult& r, double seconds) {
    std::printf(
        "  %-34s genuine served %4llu of %4llu (%5.1f%%); attack checks %9llu (%.0f/s), "
        "derived %llu, rate limited %llu\n",
        what, static_cast<unsigned long long>(r.served), static_cast<unsigned long long>(r.genuine),
        r.genuine ? 100.0 * static_cast<double>(r.served) / static_cast<double>(r.genuine) : 0.0,
        static_cast<unsigned long long>(r.attacks), static_cast<double>(r.attacks) / seconds,
        static_cast<unsigned long long>(r.derived), static_cast<unsigned long long>(r.limited));
    if (!r.refusal.empty()) std::printf("    a genuine check refused: %s\n", r.refusal.c_str());
}

void floods(double seconds, unsigned concurrency) {
    const std::size_t need = static_cast<std::size_t>(4 * seconds / 0.05) + 8;
    std::printf(
        "floods: %.1f s each, 4 genuine users checking a fresh stamp every 50 ms, "
        "concurrency %u (minting %zu stamps first)\n",
        seconds, concurrency, 3 * need);
    std::fflush(stdout);
    const std::vector<std::string> all = mintMany(3 * need);
    auto part = [&](int k) {
        return std::vector<std::string>(all.begin() + static_cast<long>(k * need),
                                        all.begin() + static_cast<long>((k + 1) * need));
    };

    // One spent stamp resent by 256 threads (each waiting a 1 ms round trip between sends),
    // through a Redis 5 ms away.
    const auto local = startRedis();
    if (!local) {
        std::printf("  replay flood: no redis-server on PATH\n");
    } else {
        stamp::testing::FaultProxy proxy(local->dir() + "/proxy.sock", local->socketPath());
        proxy.delay(std::chrono::milliseconds(5));
        auto [store, err] = stamp::RedisSpentStore(proxy.url());
        stamp::VerifierOptions o;
        o.difficulty = 0;
        o.concurrency = concurrency;
        o.spent = store;
        stamp::Verifier v(o);
        const std::string spent = all.back();
        if (err || v.check(spent, "test").second) {
            std::printf("  replay flood: could not spend the stamp through Redis\n");
        } else {
            const auto r = underFlood(v, part(0), 256, seconds, [&](unsigned i) {
                const auto e = v.check(spent, "test", "replayer-" + std::to_string(i % 16)).second;
                if (e != stamp::errc::replayed && e != stamp::errc::rate_limited) std::abort();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return std::pair<int, int>(0, e == stamp::errc::rate_limited);
            });
            printFlood("replay flood, 256 threads, 5 ms Redis", r, seconds);
        }
    }

    // Forged stamps (free to make, each a derivation to refute) from 1024 threads under 16 client
    // keys, each thread waiting a 10 ms round trip between sends; with and without the penalty.
    const std::int64_t clock = wallSeconds();
    for (bool penalty : {true, false}) {
        stamp::VerifierOptions o;
        o.difficulty = 0;
        o.concurrency = concurrency;
        if (!penalty) o.penalty = std::chrono::milliseconds{0};
        stamp::Verifier v(o);
        std::atomic<std::uint64_t> next{0};
        const auto r = underFlood(v, part(penalty ? 1 : 2), 1024, seconds, [&](unsigned i) {
            const auto e =
                v.check(forged(clock, next++), "test", "forger-" + std::to_string(i % 16)).second;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return std::pair<int, int>(e == stamp::errc::digest_mismatch,
                                       e == stamp::errc::rate_limited);
        });
        printFlood(penalty ? "forged flood, 1024 threads, penalty" : "forged flood, no penalty", r,
                   seconds);
    }
}

// ---- shared: one client key for many users ----------------------------------------------------

// Checks paced at `perSecond` from one thread (stamps from `stamps`, starting at `next`), each
// under `client`, each timed; until `stop`.
struct Paced {
    std::vector<double> ms;  // of the accepted
    std::uint64_t sent = 0, accepted = 0;
    std::string refusal;
};

void paced(stamp::Verifier& v, const std::vector<std::string>& stamps,
           std::atomic<std::size_t>& next, const std::string& client, double perSecond,
           double seconds, Paced& out) {
    const auto start = Clock::now();
    for (std::uint64_t k = 0;; ++k) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     Seconds(static_cast<double>(k) / perSecond));
        if (Seconds(due - start).count() >= seconds) break;
        std::this_thread::sleep_until(due);
        const std::size_t i = next++;
        if (i >= stamps.size()) break;
        ++out.sent;
        const auto err = v.check(stamps[i], "test", client).second;
        if (!err) {
            ++out.accepted;
            out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        } else {
            out.refusal = err.message();
        }
    }
}

// 64 genuine stamps at once under one key on the default Verifier; then one key sending 1 forged
// and 8 genuine stamps a second for `seconds`, beside 4 other users at 10 a second each under
// keys of their own, against the same run without the forgeries.
void shared(double seconds) {
    constexpr unsigned kOthers = 4;
    constexpr double kOtherRate = 10, kSharedRate = 8;
    const std::size_t perRun =
        static_cast<std::size_t>(seconds * (kOthers * kOtherRate + kSharedRate)) + 16;
    std::printf("shared: the default Verifier (%u slots); minting %zu stamps first\n",
                stamp::PlanMint().searches, 64 + 2 * perRun);
    std::fflush(stdout);
    const std::vector<std::string> all = mintMany(64 + 2 * perRun);
    {
        stamp::VerifierOptions o;
        o.difficulty = 0;
        stamp::Verifier v(o);
        std::atomic<unsigned> accepted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        for (std::size_t i = 0; i < 64; ++i)
            pool.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                accepted += !v.check(all[i], "test", "203.0.113.7").second;
            });
        go = true;
        for (auto& t : pool) t.join();
        std::printf("  64 genuine stamps at once from one key: %u accepted (target 64)\n",
                    accepted.load());
    }
    const std::int64_t clock = wallSeconds();
    double baselineP50 = 0;
    for (int withForger = 0; withForger < 2; ++withForger) {
        stamp::VerifierOptions o;
        o.difficulty = 0;
        stamp::Verifier v(o);
        const std::vector<std::string> stamps(
            all.begin() + 64 + static_cast<long>(withForger * perRun),
            all.begin() + 64 + static_cast<long>((withForger + 1) * perRun));
        std::atomic<std::size_t> next{0};
        std::vector<Paced> others(kOthers);
        Paced sharedKey;
        std::atomic<std::uint64_t> forgeries{0};
        std::vector<std::thread> pool;
        for (unsigned u = 0; u < kOthers; ++u)
            pool.emplace_back([&, u] {
                paced(v, stamps, next, "user-" + std::to_string(u), kOtherRate, seconds, others[u]);
            });
        pool.emplace_back(
            [&] { paced(v, stamps, next, "shared", kSharedRate, seconds, sharedKey); });
        if (withForger)
            pool.emplace_back([&] {
                for (std::uint64_t n = 0; n < static_cast<std::uint64_t>(seconds); ++n) {
                    forgeries += v.check(forged(clock, 77'000 + n), "test", "shared").second ==
                                 stamp::errc::digest_mismatch;
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            });
        for (auto& t : pool) t.join();
        std::vector<double> ms;
        std::uint64_t sent = 0, accepted = 0;
        for (const Paced& p : others) {
            ms.insert(ms.end(), p.ms.begin(), p.ms.end());
            sent += p.sent;
            accepted += p.accepted;
        }
        const Percentiles p = percentiles(ms);
        if (!withForger) baselineP50 = p.p50;
        std::printf(
            "  %-22s shared key: %4llu of %4llu genuine served (%5.1f%%)%s; other keys: %llu of "
            "%llu served, p50 %.2f ms, p99 %.2f ms",
            withForger ? "1 forged/s + 8 genuine/s" : "8 genuine/s, no forger",
            static_cast<unsigned long long>(sharedKey.accepted),
            static_cast<unsigned long long>(sharedKey.sent),
            sharedKey.sent ? 100.0 * static_cast<double>(sharedKey.accepted) /
                                 static_cast<double>(sharedKey.sent)
                           : 0.0,
            withForger ? (", " + std::to_string(forgeries.load()) + " forgeries derived").c_str()
                       : "",
            static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(sent), p.p50,
            p.p99);
        if (withForger) std::printf(" (%.2fx the run without; target <= 1.2)", p.p50 / baselineP50);
        std::printf("\n");
        if (!sharedKey.refusal.empty())
            std::printf("    a shared-key check refused: %s\n", sharedKey.refusal.c_str());
        std::fflush(stdout);
    }
}

// ---- faults -------------------------------------------------------------------------------------

std::unique_ptr<stamp::Verifier> verifierOn(const std::string& url) {
    stamp::VerifierOptions o;
    o.difficulty = 0;
    o.concurrency = 2;
    o.spent = stamp::RedisSpentStore(url).first;
    return std::make_unique<stamp::Verifier>(o);
}

// Replays accepted when Redis loses or may evict keys, genuine stamps refused as replayed when
// replies are cut, and the longest check against a trickling or silent peer.
void faults() {
    constexpr std::size_t kStamps = 100;
    std::printf("faults: %zu genuine stamps a case (minting them first)\n", kStamps);
    std::fflush(stdout);
    const std::vector<std::string> all = mintMany(4 * kStamps);
    auto part = [&](std::size_t k) {
        return std::vector<std::string>(all.begin() + static_cast<long>(k * kStamps),
                                        all.begin() + static_cast<long>((k + 1) * kStamps));
    };
    auto accepted = [](stamp::Verifier& v, const std::vector<std::string>& stamps) {
        std::size_t n = 0;
        for (const auto& s : stamps) n += !v.check(s, "test").second;
        return n;
    };

    // Data lost: every stamp spent before is replayed through the server that spent it, another
    // server of the farm, and one started after the loss.
    const char* losses[] = {"FLUSHALL", "kill -9, restart without persistence"};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto redis = startRedis();
        if (!redis) {
            std::printf("  no redis-server on PATH\n");
            return;
        }
        auto a = verifierOn(redis->url()), b = verifierOn(redis->url());
        const auto stamps = part(k);
        const std::size_t spent = accepted(*a, stamps);
        (void)b->check(stamps[0], "test");  // b has seen the store too
        if (k == 0) {
            redis->cli("FLUSHALL");
        } else {
            redis->kill();
            redis->start();
        }
        std::size_t replays = accepted(*a, stamps) + accepted(*b, stamps);
        replays += accepted(*verifierOn(redis->url()), stamps);
        std::printf("  %-38s %zu spent, then %zu of %zu replays accepted\n", losses[k], spent,
                    replays, 3 * stamps.size());
    }

    // A policy that may evict spent stamps, at its memory limit.
    {
        const auto redis = startRedis({"--maxmemory", "2mb", "--maxmemory-policy", "allkeys-lru"});
        if (!redis) return;
        auto v = verifierOn(redis->url());
        const auto stamps = part(2);
        const std::size_t first = accepted(*v, stamps);
        std::printf("  %-38s %zu of %zu first checks accepted, %zu replays accepted (%s)\n",
                    "maxmemory-policy allkeys-lru", first, stamps.size(), accepted(*v, stamps),
                    stamp::RedisSpentStore(redis->url()).first->status().detail.c_str());
    }

    // A fifth of the replies cut after the command ran.
    const auto redis = startRedis();
    if (!redis) return;
    {
        stamp::testing::FaultProxy proxy(redis->dir() + "/proxy.sock", redis->socketPath());
        auto v = verifierOn(proxy.url());
        proxy.cut(0.2);
        std::size_t ok = 0, replayed = 0, other = 0;
        std::vector<std::string> spent;
        for (const auto& s : part(3)) {
            const std::error_code e = v->check(s, "test").second;
            ok += !e;
            replayed += e == stamp::errc::replayed;
            other += e && e != stamp::errc::replayed;
            if (!e) spent.push_back(s);
        }
        proxy.pass();
        const std::size_t again = accepted(*verifierOn(redis->url()), spent);
        std::printf(
            "  %-38s %zu accepted, %zu genuine refused as replayed, %zu other refusals "
            "(%llu replies cut); then %zu replays accepted\n",
            "20 % of replies cut", ok, replayed, other,
            static_cast<unsigned long long>(proxy.cuts()), again);
    }

    // A peer trickling a byte every 150 ms, and one that stops answering: the longest check.
    for (bool trickle : {true, false}) {
        stamp::testing::FaultProxy proxy(redis->dir() + "/proxy.sock", redis->socketPath());
        auto v = verifierOn(proxy.url());
        if (trickle)
            proxy.trickle(std::chrono::milliseconds(150));
        else
            proxy.silent();
        double longest = 0;
        for (std::size_t i = 0; i < 20; ++i) {
            const auto start = Clock::now();
            (void)v->check(all[i], "test");
            longest = std::max(longest, Seconds(Clock::now() - start).count());
        }
        std::printf(
            "  %-38s longest of 20 checks %.0f ms (timeout 200 ms)\n",
            trickle ? "a peer trickling a byte every 150 ms" : "a peer that stops answering",
            longest * 1000);
    }
}

// ---- replicas ----------------------------------------------------------------------------------

// Look-up+spend pairs (a check's store calls) through a primary with one replica, without and
// with `?replicas=1` (each spend waits for the replica to hold it), alternating rounds: pairs
// per second and the percentiles of a pair's time, from 16 threads.
void replicas(double seconds) {
    constexpr unsigned kThreads = 16;
    std::unique_ptr<stamp::testing::RedisServer> primary, replica;
    try {
        const int port = stamp::testing::freePort();
        primary = std::make_unique<stamp::testing::RedisServer>(stamp::testing::tcpOptions(port));
        replica = std::make_unique<stamp::testing::RedisServer>(
            stamp::testing::replicaOptions(port), false);
    } catch (const std::exception& e) {
        std::printf("replicas: %s\n", e.what());
        return;
    }
    replica->waitForPrimaryLink();
    std::printf(
        "replicas: look-up+spend pairs, %u threads, %.1f s a round, a primary and one "
        "replica on this machine (Unix socket to the primary)\n",
        kThreads, seconds);
    std::atomic<std::uint64_t> next{0};
    for (int round = 0; round < 4; ++round) {
        const bool wait = round % 2 == 1;
        auto store = stamp::RedisSpentStore(primary->url() + (wait ? "?replicas=1" : "")).first;
        store->reserve(kThreads);
        std::vector<std::vector<double>> times(kThreads);
        std::atomic<std::uint64_t> refused{0};
        const auto end = Clock::now() + Seconds(seconds);
        {
            std::vector<std::jthread> threads;
            for (unsigned t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    const std::int64_t now = wallSeconds();
                    const stamp::SpentWork work{now - 1, now + 600, now};
                    while (Clock::now() < end) {
                        const std::string key = "bench-" + std::to_string(next++);
                        const auto start = Clock::now();
                        const bool ok =
                            !store->lookupWork(key, work) && !store->spendWork(key, work);
                        times[t].push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - start)
                                .count());
                        refused += !ok;
                    }
                });
        }
        std::vector<double> all;
        for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        auto at = [&](double q) {
            return all.empty()
                       ? 0.0
                       : all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))];
        };
        std::printf("  %-22s %8.0f pairs/s   p50 %6.0f us   p99 %6.0f us   refused %llu\n",
                    wait ? "WAIT 1 (?replicas=1)" : "no WAIT",
                    static_cast<double>(all.size()) / seconds, at(0.5), at(0.99),
                    static_cast<unsigned long long>(refused.load()));
    }
}

// ---- cluster -----------------------------------------------------------------------------------

// Look-up+spend pairs per second from the same client load (128 threads) through one Redis and
// through a Redis Cluster of 3 primaries, both over TCP on this machine, alternating rounds.
void cluster(double seconds) {
    constexpr unsigned kThreads = 128;
    std::unique_ptr<stamp::testing::RedisServer> one;
    std::unique_ptr<stamp::testing::Cluster> three;
    int port = 0;
    try {
        port = stamp::testing::freePort();
        one = std::make_unique<stamp::testing::RedisServer>(stamp::testing::tcpOptions(port));
        three = std::make_unique<stamp::testing::Cluster>(0);
    } catch (const std::exception& e) {
        std::printf("cluster: %s\n", e.what());
        return;
    }
    std::printf("cluster: look-up+spend pairs, %u threads, %.1f s a round, over TCP\n", kThreads,
                seconds);
    std::atomic<std::uint64_t> next{0};
    double sums[2] = {};
    for (int round = 0; round < 4; ++round) {
        const bool sharded = round % 2 == 1;
        auto store = stamp::RedisSpentStore(sharded ? three->url()
                                                    : "redis://127.0.0.1:" + std::to_string(port))
                         .first;
        store->reserve(kThreads);
        (void)store->status();  // the markers and the slot map, outside the timing
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        std::atomic<std::uint64_t> pairs{0}, refused{0};
        const auto end = Clock::now() + Seconds(seconds);
        {
            std::vector<std::jthread> threads;
            for (unsigned t = 0; t < kThreads; ++t)
                threads.emplace_back([&] {
                    const std::int64_t now = wallSeconds();
                    const stamp::SpentWork work{now, now + 600, now};
                    while (Clock::now() < end) {
                        const std::string key = "bench-" + std::to_string(next++);
                        const bool ok =
                            !store->lookupWork(key, work) && !store->spendWork(key, work);
                        ++pairs;
                        refused += !ok;
                    }
                });
        }
        const double rate = static_cast<double>(pairs.load()) / seconds;
        sums[sharded] += rate;
        std::printf("  %-26s %8.0f pairs/s   refused %llu\n",
                    sharded ? "cluster of 3 primaries" : "one Redis", rate,
                    static_cast<unsigned long long>(refused.load()));
    }
    std::printf("  cluster / one Redis: %.2fx\n", sums[0] > 0 ? sums[1] / sums[0] : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sections;
    unsigned threads = 256, concurrency = 2;
    double seconds = 5;
    bool oneShot = false;
    int rounds = 5;
    std::chrono::milliseconds maxWait = stamp::VerifierOptions{}.maxWait;
    std::vector<std::size_t> live;
    std::string redis;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "verifier_bench: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "rate" || a == "flood" || a == "replay" || a == "floods" || a == "faults" ||
            a == "shape" || a == "load" || a == "expiry" || a == "shared" || a == "replicas" ||
            a == "cluster") {
            sections.emplace_back(a);
        } else if (a == "--threads") {
            threads = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (a == "--seconds") {
            seconds = std::strtod(value(), nullptr);
        } else if (a == "--concurrency") {
            concurrency = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (a == "--rounds") {
            rounds = std::max(1, std::atoi(value()));
        } else if (a == "--max-wait") {
            maxWait = std::chrono::milliseconds(std::strtoll(value(), nullptr, 10));
        } else if (a == "--live") {
            live.push_back(static_cast<std::size_t>(std::strtoull(value(), nullptr, 10)));
        } else if (a == "--one-shot") {
            oneShot = true;
        } else if (a == "--redis") {
            redis = value();
        } else {
            std::fprintf(
                stderr,
                "usage: verifier_bench [rate|flood|replay|floods|faults|shape|load|"
                "expiry|shared|replicas|cluster]... [--threads N] [--seconds S] "
                "[--concurrency C] [--one-shot] [--redis URL] [--rounds N] [--max-wait MS] "
                "[--live N]...\n");
            return 2;
        }
    }
    const bool all = sections.empty();
    auto wanted = [&](std::string_view s) {
        return all || std::find(sections.begin(), sections.end(), s) != sections.end();
    };
    std::printf("verifier_bench: %u usable processors\n", usableProcessors());
    if (wanted("rate")) rate();
    if (wanted("flood")) {
        if (all) {
            // In a process of its own, so that the peak memory is the flood's.
            std::fflush(stdout);
            const std::string t = std::to_string(threads), s = std::to_string(seconds),
                              c = std::to_string(concurrency);
            const pid_t child = fork();
            if (child == 0) {
                execl("/proc/self/exe", argv[0], "flood", "--threads", t.c_str(), "--seconds",
                      s.c_str(), "--concurrency", c.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                std::printf("flood: the process ended with status %d\n", status);
        } else {
            flood(threads, seconds, concurrency, oneShot);
        }
    }
    if (wanted("replay")) replay(redis);
    if (wanted("floods")) floods(seconds, std::max(1u, usableProcessors() / 4));
    if (wanted("faults")) faults();
    // Not part of the default run: each takes a minute or more.
    auto named = [&](std::string_view s) {
        return std::find(sections.begin(), sections.end(), s) != sections.end();
    };
    if (named("shape")) shape(rounds, 2.0);
    if (named("load")) load(seconds, maxWait);
    if (named("shared")) shared(std::max(seconds, 30.0));
    if (named("expiry")) {
        if (live.empty()) live = {1'000'000, 10'000'000};
        for (std::size_t n : live) expiry(n);
    }
    if (named("replicas")) replicas(seconds);
    if (named("cluster")) cluster(seconds);
    return 0;
}
