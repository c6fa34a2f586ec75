// The warm contexts Mint and Verify share: kept between calls, released after the keep-warm
// time, never more than the calls in flight needed, none handed to a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mint/pool.h"
#include "stamp.h"
#include "tests/child.h"
#include "tests/stamp_check.h"

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;
using stamp::detail::contextsMade;
using stamp::detail::idleContexts;

// Restores the default keep-warm time and empties the pool, whatever a test set.
class WarmTest : public ::testing::Test {
  protected:
    void SetUp() override { SetKeepWarm(0ms); }
    void TearDown() override {
        SetKeepWarm(0ms);
        SetKeepWarm(1000ms);
    }
};

bool becomesIdle(std::size_t count, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (idleContexts() != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(WarmTest, ACallSoonAfterAnotherReusesItsArrayWhichGoesAfterTheKeepWarmTime) {
    SetKeepWarm(300ms);
    MintOptions options;
    options.threads = 2;
    auto [first, err1] = Mint(0, "warm", options);
    ASSERT_FALSE(err1) << err1.message();
    EXPECT_EQ(idleContexts(), 1u);
    // The same shape again: the same array, nothing made.
    const std::size_t made = contextsMade();
    auto [second, err2] = Mint(0, "warm", options);
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_TRUE(IsValidStamp(second, 0, "warm"));
    EXPECT_EQ(contextsMade(), made);
    // Verify, with its default lane workers (the same or not): still one array.
    auto [clock, verr] = Verify(second, "warm", 0);
    EXPECT_FALSE(verr) << verr.message();
    EXPECT_EQ(idleContexts(), 1u);
    // Released by the pool's own thread, without another call.
    EXPECT_TRUE(becomesIdle(0, 300ms + 2000ms * kSlowdown));
}

TEST_F(WarmTest, NoKeepWarmTimeReleasesEachArrayWhenItsCallEnds) {
    auto [stamp, err] = Mint(0, "cold");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(idleContexts(), 0u);
    SetKeepWarm(10s);
    ASSERT_FALSE(Mint(0, "cold").second);
    EXPECT_EQ(idleContexts(), 1u);
    SetKeepWarm(0ms);  // and the idle ones at once
    EXPECT_EQ(idleContexts(), 0u);
}

TEST_F(WarmTest, ThePoolHoldsNoMoreArraysThanTheCallsInFlightNeeded) {
    SetKeepWarm(10s);
    const std::string stamp = Mint(0, "bounded").first;
    ASSERT_FALSE(stamp.empty());
    // Four Verify calls at once, again and again: at most four arrays, however many calls.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 3; ++i) EXPECT_FALSE(Verify(stamp, "bounded", 0).second);
        });
    for (auto& t : callers) t.join();
    EXPECT_GE(idleContexts(), 1u);
    EXPECT_LE(idleContexts(), 4u);
    // Mint's searches with one lane worker each, a shape none of the idle arrays has: each
    // replaces one, so the pool still holds no more than the four searches needed.
    MintOptions options;
    options.threads = 4;
    options.maxMemory = 4 * (std::size_t{64} << 20);
    ASSERT_FALSE(Mint(1, "bounded", options).second);
    EXPECT_LE(idleContexts(), 4u);
}

// ThreadSanitizer cannot start threads in the child of a process that has some. GCC 12's
// AddressSanitizer does not hold its allocator's locks across fork(): a child forked while the
// pool's release thread is still starting (it allocates in the sanitizer's thread set-up) can
// inherit a lock taken and hang in its first allocation. glibc's malloc holds its own locks
// across fork, so builds without the sanitizers run this case.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST_F(WarmTest, AForkedChildStartsWithAnEmptyPool) {
    SetKeepWarm(10s);
    ASSERT_FALSE(Mint(0, "fork").second);
    ASSERT_EQ(idleContexts(), 1u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's idle array has no lane workers here; a search must make its own.
        const bool empty = idleContexts() == 0;
        const bool mints = !Mint(0, "fork").first.empty();
        _exit(empty && mints && idleContexts() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(idleContexts(), 1u);  // the parent's is still there
}
#endif

}  // namespace
}  // namespace stamp::testing
