#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "stamp.h"
#include "tests/stamp_check.h"

namespace stamp::testing {
namespace {

// Eight callers at once, each minting and checking its own stamps while the others do the same:
// calls share nothing, so every result must be what a lone call would give.
TEST(Threads, PoWAndVerifyFromEightThreadsAtOnce) {
    constexpr int kThreads = 8;
    struct Result {
        std::uint64_t difficulty = 0;
        std::string resource;
        std::string stamp;
        std::error_code mintError;
        std::pair<std::int64_t, std::error_code> own, neighbours;
    };
    std::vector<Result> results(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        results[i].difficulty = i % 2;
        results[i].resource = "thread " + std::to_string(i) + std::string(1, '\0');
    }

    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Result& r = results[i];
            start.arrive_and_wait();
            std::tie(r.stamp, r.mintError) = PoW(r.difficulty, r.resource);
            r.own = Verify(r.stamp, r.resource, r.difficulty);
            r.neighbours = Verify(r.stamp, results[(i + 1) % kThreads].resource, 0);
        });
    }
    for (auto& t : threads) t.join();

    for (const Result& r : results) {
        ASSERT_FALSE(r.mintError) << r.mintError.message();
        EXPECT_TRUE(IsValidStamp(r.stamp, r.difficulty, r.resource));
        const std::int64_t clock = std::stoll(r.stamp.substr(r.stamp.find(':') + 1));
        EXPECT_EQ(r.own, std::make_pair(clock, std::error_code())) << r.stamp;
        EXPECT_EQ(r.neighbours.second, errc::digest_mismatch) << r.stamp;
    }
}

}  // namespace
}  // namespace stamp::testing
