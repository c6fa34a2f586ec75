// What a server pays to refuse or accept a signed challenge, in one run: Challenges::check of a
// good challenge, of a forged one, and of either on an object that also holds a previous key,
// beside Verify's refusal of a malformed stamp (parse only) as the yardstick. Rounds alternate;
// each prints its median nanoseconds per call and its ratio to the yardstick.
//
//   challenges_bench [--rounds N]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/median.h"
#include "stamp.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double nanosPerCall(F&& f) {
    constexpr int kCalls = 20'000;
    unsigned sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) sink += static_cast<unsigned>(f().value());
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (sink == 1) std::puts("");  // keeps the calls
    return ns / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);

    std::vector<std::uint8_t> key(32, 7), previous(32, 9);
    auto one = stamp::Challenges::make(key, std::chrono::seconds(300)).first;
    auto two = stamp::Challenges::make(key, std::chrono::seconds(300), previous).first;
    const std::string good = one->issue().first;
    std::string forged = good;
    forged[40] = forged[40] == 'A' ? 'B' : 'A';
    const std::string junk = "2:1700000000:" + std::string(32, '0') + ":" + std::string(63, 'e');

    struct Row {
        const char* name;
        std::vector<double> ns;
    } rows[] = {{"Verify, malformed stamp (yardstick)", {}},
                {"check, good", {}},
                {"check, forged", {}},
                {"check, good, with a previous key", {}},
                {"check, forged, with a previous key", {}}};
    for (int r = 0; r < rounds; ++r) {
        rows[0].ns.push_back(nanosPerCall([&] { return stamp::Verify(junk, "x", 2).second; }));
        rows[1].ns.push_back(nanosPerCall([&] { return one->check(good); }));
        rows[2].ns.push_back(nanosPerCall([&] { return one->check(forged); }));
        rows[3].ns.push_back(nanosPerCall([&] { return two->check(good); }));
        rows[4].ns.push_back(nanosPerCall([&] { return two->check(forged); }));
    }
    const double base = stamp::bench::median(rows[0].ns);
    for (const auto& row : rows) {
        const double m = stamp::bench::median(row.ns);
        std::printf("%-38s %8.0f ns  %6.1fx the yardstick\n", row.name, m, m / base);
    }
}
