// One Argon2id attempt at the stamp's parameters (m=65536 KiB, t=1, p=4, 32-byte tag, 16-byte
// password, 12-byte salt) timed against its peers, interleaved in one run.
//
// Every figure of the comparison is the median of single timed calls, a few per repetition after
// a warm-up, with the repetitions of all benchmarks shuffled together (Google Benchmark's random
// interleaving), so that drifts of the machine (clock, other load) fall on every row alike. After
// the library's own output come the tables: the comparison with ratios to each peer, attempts per
// second by number of lane workers, the compression G of every routine this processor runs with
// its blocks in L2, the small work around the fill as a share of one attempt, and the attempt
// against the compute floor and the strongest peer for this processor.
//
// --warmup_ms=N (default 50): untimed calls of each derivation before the timed ones of every
// repetition (see addDerivation). Defaults of Google Benchmark, each overridden by its flag:
//   --benchmark_enable_random_interleaving=true --benchmark_repetitions=31
//   --benchmark_report_aggregates_only=true
#include <argon2.h>  // Debian's libargon2
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "argon2/argon2id.h"
#include "argon2/blake2b.h"
#include "argon2/block.h"
#include "argon2/steps.h"
#include "core/format.h"
#include "posix/platform.h"
#include "stamp.h"

#ifdef STAMP_BENCH_PEERS
#include "peer_argon2.h"
#endif

namespace {

namespace a2 = stamp::argon2;

// The work's constants, as the library has them.
using stamp::detail::kLanes;
using stamp::detail::kMemoryKiB;
using stamp::detail::kNonceBytes;
using stamp::detail::kPasses;
using stamp::detail::kTimestampBytes;
constexpr std::size_t kTagBytes = stamp::detail::kDigestBytes;
constexpr char kResource[] = "test";
constexpr std::size_t kSaltBytes = kTimestampBytes + sizeof kResource - 1;
// Timed calls per repetition of a derivation benchmark, back to back after one untimed call.
constexpr int kCallsPerRepetition = 3;

using Tag = std::array<std::uint8_t, kTagBytes>;

// The inputs of one attempt: a fresh nonce every time, the salt of a search within one second.
class Inputs {
  public:
    Inputs() {
        const auto clock = static_cast<std::uint64_t>(std::time(nullptr));
        for (std::size_t i = 0; i < kTimestampBytes; ++i)
            salt_[i] = static_cast<std::uint8_t>(clock >> (8 * i));
        std::memcpy(salt_.data() + kTimestampBytes, kResource, sizeof kResource - 1);
    }

    const std::uint8_t* nextNonce() noexcept {
        for (std::size_t i = 0; i < kNonceBytes; i += 8) {
            std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            z ^= z >> 31;
            std::memcpy(nonce_.data() + i, &z, 8);
        }
        return nonce_.data();
    }
    const std::uint8_t* salt() const noexcept { return salt_.data(); }

  private:
    std::uint64_t state_ = 0x5eed;
    std::array<std::uint8_t, kNonceBytes> nonce_{};
    std::array<std::uint8_t, kSaltBytes> salt_{};
};

Inputs inputs;

a2::Params paramsFor(const std::uint8_t* nonce, std::uint32_t memoryKiB = kMemoryKiB) {
    a2::Params p;
    p.password = a2::Bytes(nonce, kNonceBytes);
    p.salt = a2::Bytes(inputs.salt(), kSaltBytes);
    p.passes = kPasses;
    p.memoryKiB = memoryKiB;
    p.lanes = kLanes;
    return p;
}

// A derivation of the stamp's shape on `nonce`: 0 on success.
using Derivation = std::function<int(const std::uint8_t* nonce, std::uint8_t* tag)>;

// Reused contexts, made (and warmed by one derivation) before anything is timed.
std::map<std::string, std::unique_ptr<a2::Context>> contexts;

a2::Context& context(const std::string& key, std::uint32_t memoryKiB, a2::Options options) {
    auto& slot = contexts[key];
    if (!slot) {
        slot = std::make_unique<a2::Context>(memoryKiB, kLanes, options);
        if (auto err = slot->error()) {
            std::fprintf(stderr, "stamp_bench: context %s: %s\n", key.c_str(),
                         err.message().c_str());
            std::exit(1);
        }
        Tag tag{};
        (void)slot->derive(paramsFor(inputs.nextNonce(), memoryKiB), tag);
    }
    return *slot;
}

Derivation reused(a2::Context& c, std::uint32_t memoryKiB = kMemoryKiB) {
    return [&c, memoryKiB](const std::uint8_t* nonce, std::uint8_t* tag) {
        return c.derive(paramsFor(nonce, memoryKiB), a2::MutableBytes(tag, kTagBytes)) ? 1 : 0;
    };
}

int libargon2(const std::uint8_t* nonce, std::uint8_t* tag) {
    return argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, nonce, kNonceBytes, inputs.salt(),
                             kSaltBytes, tag, kTagBytes);
}

