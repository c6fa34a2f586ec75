// The kernel random source: whole buffers of every size, from several threads at once, and the
// watchdog of a draw that blocks, run with a short patience in place of the minute.
#include "random/random.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "random/watchdog.h"

namespace stamp::random {
namespace {

using namespace std::chrono_literals;

// Sizes around the nonce's 16 bytes, getrandom's 256-byte uninterruptible limit, and pages.
class FillTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FillTest, FillsTheWholeBuffer) {
    const std::size_t size = GetParam();
    // Two draws over a sentinel: a byte range the source skipped would keep the sentinel in both.
    std::vector<std::uint8_t> a(size, 0xa5), b(size, 0xa5);
    ASSERT_FALSE(fill(a));
    ASSERT_FALSE(fill(b));
    if (size < 16) return;  // too short for chance to be ruled out
    for (const auto* buf : {&a, &b}) {
        const std::vector<std::uint8_t> sentinel(16, 0xa5);
        EXPECT_FALSE(std::equal(sentinel.begin(), sentinel.end(), buf->begin())) << "head unfilled";
        EXPECT_FALSE(std::equal(sentinel.begin(), sentinel.end(), buf->end() - 16))
            << "tail unfilled";
    }
    EXPECT_NE(a, b);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FillTest,
                         ::testing::Values(0, 1, 15, 16, 17, 255, 256, 257, 4096, 1 << 20));

TEST(Fill, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::uint8_t nonce[16];
                if (fill(nonce)) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- The watchdog ---------------------------------------------------------------------------

int warningPipe = -1;  // read end of the pipe the watchdog under test writes to
int warningSink = -1;  // its write end, where the hook under test writes the message it is given

void toPipe(std::string_view message) noexcept {
    ssize_t ignored = ::write(warningSink, message.data(), message.size());
    (void)ignored;
}

class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        read_ = p[0];
        write_ = p[1];
        warningPipe = read_;
        warningSink = write_;
    }
    void TearDown() override {
        ::close(read_);
        ::close(write_);
    }
    std::string warnings() {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = ::read(read_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    int read_ = -1, write_ = -1;
};

// A draw that blocks until the watchdog has spoken (or far longer than any scheduling delay), so
// the test does not depend on when the watchdog's thread gets to run.
std::error_code slowDraw(std::span<std::uint8_t> out) noexcept {
    pollfd p{warningPipe, POLLIN, 0};
    ::poll(&p, 1, 30000);
    std::fill(out.begin(), out.end(), 0x42);
    return std::make_error_code(std::errc::io_error);
}

std::error_code quickDraw(std::span<std::uint8_t> out) noexcept {
    std::fill(out.begin(), out.end(), 0x17);
    return {};
}

TEST_F(WatchdogTest, WarnsOnceWhileTheDrawGoesOnWaiting) {
    std::uint8_t buf[16] = {};
    const std::atomic<BlockedHook> hook{toPipe};
    const auto err = detail::drawWatched(buf, slowDraw, 50ms, hook);
    // The draw's own result and bytes, unchanged, once it returns.
    EXPECT_EQ(err, std::errc::io_error);
    EXPECT_EQ(buf[15], 0x42);
    EXPECT_EQ(warnings(), kBlockedMessage);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(warnings(), "");
}

TEST_F(WatchdogTest, SilentWhenTheDrawReturnsInTime) {
    std::uint8_t buf[16] = {};
    const std::atomic<BlockedHook> hook{toPipe};
    EXPECT_FALSE(detail::drawWatched(buf, quickDraw, 100ms, hook));
    EXPECT_EQ(buf[0], 0x17);
    std::this_thread::sleep_for(300ms);  // past the patience: the stood-down watchdog stays quiet
    EXPECT_EQ(warnings(), "");
}

// A silenced warning: the draw still runs to its end and returns its own result.
TEST_F(WatchdogTest, NoHookSaysNothing) {
    std::uint8_t buf[16] = {};
    const std::atomic<BlockedHook> none{nullptr};
    EXPECT_FALSE(detail::drawWatched(
        buf,
        [](std::span<std::uint8_t> out) noexcept {
            std::this_thread::sleep_for(150ms);
            return quickDraw(out);
        },
        20ms, none));
    EXPECT_EQ(buf[0], 0x17);
    EXPECT_EQ(warnings(), "");
}

// The default hook writes the command's line, whole, to standard error.
TEST_F(WatchdogTest, DefaultHookWritesTheLineToStandardError) {
    EXPECT_EQ(setBlockedHook(nullptr), &writeBlockedWarning);  // the process's default
    EXPECT_EQ(setBlockedHook(&writeBlockedWarning), nullptr);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(::dup2(write_, STDERR_FILENO), STDERR_FILENO);
    writeBlockedWarning(kBlockedMessage);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    EXPECT_EQ(warnings(),
              "stamp: blocked for 60 seconds waiting to read random data from the kernel\n");
}

}  // namespace
}  // namespace stamp::random
