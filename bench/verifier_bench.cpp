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
//   verifier_bench [rate|flood|replay|floods|faults]... [--threads N] [--seconds S]
//                  [--concurrency C] [--one-shot] [--redis URL]
// Without a section, all five. Without --redis, a redis-server on PATH is started on a Unix
// socket in a temporary directory for the replay section (and skipped when there is none).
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "stamp.h"
#include "tests/fault_proxy.h"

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

class LocalRedis {
  public:
    std::string dir() const { return dir_; }
    std::string socket() const { return socket_; }
    // Starts redis-server with `extra` options; again on the same socket after kill9().
    bool start(std::vector<std::string> extra = {}) {
        if (dir_.empty()) {
            char dir[] = "/tmp/stamp-bench-redis.XXXXXX";
            if (!mkdtemp(dir)) return false;
            dir_ = dir;
            socket_ = dir_ + "/redis.sock";
            extra_ = std::move(extra);
        }
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> args = {"redis-server",
                                             "--port",
                                             "0",
                                             "--unixsocket",
                                             socket_,
                                             "--save",
                                             "",
                                             "--appendonly",
                                             "no",
                                             "--dir",
                                             dir_,
                                             "--logfile",
                                             dir_ + "/redis.log"};
            args.insert(args.end(), extra_.begin(), extra_.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("redis-server", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            // Up once it answers, even when it answers that it may evict.
            auto store = stamp::RedisSpentStore(url()).first;
            const stamp::StoreStatus status = store ? store->status() : stamp::StoreStatus{};
            if (store &&
                (!status.error || status.detail.find("maxmemory-policy is") != std::string::npos))
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void kill9() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void cli(const std::string& command) const {
        const std::string line = "redis-cli -s " + socket_ + " " + command + " >/dev/null";
        if (std::system(line.c_str()) != 0)
            std::printf("  (redis-cli %s failed)\n", command.c_str());
    }
    ~LocalRedis() {
        kill9();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string url() const { return "unix:" + socket_; }

  private:
    std::string dir_, socket_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
};

void replay(std::string redisUrl) {
    const std::string s = stamp::PoW(0, "test").first;
    std::printf("replay: refusing an accepted stamp again (median of 9 x 2000)\n");
    std::printf("  memory store       %9.0f ns\n", replayCost(stamp::MemorySpentStore(), s));
    LocalRedis local;
    if (redisUrl.empty() && local.start()) redisUrl = local.url();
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
                if (!v.check(fresh[i], "test", client).second) ++served;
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
    LocalRedis local;
    if (!local.start()) {
        std::printf("  replay flood: no redis-server on PATH\n");
    } else {
        stamp::testing::FaultProxy proxy(local.dir() + "/proxy.sock", local.socket());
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
        LocalRedis redis;
        if (!redis.start()) {
            std::printf("  no redis-server on PATH\n");
            return;
        }
        auto a = verifierOn(redis.url()), b = verifierOn(redis.url());
        const auto stamps = part(k);
        const std::size_t spent = accepted(*a, stamps);
        (void)b->check(stamps[0], "test");  // b has seen the store too
        if (k == 0) {
            redis.cli("FLUSHALL");
        } else {
            redis.kill9();
            redis.start();
        }
        std::size_t replays = accepted(*a, stamps) + accepted(*b, stamps);
        replays += accepted(*verifierOn(redis.url()), stamps);
        std::printf("  %-38s %zu spent, then %zu of %zu replays accepted\n", losses[k], spent,
                    replays, 3 * stamps.size());
    }

    // A policy that may evict spent stamps, at its memory limit.
    {
        LocalRedis redis;
        redis.start({"--maxmemory", "2mb", "--maxmemory-policy", "allkeys-lru"});
        auto v = verifierOn(redis.url());
        const auto stamps = part(2);
        const std::size_t first = accepted(*v, stamps);
        std::printf("  %-38s %zu of %zu first checks accepted, %zu replays accepted (%s)\n",
                    "maxmemory-policy allkeys-lru", first, stamps.size(), accepted(*v, stamps),
                    stamp::RedisSpentStore(redis.url()).first->status().detail.c_str());
    }

    // A fifth of the replies cut after the command ran.
    LocalRedis redis;
    redis.start();
    {
        stamp::testing::FaultProxy proxy(redis.dir() + "/proxy.sock", redis.socket());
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
        const std::size_t again = accepted(*verifierOn(redis.url()), spent);
        std::printf(
            "  %-38s %zu accepted, %zu genuine refused as replayed, %zu other refusals "
            "(%llu replies cut); then %zu replays accepted\n",
            "20 % of replies cut", ok, replayed, other,
            static_cast<unsigned long long>(proxy.cuts()), again);
    }

    // A peer trickling a byte every 150 ms, and one that stops answering: the longest check.
    for (bool trickle : {true, false}) {
        stamp::testing::FaultProxy proxy(redis.dir() + "/proxy.sock", redis.socket());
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sections;
    unsigned threads = 256, concurrency = 2;
    double seconds = 5;
    bool oneShot = false;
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
        if (a == "rate" || a == "flood" || a == "replay" || a == "floods" || a == "faults") {
            sections.emplace_back(a);
        } else if (a == "--threads") {
            threads = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (a == "--seconds") {
            seconds = std::strtod(value(), nullptr);
        } else if (a == "--concurrency") {
            concurrency = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (a == "--one-shot") {
            oneShot = true;
        } else if (a == "--redis") {
            redis = value();
        } else {
            std::fprintf(stderr,
                         "usage: verifier_bench [rate|flood|replay|floods|faults]... [--threads N] "
                         "[--seconds S] "
                         "[--concurrency C] [--one-shot] [--redis URL]\n");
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
    return 0;
}
