// Attempts per second of Mint's search against PoW's, in one run: rounds of PoW's loop (one reused
// Context with its default lane workers, the clock, a nonce and one derivation per attempt) and
// of MeasureRate (Mint's own search) alternate, so drifts of a shared machine fall on both; the
// ratio of each round and their median are printed.
//
// Then whole calls, PoW's and Mint's alternating after one untimed call of each (Mint's arrays are
// warm from then on): at difficulty 0, where one attempt is the whole call, and at difficulty 1,
// 16 attempts on average, where what counts is the mean; the ratios are printed.
//
//   mint_bench [--rounds N] [--seconds S] [--threads N] [--max-memory MIB] [--calls N]
//   defaults:  5 rounds of 3 s each for both, every usable processor, no memory cap, 40 calls
//              (0 rounds or 0 calls leaves that part out)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "argon2/argon2id.h"
#include "bench/median.h"
#include "core/format.h"
#include "core/work.h"
#include "random/random.h"
#include "stamp.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace d = stamp::detail;

// PoW's loop on one reused context for `seconds`, after one untimed attempt; attempts per second.
double powRate(stamp::argon2::Context& context, double seconds) {
    std::string salt;
    (void)d::makeSalt("test", salt);
    d::Nonce nonce{};
    d::Digest digest{};
    auto attempt = [&] {
        d::setClock(salt, d::wallClockSeconds());
        (void)stamp::random::fill(nonce);
        (void)context.derive(d::workParams(nonce, salt), digest);
        return d::meetsDifficulty(digest, 64);
    };
    attempt();
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    std::uint64_t attempts = 0;
    do {
        attempt();
        ++attempts;
    } while (Clock::now() < until);
    return static_cast<double>(attempts) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

using stamp::bench::median;

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Milliseconds of `calls` calls each of PoW and of Mint at `difficulty`, alternating, after one
// untimed call of each. False, with a line on standard error, if a call failed.
bool timeCalls(std::uint64_t difficulty, int calls, const stamp::MintOptions& options,
               std::vector<double>& pow, std::vector<double>& mint) {
    auto ms = [](auto&& call) {
        const auto start = Clock::now();
        const bool ok = !call().second;
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return ok ? took : -1.0;
    };
    auto powCall = [&] { return stamp::PoW(difficulty, "test"); };
    auto mintCall = [&] { return stamp::Mint(difficulty, "test", options); };
    if (ms(powCall) < 0 || ms(mintCall) < 0) return false;
    for (int i = 0; i < calls; ++i) {
        const double p = ms(powCall), m = ms(mintCall);
        if (p < 0 || m < 0) {
            std::fprintf(stderr, "mint_bench: a call at difficulty %llu failed\n",
                         static_cast<unsigned long long>(difficulty));
            return false;
        }
        pow.push_back(p);
        mint.push_back(m);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    double seconds = 3;
    int calls = 40;
    stamp::MintOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* value = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(0, std::atoi(value));
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(0.1, std::atof(value));
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            options.threads = static_cast<unsigned>(std::atoi(value));
        } else if (std::strcmp(argv[i], "--calls") == 0) {
            calls = std::max(0, std::atoi(value));
        } else if (std::strcmp(argv[i], "--max-memory") == 0) {
            options.maxMemory = static_cast<std::size_t>(std::atoll(value)) << 20;
        } else {
            std::fprintf(stderr, "mint_bench: unknown flag %s\n", argv[i]);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: mint_bench [--rounds N] [--seconds S] [--threads N] "
                     "[--max-memory MIB] [--calls N]\n");
        return 2;
    }

    stamp::argon2::Context pow(d::kMemoryKiB, d::kLanes);
    if (auto err = pow.error()) {
        std::fprintf(stderr, "mint_bench: %s\n", err.message().c_str());
        return 1;
    }
    const stamp::SearchPlan shape = stamp::PlanMint(options);
    std::printf(
        "mint_bench: %u usable processors, %s kernel; PoW: 1 search x %u lane workers; "
        "Mint: %u searches x %u lane workers; %d rounds of %.1f s each\n",
        shape.usable, std::string(pow.kernel().name).c_str(), pow.threads(), shape.searches,
        shape.workers, rounds, seconds);
    if (rounds > 0) {
        std::printf("%-6s %14s %14s %8s\n", "round", "PoW attempts/s", "Mint attempts/s", "ratio");
        std::fflush(stdout);

        std::vector<double> powRates, mintRates, ratios;
        for (int r = 0; r < rounds; ++r) {
            const double p = powRate(pow, seconds);
            auto [m, err] = stamp::MeasureRate(
                options, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
            if (err) {
                std::fprintf(stderr, "mint_bench: MeasureRate: %s\n", err.message().c_str());
                return 1;
            }
            powRates.push_back(p);
            mintRates.push_back(m);
            ratios.push_back(m / p);
            std::printf("%-6d %14.1f %15.1f %7.2fx\n", r + 1, p, m, m / p);
            std::fflush(stdout);
        }
        std::printf("%-6s %14.1f %15.1f %7.2fx  (medians; ratio: median of the rounds' ratios)\n",
                    "median", median(powRates), median(mintRates), median(ratios));
        std::printf("mint-ratio %.3f processors %u\n", median(ratios), shape.usable);
    }

    if (calls > 0) {
        const stamp::SearchPlan one = stamp::PlanMint(options, 0),
                                few = stamp::PlanMint(options, 1);
        std::printf(
            "\nwhole calls, alternating, %d of each after one untimed (Mint: %u x %u at "
            "difficulty 0, %u x %u at 1)\n",
            calls, one.searches, one.workers, few.searches, few.workers);
        std::fflush(stdout);
        std::vector<double> pow0, mint0, pow1, mint1;
        if (!timeCalls(0, calls, options, pow0, mint0) ||
            !timeCalls(1, calls, options, pow1, mint1))
            return 1;
        std::printf("difficulty 0: PoW median %.2f ms, Mint median %.2f ms: Mint/PoW %.2fx\n",
                    median(pow0), median(mint0), median(mint0) / median(pow0));
        std::printf("difficulty 1: PoW mean %.1f ms, Mint mean %.1f ms: PoW/Mint %.2fx\n",
                    mean(pow1), mean(mint1), mean(pow1) / mean(mint1));
        std::printf("call-ratio-d0 %.3f call-ratio-d1 %.3f\n", median(mint0) / median(pow0),
                    mean(pow1) / mean(mint1));
    }
}