#ifdef STAMP_BENCH_PEERS
int peerPlain(const std::uint8_t* nonce, std::uint8_t* tag) {
    return peer_argon2id_plain(kPasses, kMemoryKiB, kLanes, nonce, kNonceBytes, inputs.salt(),
                               kSaltBytes, tag, kTagBytes);
}
int peerTuned(const std::uint8_t* nonce, std::uint8_t* tag) {
    return peer_argon2id_tuned(kPasses, kMemoryKiB, kLanes, nonce, kNonceBytes, inputs.salt(),
                               kSaltBytes, tag, kTagBytes);
}
#endif
#ifdef STAMP_BENCH_PEERS_V4
int peerTunedV4(const std::uint8_t* nonce, std::uint8_t* tag) {
    return peer_argon2id_tuned_v4(kPasses, kMemoryKiB, kLanes, nonce, kNonceBytes, inputs.salt(),
                                  kSaltBytes, tag, kTagBytes);
}
// The AVX-512 peer runs only where its x86-64-v4 build does.
bool peerV4RunsHere() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
#endif

double minimum(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Every timed call of each derivation benchmark, in seconds.
std::map<std::string, std::vector<double>> callTimes;

// Registers one benchmark of `derive` with a fresh nonce per call. Each repetition first calls it,
// untimed, for the warm-up time (at least once), then makes `calls` timed calls back to back, as a
// search makes them. Without the warm-up, the interleaving itself would distort the comparison:
// the caches hold the previous benchmark's memory, and threads that slept while other benchmarks
// ran (a reused Context's lane workers) wake on processors that need tens of milliseconds of load
// to reach full speed again (measured on a virtual machine: 10 ms instead of 6 ms per attempt
// after 100 ms idle). The time of every timed call is kept; the tables give their median.
std::chrono::milliseconds warmUp{50};

void addDerivation(const std::string& name, Derivation derive, int calls = kCallsPerRepetition) {
    benchmark::RegisterBenchmark(
        name.c_str(),
        [name, derive](benchmark::State& state) {
            Tag tag{};
            const auto warmUntil = std::chrono::steady_clock::now() + warmUp;
            do {
                if (derive(inputs.nextNonce(), tag.data()) != 0) {
                    state.SkipWithError("derivation failed");
                    return;
                }
            } while (std::chrono::steady_clock::now() < warmUntil);
            std::vector<double>& times = callTimes[name];
            for (auto _ : state) {
                const std::uint8_t* nonce = inputs.nextNonce();
                const auto start = std::chrono::steady_clock::now();
                const int failed = derive(nonce, tag.data());
                const auto stop = std::chrono::steady_clock::now();
                if (failed) {
                    state.SkipWithError("derivation failed");
                    break;
                }
                benchmark::DoNotOptimize(tag.data());
                times.push_back(std::chrono::duration<double>(stop - start).count());
            }
        })
        ->Iterations(calls)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", minimum);
}

struct Summary {
    std::size_t n = 0;
    double median = 0, min = 0;
};

std::optional<Summary> summaryOf(const std::string& name) {
    auto it = callTimes.find(name);
    if (it == callTimes.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return Summary{n, n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front()};
}

// Registers a short piece of work, timed over many iterations per repetition.
void addSmall(const std::string& name, std::function<void()> work) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [work](benchmark::State& state) {
                                     for (auto _ : state) work();
                                 })
        ->MinTime(0.02)
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", minimum);
}

// The small work around the fill: the library's own steps (argon2/steps.h).
struct SmallWork {
    std::uint8_t h0[a2::detail::kInitialHashBytes] = {};
    std::array<a2::Block, kLanes> lastBlocks{};
    a2::Block prev{}, ref{}, out{}, first{};
    Tag digest{};
    std::string text;

    SmallWork() {
        std::uint64_t x = 1;
        for (auto* b : {&prev, &ref, &out})
            for (auto& w : b->v) w = (x = x * 6364136223846793005ULL + 1442695040888963407ULL);
        for (auto& b : lastBlocks) b = prev;
        text.reserve(256);
    }

