// stamp::Mint and stamp::MeasureRate: stamps the oracle reproduces whatever the search's shape,
// the ways a search ends early, progress on the calling thread, calls side by side.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stamp.h"
#include "tests/child.h"
#include "tests/stamp_check.h"

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArray = std::size_t{64} << 20;
// Sanitized builds search many times slower: keep difficulties low there.
constexpr std::uint64_t kMaxTestDifficulty = kSlowdown > 1 ? 1 : 2;
// How long "within about one attempt" may take here: an attempt is a few to tens of
// milliseconds, far more under a sanitizer or on a loaded machine.
const auto kPrompt = std::chrono::milliseconds(1000 * kSlowdown);

std::int64_t clockOf(const std::string& stamp) {
    return std::stoll(stamp.substr(stamp.find(':') + 1));
}

TEST(Mint, MintsStampsTheOracleReproduces) {
    struct Case {
        const char* name;
        std::uint64_t difficulty;
        unsigned threads;
        std::size_t maxMemory;
    } cases[] = {
        {"one attempt, every processor", 0, 0, 0},
        {"one thread", 1, 1, 0},
        {"every processor", kMaxTestDifficulty, 0, 0},
        {"one array: one search with every processor", kMaxTestDifficulty, 0, kArray},
        {"less than one array: one runs all the same", 1, 2, kArray / 2},
    };
    for (const auto& c : cases) {
        MintOptions options;
        options.threads = c.threads;
        options.maxMemory = c.maxMemory;
        const std::int64_t before = std::time(nullptr);
        auto [stamp, err] = Mint(c.difficulty, "mint test", options);
        ASSERT_FALSE(err) << c.name << ": " << err.message();
        EXPECT_TRUE(IsValidStamp(stamp, c.difficulty, "mint test")) << c.name;
        // The clock is the winning attempt's reading.
        EXPECT_GE(clockOf(stamp), before) << c.name;
        EXPECT_LE(clockOf(stamp), std::time(nullptr)) << c.name;
    }
}

// The layout follows the rule in mint/mint.cpp, and no more searches than a quarter of the
// attempts a difficulty needs on average: the processors here decide which cases can be seen.
TEST(PlanMint, SizesTheSearchToTheProcessorsTheMemoryAndTheDifficulty) {
    const unsigned usable = PlanMint().usable;
    struct Case {
        unsigned threads;
        std::size_t maxMemory;
        std::uint64_t difficulty;
        unsigned searches, workers;
    } cases[] = {
        {1, 0, 64, 1, 1},
        {2, 0, 64, 2, 1},
        {4, 0, 64, 4, 1},
        {8, 0, 64, 8, 1},
        {15, 0, 64, 8, 2},
        {15, kArray * 3, 64, 3, 4},
        {15, kArray / 2, 64, 1, 4},
        // Difficulty 0: PoW's one search; 1: four at most.
        {2, 0, 0, 1, 2},
        {15, 0, 0, 1, 4},
        {15, 0, 1, 4, 4},
        {2, 0, 1, 2, 1},
        {8, 0, 2, 8, 1},
    };
    for (const auto& c : cases) {
        if (c.threads > usable) continue;
        MintOptions options;
        options.threads = c.threads;
        options.maxMemory = c.maxMemory;
        const SearchPlan plan = PlanMint(options, c.difficulty);
        EXPECT_EQ(plan.searches, c.searches)
            << c.threads << " threads, difficulty " << c.difficulty;
        EXPECT_EQ(plan.workers, c.workers) << c.threads << " threads, difficulty " << c.difficulty;
        EXPECT_EQ(plan.processors, c.threads);
    }
    // More threads than processors count as the processors; the routine is one that runs here.
    MintOptions many;
    many.threads = usable + 1;
    EXPECT_EQ(PlanMint(many).processors, usable);
    EXPECT_EQ(PlanMint(many).usable, usable);
    EXPECT_FALSE(PlanMint().routine.empty());
}

TEST(Mint, RefusesBeforeSearching) {
    const char byte = 'x';
    const std::string_view tooLong(&byte, 0xffffffffULL - 7);  // never read
    std::stop_source stopped;
    stopped.request_stop();
    MintOptions cancelled, late;
    cancelled.stop = stopped.get_token();
    late.deadline = Clock::now() - 1s;
    struct Case {
        const char* name;
        std::uint64_t difficulty;
        std::string_view resource;
        const MintOptions& options;
        std::errc want;
    } cases[] = {
        {"difficulty 65", 65, "test", {}, std::errc::invalid_argument},
        {"largest difficulty",
         std::numeric_limits<std::uint64_t>::max(),
         "test",
         {},
         std::errc::invalid_argument},
        {"resource too long for a salt", 0, tooLong, {}, std::errc::value_too_large},
        {"stop requested already", 0, "test", cancelled, std::errc::operation_canceled},
        {"deadline passed already", 0, "test", late, std::errc::timed_out},
    };
    for (const auto& c : cases) {
        auto [stamp, err] = Mint(c.difficulty, c.resource, c.options);
        EXPECT_EQ(err, c.want) << c.name;
        EXPECT_TRUE(stamp.empty()) << c.name;
    }
}

