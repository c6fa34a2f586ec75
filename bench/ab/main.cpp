// Attempts of several builds of argon2/ against the first, interleaved: bench/ab/run builds it.
//   ab [ROUNDS [ATTEMPTS [THREADS]]]     defaults 40, 4, 0 (0: as many as the processors allow)
//   ab mint [ROUNDS [MS [THREADS]]]       built with --mint: Mint's attempts per second instead,
//                                         each variant's MeasureRate for MS ms (default 10, 1000)
// Every round runs each variant, in a shuffled order, for two untimed attempts and then ATTEMPTS
// timed ones, so drifts of a shared machine fall on all variants alike. Printed per variant: the
// median and minimum attempt, and its ratio to the first variant as the median of the rounds'
// ratios. Each round also checks one digest of every variant against the first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/median.h"
#include "variants.h"

using stamp::bench::median;

// Rounds of each variant's Mint rate, in a shuffled order; the median rate and the median of the
// rounds' ratios to the first variant.
int mintMain(int argc, char** argv) {
    if (kMintRate[0] == nullptr) {
        std::fprintf(stderr, "ab: built without --mint\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    const unsigned ms = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1000;
    const unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 0;
    std::mt19937_64 rng(42);
    std::vector<std::vector<double>> rates(kVariants), ratios(kVariants);
    for (int r = 0; r < rounds; ++r) {
        std::vector<int> order(kVariants);
        for (int v = 0; v < kVariants; ++v) order[v] = v;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<double> rate(kVariants);
        for (int v : order) rates[v].push_back(rate[v] = kMintRate[v](threads, ms));
        for (int v = 0; v < kVariants; ++v) ratios[v].push_back(rate[v] / rate[0]);
    }
    for (int v = 0; v < kVariants; ++v)
        std::printf("%-12s Mint median %7.1f attempts/s  ratio to %s %.3f\n", kNames[v],
                    median(rates[v]), kNames[0], median(ratios[v]));
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "mint") == 0) return mintMain(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    const int attempts = argc > 2 ? std::atoi(argv[2]) : 4;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
    std::vector<void*> contexts;
    for (int v = 0; v < kVariants; ++v) contexts.push_back(kMake[v](threads));
    const unsigned char salt[12] = {1, 2, 3, 4, 0, 0, 0, 0, 't', 'e', 's', 't'};
    std::mt19937_64 rng(42);
    std::vector<std::vector<double>> times(kVariants), ratios(kVariants);
    unsigned long mismatches = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<int> order(kVariants);
        for (int v = 0; v < kVariants; ++v) order[v] = v;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<double> roundMedian(kVariants);
        for (int v : order) {
            std::vector<double> local;
            for (int i = 0; i < attempts + 2; ++i) {
                unsigned char nonce[16], tag[32], check[32];
                for (auto& b : nonce) b = static_cast<unsigned char>(rng());
                const auto start = std::chrono::steady_clock::now();
                kDerive[v](contexts[v], nonce, salt, sizeof salt, tag);
                const auto stop = std::chrono::steady_clock::now();
                if (i >= 2)
                    local.push_back(std::chrono::duration<double>(stop - start).count() * 1e3);
                if (i == 0 && v != 0) {
                    kDerive[0](contexts[0], nonce, salt, sizeof salt, check);
                    if (std::memcmp(tag, check, sizeof tag) != 0) ++mismatches;
                }
            }
            roundMedian[v] = median(local);
            times[v].insert(times[v].end(), local.begin(), local.end());
        }
        for (int v = 0; v < kVariants; ++v) ratios[v].push_back(roundMedian[v] / roundMedian[0]);
    }
    for (int v = 0; v < kVariants; ++v)
        std::printf("%-12s median %7.3f ms  min %7.3f ms  ratio to %s %.3f\n", kNames[v],
                    median(times[v]), *std::min_element(times[v].begin(), times[v].end()),
                    kNames[0], median(ratios[v]));
    if (mismatches) std::printf("DIGESTS DIFFER in %lu rounds\n", mismatches);
    return mismatches != 0;
}