    // H0 over p, T, m, t, v, y, |P|, P, |S|, S, |K|, |X|: one BLAKE2b-512 of 72 bytes.
    void initialHash() {
        a2::detail::initialHash(h0, paramsFor(inputs.nextNonce()), kTagBytes);
        benchmark::DoNotOptimize(h0);
    }
    // One of the first two blocks of a lane: H' to 1024 bytes of H0 || LE32(column) || LE32(lane).
    void firstBlock() {
        a2::detail::firstBlock(first, h0, 1, 3);
        benchmark::DoNotOptimize(first.v);
    }
    // The tag: the XOR of the lanes' last blocks, to bytes, then H' to 32 bytes.
    void finalHash() {
        a2::detail::finalHash(digest, lastBlocks.data(), 1, kLanes);
        benchmark::DoNotOptimize(digest.data());
    }
    // What PoW does with a digest: the prefix test on every attempt, the hex text on success,
    // with the library's own helpers.
    void hexAndPrefix() {
        benchmark::DoNotOptimize(stamp::detail::meetsDifficulty(digest, 2));
        text.clear();
        stamp::detail::appendHex(text, digest);
        benchmark::DoNotOptimize(text.data());
    }
    // One compression of blocks in the cache, each output the next call's input, as in a lane;
    // the three blocks take turns rather than being copied, so only G is timed.
    void compress(const a2::Kernel& k) {
        a2::Block* b[3] = {&prev, &ref, &out};
        k.compress(*b[(turn + 2) % 3], *b[turn], *b[(turn + 1) % 3], false);
        turn = (turn + 2) % 3;
        benchmark::DoNotOptimize(b[turn]->v);
    }
    unsigned turn = 0;
};

SmallWork small;

// One compression per call along a ring of 512 blocks (512 KiB, in L2 but not L1), each block made
// from the one before it and another of the ring picked by that block's first word, and xored
// into what the block held, as in a later pass: G as a lane's fill meets it, without the misses.
class L2Ring {
  public:
    static constexpr unsigned kBlocks = 512;

    L2Ring() : blocks_(kBlocks) {
        std::uint64_t x = 7;
        for (auto& b : blocks_)
            for (auto& w : b.v) w = (x = x * 6364136223846793005ULL + 1442695040888963407ULL);
    }
    void compress(const a2::Kernel& k) {
        const unsigned prev = i_, next = (i_ + 1) % kBlocks;
        const unsigned ref = static_cast<unsigned>(blocks_[prev].v[0] % (kBlocks - 2));
        k.compress(blocks_[next], blocks_[prev], blocks_[(next + 1 + ref) % kBlocks], true);
        benchmark::DoNotOptimize(blocks_[next].v);
        i_ = next;
    }

  private:
    std::vector<a2::Block> blocks_;
    unsigned i_ = 0;
};