// A search that cannot succeed (difficulty 64) ends when asked to, from another thread, or at its
// deadline, promptly; and the searches are joined by then (TSan sees any that is not).
TEST(Mint, StopAndDeadlineEndTheSearchPromptly) {
    {
        std::stop_source source;
        MintOptions options;
        options.threads = 2;
        options.stop = source.get_token();
        Clock::time_point requested;
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            requested = Clock::now();
            source.request_stop();
        });
        auto [stamp, err] = Mint(64, "test", options);
        const auto returned = Clock::now();
        stopper.join();
        EXPECT_EQ(err, std::errc::operation_canceled) << err.message();
        EXPECT_TRUE(stamp.empty());
        EXPECT_LT(returned - requested, kPrompt);
    }
    {
        MintOptions options;
        options.threads = 2;
        options.deadline = Clock::now() + 300ms;
        auto [stamp, err] = Mint(64, "test", options);
        const auto returned = Clock::now();
        EXPECT_EQ(err, std::errc::timed_out) << err.message();
        EXPECT_TRUE(stamp.empty());
        EXPECT_GE(returned, *options.deadline);
        EXPECT_LT(returned - *options.deadline, kPrompt);
    }
}

TEST(Mint, ReportsProgressOnTheCallingThread) {
    std::stop_source source;
    MintOptions options;
    options.threads = 2;
    options.stop = source.get_token();
    options.progressEvery = 20ms;
    const auto caller = std::this_thread::get_id();
    std::vector<Progress> seen;
    bool elsewhere = false;
    options.onProgress = [&](const Progress& p) {
        elsewhere |= std::this_thread::get_id() != caller;
        seen.push_back(p);
        // Enough calls to see the count grow past the first attempts.
        if (p.attempts >= 3 && seen.size() >= 3) source.request_stop();
    };
    auto [stamp, err] = Mint(5, "test", options);
    ASSERT_EQ(err, std::errc::operation_canceled) << "found " << stamp;
    EXPECT_FALSE(elsewhere);
    ASSERT_GE(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Progress& p = seen[i];
        EXPECT_EQ(p.expectedAttempts, std::pow(16.0, 5));
        // On a grid of progressEvery from the start: never early, never bunched up.
        EXPECT_GE(p.elapsed, 20ms * static_cast<int>(i + 1)) << i;
        EXPECT_DOUBLE_EQ(p.attemptsPerSecond, static_cast<double>(p.attempts) / p.elapsed.count());
        if (i == 0) continue;
        EXPECT_GE(p.attempts, seen[i - 1].attempts);
    }
    EXPECT_GT(seen.back().attempts, seen.front().attempts);
}

// Eight calls at once, each capped to one search of one thread: they share nothing and each gets
// a stamp of its own.
TEST(Mint, EightCallsAtOnce) {
    constexpr int kCalls = 8;
    std::vector<std::pair<std::string, std::error_code>> results(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&results, i] {
            MintOptions options;
            options.threads = 1;
            options.maxMemory = kArray;
            results[i] = Mint(kMaxTestDifficulty - 1, "side by side", options);
        });
    for (auto& t : callers) t.join();
    std::set<std::string> nonces;
    for (const auto& [stamp, err] : results) {
        ASSERT_FALSE(err) << err.message();
        EXPECT_TRUE(IsValidStamp(stamp, kMaxTestDifficulty - 1, "side by side"));
        nonces.insert(stamp.substr(stamp.find(':', stamp.find(':') + 1), 33));
    }
    EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kCalls));
}

TEST(MeasureRate, CountsAttemptsOfTheSameSearch) {
    MintOptions options;
    options.threads = 1;
    const auto begun = Clock::now();
    auto [rate, err] = MeasureRate(options, 300ms);
    const auto took = Clock::now() - begun;
    ASSERT_FALSE(err) << err.message();
    EXPECT_GT(rate, 0);
    // One attempt takes well under a second here, and the sample is kept to.
    EXPECT_LT(rate, 10000);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 300ms + kPrompt);

    std::stop_source stopped;
    stopped.request_stop();
    options.stop = stopped.get_token();
    auto [none, cancelled] = MeasureRate(options, 300ms);
    EXPECT_EQ(cancelled, std::errc::operation_canceled);
    EXPECT_EQ(none, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's address space, in bytes, from /proc/self/statm.
std::size_t addressSpace() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Under an address-space limit: no array at all is an error; room for fewer arrays than the shape
// asks for means fewer searches, not a failure.
TEST(Mint, SearchesWithTheMemoryThereIs) {
    struct Case {
        const char* name;
        std::size_t room;  // beyond what the process holds already
        bool mints;
    } cases[] = {
        {"not one array", kArray / 2, false},
        {"two arrays and their threads' stacks", 2 * kArray + (64u << 20), true},
    };
    for (const auto& c : cases) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlim_t limit = addressSpace() + c.room;
            const rlimit r{limit, limit};
            setrlimit(RLIMIT_AS, &r);
            MintOptions options;
            options.threads = 4;
            auto [stamp, err] = Mint(0, "test", options);
            const bool ok = c.mints ? !err && !stamp.empty()
                                    : err == std::errc::not_enough_memory && stamp.empty();
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": died by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    }
}
#endif

}  // namespace
}  // namespace stamp::testing
