/*
 * Tests PoW from both sides: what it mints must pass IsValidStamp, and what it refuses must come
 * back as the right error with an empty stamp. The minting cases also bracket the stamp's clock
 * between readings taken around the call. The memory test runs in a forked child, since the
 * address-space limit it sets would otherwise stay on the whole test process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <string>

#include "stamp.h"
#include "tests/stamp_check.h"

namespace stamp::testing {
namespace {

TEST(PoW, MintsStampsTheOracleReproduces) {
    using namespace std::string_view_literals;
    struct Case {
        const char* name;
        std::uint64_t difficulty;
        std::string_view resource;
    } cases[] = {
        {"difficulty 0: one attempt", 0, "test"},
        {"difficulty 1", 1, "test"},
        {"the command's call", 2, "test"},
        {"empty resource: the salt is the clock alone", 1, ""},
        {"binary resource, NUL and invalid UTF-8 byte for byte", 1, "a\0b\xff\xc3("sv},
    };
    for (const auto& c : cases) {
        const std::int64_t before = std::time(nullptr);
        auto [w, err] = PoW(c.difficulty, c.resource);
        ASSERT_FALSE(err) << c.name << ": " << err.message();
        EXPECT_TRUE(IsValidStamp(w, c.difficulty, c.resource)) << c.name;
        // The clock field is the reading of the winning attempt: not before the call began.
        const std::int64_t clock = std::stoll(w.substr(w.find(':') + 1));
        EXPECT_GE(clock, before) << c.name;
        EXPECT_LE(clock, std::time(nullptr)) << c.name;
    }
}

TEST(PoW, TwoCallsDrawDifferentNonces) {
    auto [a, errA] = PoW(0, "test");
    auto [b, errB] = PoW(0, "test");
    ASSERT_FALSE(errA || errB);
    // The inner rfind finds the last colon and the outer one the colon before it, so "a:b:c:d"
    // gives ":c:d". Earlier fields are left out and cannot make the stamps differ.
    EXPECT_NE(a.substr(a.rfind(':', a.rfind(':') - 1)), b.substr(b.rfind(':', b.rfind(':') - 1)));
}

TEST(PoW, RejectsWhatCanNeverBeMinted) {
    for (std::uint64_t difficulty :
         {std::uint64_t{65}, std::numeric_limits<std::uint64_t>::max()}) {
        auto [w, err] = PoW(difficulty, "test");
        EXPECT_EQ(err, std::errc::invalid_argument) << difficulty;
        EXPECT_TRUE(w.empty());
    }
    // A resource too long for an Argon2 salt; its bytes are never read.
    const char byte = 'x';
    // The view claims 4294967288 bytes over a single char, so the length must be refused before
    // any read. It is 7 below the 32-bit maximum: the limit has to leave room for the clock in the
    // salt.
    auto [w, err] = PoW(0, std::string_view(&byte, 0xffffffffULL - 7));
    EXPECT_EQ(err, std::errc::value_too_large);
    EXPECT_TRUE(w.empty());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Without 64 MiB to spare, PoW reports the shortage rather than crashing.
TEST(PoW, ReportsMissingMemory) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 48 MiB of address space, less than the 64 MiB needed.
        rlimit limit{48u << 20, 48u << 20};
        setrlimit(RLIMIT_AS, &limit);
        auto [w, err] = PoW(0, "test");
        // The verdict travels in the exit status, because a failed expectation in the child would
        // not reach the parent. _exit also skips the exit handlers and buffered output inherited
        // from the parent.
        _exit(err == std::errc::not_enough_memory && w.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace stamp::testing