// Collects the medians and minima of every benchmark while the console reporter prints them.
class Collector : public benchmark::ConsoleReporter {
  public:
    explicit Collector(OutputOptions o) : ConsoleReporter(o) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string& name = r.run_name.function_name;
            if (r.error_occurred) failed.push_back(name);
            if (r.run_type != Run::RT_Aggregate) continue;
            const double seconds =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (r.aggregate_name == "median") {
                median[name] = seconds;
            } else if (r.aggregate_name == "min") {
                min[name] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<double> medianOf(const std::string& name) const {
        auto it = median.find(name);
        if (it == median.end()) return std::nullopt;
        return it->second;
    }

    std::map<std::string, double> median, min;
    std::vector<std::string> failed;
};

struct Row {
    std::string key;
    std::string label;
};

std::string ratio(double x, const std::optional<Summary>& peer) {
    if (!peer) return "-";
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", x / peer->median);
    return s;
}

void printComparison(const std::vector<Row>& rows) {
    const auto lib = summaryOf("peer/libargon2");
    const auto tuned = summaryOf("peer/tuned");
    const auto plain = summaryOf("peer/plain");
    const auto tunedV4 = summaryOf("peer/tuned-v4");
    std::printf(
        "\nOne derivation at m=65536 KiB, t=1, p=4, T=32: medians of single calls, "
        "interleaved; ratio = row median / peer median\n");
    std::printf("%-52s %5s %9s %8s %10s %11s %11s %11s\n", "name", "calls", "median ms", "min ms",
                "/libargon2", "/peer tuned", "/peer plain", "/tuned v4");
    for (const Row& row : rows) {
        const auto m = summaryOf(row.key);
        if (!m) continue;
        std::printf("%-52s %5zu %9.2f %8.2f %10s %11s %11s %11s\n", row.label.c_str(), m->n,
                    m->median * 1e3, m->min * 1e3, ratio(m->median, lib).c_str(),
                    ratio(m->median, tuned).c_str(), ratio(m->median, plain).c_str(),
                    ratio(m->median, tunedV4).c_str());
    }
}

void printWorkers(const std::vector<unsigned>& workers) {
    std::printf(
        "\nAttempts of a search by lane workers (Options.threads): reused Context, %s kernel\n",
        std::string(a2::bestKernel().name).c_str());
    std::printf("%-8s %5s %12s %8s %12s %9s\n", "workers", "calls", "median ms", "min ms",
                "attempts/s", "speed-up");
    const auto one = summaryOf("workers/1");
    for (unsigned w : workers) {
        const auto m = summaryOf("workers/" + std::to_string(w));
        if (!m) continue;
        std::printf("%-8u %5zu %12.2f %8.2f %12.1f %8.2fx\n", w, m->n, m->median * 1e3,
                    m->min * 1e3, 1.0 / m->median, one ? one->median / m->median : 0.0);
    }
}

void printSmall(const Collector& c, unsigned workers) {
    const auto search = summaryOf("attempt/search");
    const auto h0 = c.medianOf("small/H0");
    const auto first = c.medianOf("small/first-block");
    const auto fin = c.medianOf("small/final-H'");
    const auto hex = c.medianOf("small/hex+prefix");
    const auto tiny = c.medianOf("small/derive-32KiB");
    const auto tiny1 = c.medianOf("small/derive-32KiB-1-worker");
    const auto comp = c.medianOf("small/compress");
    if (!search || !h0 || !first || !fin || !hex) return;
    const double attempt = search->median;
    auto share = [attempt](double x) { return 100.0 * x / attempt; };
    std::printf(
        "\nThe work around the fill, against one attempt in a search (%.3f ms, %u workers)\n",
        attempt * 1e3, workers);
    std::printf("%-62s %10s %9s\n", "piece", "median us", "share %");
    auto row = [&](const char* label, double s) {
        std::printf("%-62s %10.2f %9.3f\n", label, s * 1e6, share(s));
    };
    row("H0 (BLAKE2b-512 of 72 bytes)", *h0);
    row("one first block (H' to 1024 bytes)", *first);
    row("final: XOR of 4 last blocks, H' to 32 bytes", *fin);
    row("prefix test and hex of the digest", *hex);
    const unsigned perWorker = (kLanes + workers - 1) / workers;
    row("on the caller's path: H0 + 2 first blocks per lane + final + hex",
        *h0 + 2 * perWorker * *first + *fin + *hex);
    const double cpu = *h0 + 8 * *first + *fin + *hex;
    std::printf("%-62s %10.2f %9.3f\n", "all of it as CPU time, share of the workers' CPU time",
                cpu * 1e6, 100.0 * cpu / (attempt * std::min(workers, kLanes)));
    if (tiny) row("whole derivation at m=32 KiB (same workers): all fixed costs", *tiny);
    if (tiny1) row("whole derivation at m=32 KiB, 1 worker", *tiny1);
    if (comp) {
        row("one block compression G", *comp);
        // Each lane computes all its blocks but the first two; a worker fills perWorker lanes.
        const double floor = *comp * static_cast<double>(kMemoryKiB / kLanes - 2) * perWorker;
        row("compute floor: 65528 compressions spread over the workers", floor);
    }
}

// The attempt against what the compressions alone cost: each lane computes all its blocks but
// the first two, from blocks in the cache, and a worker fills ceil(lanes / workers) lanes.
void printFloor(const Collector& c, unsigned workers) {
    const auto search = summaryOf("attempt/search");
    const auto comp = c.medianOf("small/compress");
    if (!search || !comp) return;
    const unsigned perWorker = (kLanes + workers - 1) / workers;
    const double floor = *comp * static_cast<double>(kMemoryKiB / kLanes - 2) * perWorker;
    std::printf(
        "\nattempt in a search %.3f ms = %.2fx the compute floor %.3f ms "
        "(%u x %u in-cache compressions of %.1f ns per worker)\n",
        search->median * 1e3, search->median / floor, floor * 1e3, perWorker,
        kMemoryKiB / kLanes - 2, *comp * 1e9);
}

// G of each routine with its blocks in L2, and its ratio to the AVX2 routine's where that runs.
void printRoutines(const Collector& c, const std::vector<std::string>& routines) {
    const auto avx2 = c.medianOf("G-L2/avx2");
    std::printf("\nOne block compression G, blocks in L2 (a ring of %u KiB), each routine\n",
                L2Ring::kBlocks);
    std::printf("%-10s %10s %10s\n", "routine", "median ns", "/avx2");
    for (const auto& name : routines) {
        const auto g = c.medianOf("G-L2/" + name);
        if (!g) continue;
        char r[16] = "-";
        if (avx2) std::snprintf(r, sizeof r, "%.3f", *g / *avx2);
        std::printf("%-10s %10.1f %10s\n", name.c_str(), *g * 1e9, r);
    }
}

// An attempt as Mint makes it with threads = 4 and room for one search: one Context, four lane
// workers; against the strongest peer for this processor and the compute floor of four workers.
void printTargets(const Collector& c) {
    const auto four = summaryOf("workers/4");
    const auto comp = c.medianOf("small/compress");
    if (!four || !comp) return;
    const double floor = *comp * static_cast<double>(kMemoryKiB / kLanes - 2);
    std::printf(
        "\nattempt with 4 workers (%s) %.3f ms = %.2fx the compute floor of 4 workers %.3f ms\n",
        std::string(a2::bestKernel().name).c_str(), four->median * 1e3, four->median / floor,
        floor * 1e3);
    const char* peers[][2] = {{"peer/tuned-v4", "peer_argon2id_tuned_v4"},
                              {"peer/tuned", "peer_argon2id_tuned"}};
    for (const auto& [key, label] : peers) {
        if (const auto peer = summaryOf(key)) {
            std::printf("attempt with 4 workers / %s (%.3f ms): %.3f\n", label, peer->median * 1e3,
                        four->median / peer->median);
            break;  // the strongest peer that ran
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_enable_random_interleaving=true",
                              "--benchmark_repetitions=31",
                              "--benchmark_report_aggregates_only=true"};
    for (auto& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--warmup_ms=", 12) == 0)
            warmUp = std::chrono::milliseconds(std::atoi(argv[i] + 12));
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

    const a2::Kernel& best = a2::bestKernel();
    const std::string bestName(best.name);
    const unsigned usable = stamp::posix::usableProcessors();
    a2::Context& search = context("search", kMemoryKiB, {});
    const unsigned workers = search.threads();
#ifdef STAMP_BENCH_PEERS
    const a2::Kernel* avx2 = a2::findKernel("avx2");
    const bool peers = avx2 && avx2->runsHere();  // the peers are built for AVX2
#else
    const bool peers = false;
#endif
#ifdef STAMP_BENCH_PEERS_V4
    const bool peerV4 = peerV4RunsHere();
#else
    const bool peerV4 = false;
#endif
    std::printf(
        "stamp_bench: best kernel %s, %u usable processors, %u lane workers by default, "
        "peers %s\n",
        bestName.c_str(), usable, workers,
        peers ? (peerV4 ? "linked, with the AVX-512 build" : "linked")
              : "absent (configure with -DSTAMP_PEERS_DIR=...)");
    std::fflush(stdout);

    // Every implementation must agree on one input before any of them is timed.
    {
        std::uint8_t nonce[kNonceBytes];
        std::memcpy(nonce, inputs.nextNonce(), kNonceBytes);
        Tag want{}, got{};
        if (libargon2(nonce, want.data()) != 0)
            return std::fprintf(stderr, "libargon2 failed\n"), 1;
        std::vector<std::pair<const char*, Derivation>> all = {{"ours", reused(search)}};
#ifdef STAMP_BENCH_PEERS
        if (peers) {
            all.emplace_back("peer plain", peerPlain);
            all.emplace_back("peer tuned", peerTuned);  // also allocates its persistent buffer
        }
#endif
#ifdef STAMP_BENCH_PEERS_V4
        if (peers && peerV4) all.emplace_back("peer tuned v4", peerTunedV4);
#endif
        for (auto& [name, derive] : all) {
            got.fill(0);
            if (derive(nonce, got.data()) != 0 || got != want) {
                std::fprintf(stderr, "stamp_bench: %s disagrees with libargon2\n", name);
                return 1;
            }
        }
    }

    const std::string searchLabel =
        "ours: attempt in a search (" + bestName + ", " + std::to_string(workers) + " workers)";
    std::vector<Row> rows = {
        {"attempt/search", searchLabel},
        {"pow/PoW(0,\"test\")", "ours: PoW(0, \"test\"), whole call"},
        {"derive/one-shot-" + bestName, "ours: one-shot argon2id (" + bestName + ", mmap+threads)"},
        {"workers/4", "ours: attempt with 4 workers (" + bestName + ")"},
        {"peer/libargon2", "Debian libargon2 argon2id_hash_raw"},
        {"peer/plain", "peer_argon2id_plain"},
        {"peer/tuned", "peer_argon2id_tuned"},
        {"peer/tuned-v4", "peer_argon2id_tuned_v4 (AVX-512)"},
    };

    addDerivation("attempt/search", reused(search));
    addDerivation("pow/PoW(0,\"test\")", [](const std::uint8_t*, std::uint8_t*) {
        auto [text, err] = stamp::PoW(0, kResource);
        benchmark::DoNotOptimize(text.data());
        return err ? 1 : 0;
    });
    // Every routine of the registry this processor runs, each in a reused Context of its own.
    std::ptrdiff_t row = 2;  // after the search and PoW rows
    for (const a2::Kernel& k : a2::kernels()) {
        if (!k.runsHere()) continue;
        const std::string name(k.name);
        rows.insert(rows.begin() + row++,
                    {"derive/reused-" + name, "ours: " + name + " kernel, reused Context"});
        addDerivation("derive/reused-" + name,
                      reused(context("kernel-" + name, kMemoryKiB, {0, &k})));
    }
    addDerivation("derive/one-shot-" + bestName, [](const std::uint8_t* nonce, std::uint8_t* tag) {
        return a2::argon2id(paramsFor(nonce), a2::MutableBytes(tag, kTagBytes)) ? 1 : 0;
    });
    addDerivation("peer/libargon2", libargon2);
#ifdef STAMP_BENCH_PEERS
    if (peers) {
        addDerivation("peer/plain", peerPlain);
        addDerivation("peer/tuned", peerTuned);
    }
#endif
#ifdef STAMP_BENCH_PEERS_V4
    if (peers && peerV4) addDerivation("peer/tuned-v4", peerTunedV4);
#endif

    const std::vector<unsigned> workerCounts = {1, 2, 4};
    for (unsigned w : workerCounts)
        addDerivation("workers/" + std::to_string(w),
                      reused(context("workers" + std::to_string(w), kMemoryKiB, {w, nullptr})));

    addSmall("small/H0", [] { small.initialHash(); });
    addSmall("small/first-block", [] { small.firstBlock(); });
    addSmall("small/final-H'", [] { small.finalHash(); });
    addSmall("small/hex+prefix", [] { small.hexAndPrefix(); });
    addSmall("small/compress", [&best] { small.compress(best); });
    // G of every routine this processor runs, each on a ring of its own.
    static std::map<std::string, L2Ring> rings;
    std::vector<std::string> routines;
    for (const a2::Kernel& k : a2::kernels()) {
        if (!k.runsHere()) continue;
        routines.emplace_back(k.name);
        L2Ring& ring = rings[routines.back()];
        addSmall("G-L2/" + routines.back(), [&ring, &k] { ring.compress(k); });
    }
    {
        const Derivation tiny = reused(context("tiny", 32, {}), 32);
        const Derivation tiny1 = reused(context("tiny1", 32, {1, nullptr}), 32);
        addSmall("small/derive-32KiB", [tiny] {
            Tag tag{};
            tiny(inputs.nextNonce(), tag.data());
            benchmark::DoNotOptimize(tag.data());
        });
        addSmall("small/derive-32KiB-1-worker", [tiny1] {
            Tag tag{};
            tiny1(inputs.nextNonce(), tag.data());
            benchmark::DoNotOptimize(tag.data());
        });
    }

    Collector collector(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                              : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    printComparison(rows);
    printWorkers(workerCounts);
    printSmall(collector, workers);
    printFloor(collector, workers);
    printRoutines(collector, routines);
    printTargets(collector);
    if (const auto m = summaryOf("attempt/search"))
        std::printf("\nattempt-median-ms %.4f workers %u usable %u\n", m->median * 1e3, workers,
                    usable);
    for (const auto& name : collector.failed)
        std::fprintf(stderr, "stamp_bench: %s failed\n", name.c_str());
    return collector.failed.empty() ? 0 : 1;
}
