// The built stamptool, run as a child process and seen the way a user or a script sees it: the
// exit status, standard output's lines, standard error's shape, a pseudo-terminal for the
// progress line, and SIGINT in the middle of a search.
#include <gtest/gtest.h>
#include <pty.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stamp.h"
// GCC 12 takes Child::wait's optional for uninitialized once inlined here (it is set before it
// is read); the warning is wrong, and only about the included helper.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "tests/child.h"
#pragma GCC diagnostic pop
#include "tests/stamp_check.h"

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTool = STAMPTOOL_BINARY;
const auto kRunLimit = std::chrono::seconds(60 * kSlowdown);

struct Outcome {
    Ending ending;
    std::string out, err;
};

// Runs stamptool with `args`, `input` on standard input (a pipe; /dev/null when unset), standard
// output on a pipe and standard error on `errFd` (a pipe of ours when -1).
Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
            int errFd = -1) {
    Pipe in, out, err;
    Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input) {
        // Small enough for the pipe's buffer: written whole before the child starts.
        EXPECT_EQ(::write(in.write.get(), input->data(), input->size()),
                  static_cast<ssize_t>(input->size()));
        in.write.reset();
    }
    ChildSetup setup;
    setup.args = std::move(args);
    setup.fds = {input ? in.read.get() : devNull.get(), out.write.get(),
                 errFd >= 0 ? errFd : err.write.get()};
    const Started started = start(kTool, setup);
    EXPECT_EQ(started.failure, "");
    Outcome r;
    if (started.pid < 0) return r;
    out.write.reset();
    err.write.reset();
    Child child(started.pid);
    r.out = readAll(out.read.get());
    r.err = readAll(err.read.get());
    r.ending = child.wait(kRunLimit);
    return r;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A usage error: one line naming the problem, then the usage; nothing else.
::testing::AssertionResult IsUsageError(const Outcome& r) {
    const auto lines = linesOf(r.err);
    if (!r.ending.exited(2))
        return ::testing::AssertionFailure() << describe(r.ending) << ", want exit status 2";
    if (!r.out.empty()) return ::testing::AssertionFailure() << "standard output: " << r.out;
    if (lines.size() < 2 || lines[0].rfind("stamptool: ", 0) != 0 ||
        lines[1].rfind("usage: stamptool mint", 0) != 0 || r.err.back() != '\n')
        return ::testing::AssertionFailure() << "standard error: " << r.err;
    return ::testing::AssertionSuccess();
}

TEST(StampTool, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"--frob"},
        {"mint"},
        {"mint", "a", "b"},
        {"mint", "--bogus", "x"},
        {"mint", "-d", "65", "x"},
        {"mint", "-d", "-1", "x"},
        {"mint", "-d", "x", "x"},
        {"mint", "-d", "010", "x"},
        {"mint", "-d", " 1", "x"},
        {"mint", "-d", "18446744073709551617", "x"},
        {"mint", "-j", "1.5", "x"},
        {"mint", "--timeout", "0", "x"},
        {"mint", "--timeout", "1e3", "x"},
        {"mint", "--timeout", "-2", "x"},
        {"check"},
        {"check", "-d", "65", "r"},
        {"check", "--max-age", "-5", "r"},
        {"check", "--max-skew", "ten", "r"},
        {"bench", "--seconds", "0"},
        {"bench", "-j", "many"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += " '" + a + "'";
        EXPECT_TRUE(IsUsageError(run(args))) << "stamptool" << line;
    }
}

TEST(StampTool, HelpAndVersionOnStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        const char* shows;
    } cases[] = {
        {{"--help"}, "mint"},
        {{"-h"}, "check"},
        {{"mint", "--help"}, "--difficulty"},
        {{"check", "--help"}, "--max-age"},
        {{"bench", "--help"}, "--seconds"},
        {{"--version"}, "stamptool " STAMP_VERSION_STRING "\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_TRUE(r.ending.exited(0)) << c.args[0] << ": " << describe(r.ending);
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(StampTool, MintsAStampLine) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t difficulty;
        std::string resource;
    } cases[] = {
        {{"mint", "-d", "1", "-j", "2", "example.org"}, 1, "example.org"},
        {{"mint", "--difficulty=0", "-q", ""}, 0, ""},
        {{"mint", "-d", "0", "--", "-not an option"}, 0, "-not an option"},
    };
    for (const auto& c : cases) {
        const std::int64_t before = std::time(nullptr);
        const Outcome r = run(c.args);
        ASSERT_TRUE(r.ending.exited(0)) << describe(r.ending) << ": " << r.err;
        EXPECT_EQ(r.err, "");  // standard error is a pipe: no progress line
        ASSERT_EQ(r.out.back(), '\n');
        const std::string stamp = r.out.substr(0, r.out.size() - 1);
        EXPECT_TRUE(IsValidStamp(stamp, c.difficulty, c.resource));
        EXPECT_GE(std::stoll(stamp.substr(stamp.find(':') + 1)), before);
    }
}

TEST(StampTool, TimeoutEndsWithoutAStamp) {
    const Outcome r = run({"mint", "-d", "64", "-j", "1", "--timeout", "0.3", "x"});
    EXPECT_TRUE(r.ending.exited(1)) << describe(r.ending);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "stamptool: no stamp within 0.3 s (--timeout)\n");
}

#if !defined(__SANITIZE_THREAD__)
// ThreadSanitizer holds asynchronous signals back until the thread reaches one of its
// interception points; the stop itself is tested on Mint.
TEST(StampTool, InterruptStopsTheSearchAndEndsBySigint) {
    Pipe out, err;
    ChildSetup setup;
    setup.args = {"mint", "-d", "64", "-j", "2", "x"};
    setup.fds = {-1, out.write.get(), err.write.get()};
    const Started started = start(kTool, setup);
    ASSERT_EQ(started.failure, "");
    out.write.reset();
    err.write.reset();
    Child child(started.pid);
    // Once its search threads run (two of them, plus the signal thread and the main thread).
    ASSERT_TRUE(waitUntil([&] { return std::atoi(child.status("Threads").c_str()) >= 4; },
                          std::chrono::seconds(10 * kSlowdown)));
    ::kill(child.pid(), SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    const Ending e = child.wait(kRunLimit);
    EXPECT_TRUE(e.killedBy(SIGINT)) << describe(e);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2 * kSlowdown));
    EXPECT_EQ(readAll(out.read.get()), "");
    EXPECT_EQ(readAll(err.read.get()), "");
}
#endif

// Standard error on a pseudo-terminal shows the progress line, redrawn in place and cleared
// before the end; on a file, or with -q, nothing but the outcome.
TEST(StampTool, ProgressLineOnlyOnATerminal) {
    const std::vector<std::string> search = {"mint", "-d",        "64",  "-j",
                                             "1",    "--timeout", "1.2", "x"};
    const std::string timeoutLine = "stamptool: no stamp within 1.2 s (--timeout)\n";
    {
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        Fd masterFd(master), slaveFd(slave);
        const Outcome r = run(search, std::nullopt, slave);
        slaveFd.reset();
        // The terminal holds what was written; read it without blocking.
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        std::string shown = readAll(master);
        EXPECT_TRUE(r.ending.exited(1)) << describe(r.ending);
        EXPECT_EQ(r.out, "");
        // The terminal turns "\n" into "\r\n".
        const std::string last = "\r\x1b[K" + timeoutLine.substr(0, timeoutLine.size() - 1);
        ASSERT_GE(shown.size(), last.size()) << shown;
        EXPECT_EQ(shown.substr(shown.size() - last.size() - 2), last + "\r\n") << shown;
        // At 250 ms, 500 ms...: a few redraws, each on the same line.
        std::size_t draws = 0;
        for (std::size_t at = 0; (at = shown.find("attempts/s", at)) != std::string::npos; ++at)
            ++draws;
        EXPECT_GE(draws, 2u) << shown;
        EXPECT_LE(draws, 6u) << shown;
        EXPECT_EQ(shown.find('\n'), shown.size() - 1) << "one line only: " << shown;
        for (const char* part : {" attempts, ", " elapsed, about ", " expected\x1b[K"})
            EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
    }
    {
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        Fd masterFd(master), slaveFd(slave);
        std::vector<std::string> quiet = search;
        quiet.insert(quiet.begin() + 1, "-q");
        const Outcome r = run(quiet, std::nullopt, slave);
        slaveFd.reset();
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(readAll(master), timeoutLine.substr(0, timeoutLine.size() - 1) + "\r\n");
        EXPECT_TRUE(r.ending.exited(1));
    }
    {
        const std::string path =
            (std::filesystem::temp_directory_path() / ("stamptool-" + std::to_string(::getpid())))
                .string();
        Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(file.get(), 0);
        const Outcome r = run(search, std::nullopt, file.get());
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::filesystem::remove(path);
        EXPECT_TRUE(r.ending.exited(1));
        EXPECT_EQ(text.str(), timeoutLine);
    }
}

// ---- check ------------------------------------------------------------------------------------

// A stamp of difficulty 0 with any clock: every nonce meets it, so the oracle alone makes it.
std::string stampAt(std::int64_t clock, std::string_view resource) {
    ByteVector salt;
    for (int i = 0; i < 8; ++i)
        salt.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(clock) >> (8 * i)));
    salt.insert(salt.end(), resource.begin(), resource.end());
    const ByteVector nonce = unhex("000102030405060708090a0b0c0d0e0f");
    const argon2::Params p{nonce, salt, {}, {}, 1, 65536, 4};
    return "0:" + std::to_string(clock) + ":" + hex(nonce) + ":" + hex(oracleArgon2id(p, 32));
}

TEST(StampTool, ChecksStampsFromArgumentsAndStandardInput) {
    const std::int64_t now = std::time(nullptr);
    auto [good, err] = PoW(1, "res");
    ASSERT_FALSE(err);
    auto [other, err2] = PoW(0, "res");
    ASSERT_FALSE(err2);
    std::string forged = good;
    forged.back() = forged.back() == '0' ? '1' : '0';
    const std::string stale = stampAt(now - 10'000, "res");
    const std::string ahead = stampAt(now + 10'000, "res");
    const std::string clockOf = good.substr(2, good.find(':', 2) - 2);
    const std::string otherClock = other.substr(2, other.find(':', 2) - 2);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> stamps;
        std::vector<std::string> lines;
        int status;
    } cases[] = {
        {"accepted", {"-d", "0"}, {good, other}, {"ok " + clockOf, "ok " + otherClock}, 0},
        {"forged, malformed, stale, ahead",
         {"-d", "0"},
         {forged, "junk", good.substr(0, 10) + " " + good.substr(10), stale, ahead},
         {"stamp digest does not match: forged, or minted for another resource", "malformed stamp",
          "malformed stamp", "stamp is too old", "stamp clock is ahead of ours"},
         1},
        // The shell's $(...) drops a line end, other callers' captured output may not.
        {"surrounding whitespace dropped",
         {"-d", "0"},
         {" \t" + good + " \r\v"},
         {"ok " + clockOf},
         0},
        {"spent the second time",
         {"-d", "1"},
         {good, good},
         {"ok " + clockOf, "stamp already spent"},
         1},
        {"below the required difficulty",
         {"-d", "2"},
         {good},
         {"stamp difficulty below the required one"},
         1},
        {"a wider window takes the old one",
         {"-d", "0", "--max-age", "20000"},
         {stale},
         {"ok " + std::to_string(now - 10'000)},
         0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"check"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("res");
        std::string want, input;
        for (const auto& l : c.lines) want += l + "\n";
        for (const auto& s : c.stamps) input += s + "\n";

        std::vector<std::string> withStamps = args;
        withStamps.push_back("--");
        withStamps.insert(withStamps.end(), c.stamps.begin(), c.stamps.end());
        const Outcome fromArgs = run(withStamps);
        EXPECT_TRUE(fromArgs.ending.exited(c.status))
            << c.name << ": " << describe(fromArgs.ending);
        EXPECT_EQ(fromArgs.out, want) << c.name;
        EXPECT_EQ(fromArgs.err, "") << c.name;

        // One per line; the last line's line feed is optional.
        for (const std::string& text : {input, input.substr(0, input.size() - 1)}) {
            const Outcome fromStdin = run(args, text);
            EXPECT_TRUE(fromStdin.ending.exited(c.status))
                << c.name << " (stdin): " << describe(fromStdin.ending);
            EXPECT_EQ(fromStdin.out, want) << c.name << " (stdin)";
            EXPECT_EQ(fromStdin.err, "") << c.name << " (stdin)";
        }
    }

    // An argument left empty ("$s" of a failed mint) is checked, never taken for no stamp.
    const Outcome empty = run({"check", "-d", "0", "res", "--", " "});
    EXPECT_TRUE(empty.ending.exited(1)) << describe(empty.ending);
    EXPECT_EQ(empty.out, "malformed stamp\n");
}

// Standard input's edges: the line end, no line at all, lines far longer than any stamp (of which
// no more than a stamp and one byte is kept), and input that cannot be read.
TEST(StampTool, CheckReadsEachLineInBoundedMemory) {
    auto [good, err] = PoW(0, "res");
    ASSERT_FALSE(err);
    const std::string ok = "ok " + good.substr(2, good.find(':', 2) - 2) + "\n";
    const std::string bad = "malformed stamp\n";
    struct Case {
        const char* name;
        std::string input, out;
        int status;
    } cases[] = {
        {"CRLF", good + "\r\n" + good + "\r\n", ok + "stamp already spent\n", 1},
        {"a last line of CR alone", good + "\r", ok, 0},
        {"whitespace around a stamp", " \t" + good + " \r\r\n", ok, 0},
        // Whitespace is not kept, so none of it can push a stamp past what a line keeps.
        {"a stamp inside 500 bytes of whitespace",
         std::string(250, ' ') + good + std::string(250, '\t'), ok, 0},
        {"one byte past a stamp", good + "0\n", bad, 1},
        {"a CR in the middle", good + "\rx\n" + good, bad + ok, 1},
        {"a space in the middle", good.substr(0, 5) + " " + good.substr(5) + "\n", bad, 1},
        {"blank lines are skipped", "\n \r\n" + good + "\n\t\n\n", ok, 0},
        {"nothing", "", "", 1},
        {"blank lines alone: no stamp", "\n \r\n", "", 1},
        {"a line 60,000 bytes long, then a stamp", std::string(60'000, 'a') + "\n" + good, bad + ok,
         1},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"check", "-d", "0", "res"}, c.input);
        EXPECT_TRUE(r.ending.exited(c.status)) << c.name << ": " << describe(r.ending);
        EXPECT_EQ(r.out, c.out) << c.name;
    }

    // A read error is no end of input: status 2 and why.
    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Pipe out, errPipe;
    ChildSetup setup;
    setup.args = {"check", "res"};
    setup.fds = {dir.get(), out.write.get(), errPipe.write.get()};
    Started started = start(kTool, setup);
    ASSERT_EQ(started.failure, "");
    out.write.reset();
    errPipe.write.reset();
    Child reading(started.pid);
    EXPECT_EQ(readAll(out.read.get()), "");
    EXPECT_EQ(readAll(errPipe.read.get()), "stamptool: standard input: Is a directory\n");
    EXPECT_TRUE(reading.wait(kRunLimit).exited(2));

    // An endless line: memory stays flat.
    Fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    setup.fds = {zero.get(), -1, -1};
    started = start(kTool, setup);
    ASSERT_EQ(started.failure, "");
    Child endless(started.pid);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(endless.running());
    const long firstKiB = std::stol(endless.status("VmHWM"));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(endless.running());
    const long peakKiB = std::stol(endless.status("VmHWM"));
    std::printf("stamptool check </dev/zero: peak resident %ld KiB after 1 s, %ld KiB after 3 s\n",
                firstKiB, peakKiB);
    EXPECT_LT(peakKiB - firstKiB, 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peakKiB, 16 * 1024);  // sanitizers' shadow memory comes on top
#endif
}

// Two runs of check on one Redis: the second refuses what the first spent. A real redis-server on
// a private socket, started and stopped here.
TEST(StampTool, ChecksShareSpentStampsThroughRedis) {
    const char* server = "/usr/bin/redis-server";
    if (::access(server, X_OK) != 0) GTEST_SKIP() << "no " << server;
    char dir[] = "/tmp/stamptool-redis-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string socket = std::string(dir) + "/redis.sock";
    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ChildSetup setup;
    setup.args = {"--port",       "0",  "--unixsocket", socket, "--save", "",
                  "--appendonly", "no", "--dir",        dir};
    setup.fds = {devNull.get(), devNull.get(), devNull.get()};
    const Started started = start(server, setup);
    ASSERT_EQ(started.failure, "");
    Child redis(started.pid);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 10s));
    // As a Redis the farm used before: on a new one, the store takes the absent loss marker for
    // a loss at its first check, refusing stamps minted before.
    const std::string seed =
        "redis-cli -s " + socket + " SET stamp:marker 'established 0' >/dev/null";
    ASSERT_TRUE(waitUntil([&] { return std::system(seed.c_str()) == 0; }, 10s));

    auto [good, err] = PoW(0, "res");
    ASSERT_FALSE(err);
    const std::string clock = good.substr(2, good.find(':', 2) - 2);
    const std::vector<std::string> args = {"check",          "-d",  "0", "--redis",
                                           "unix:" + socket, "res", good};
    const Outcome first = run(args);
    if (first.err.find("not supported") != std::string::npos)
        GTEST_SKIP() << "the library has no Redis store: " << first.err;
    EXPECT_TRUE(first.ending.exited(0)) << describe(first.ending) << ": " << first.err;
    EXPECT_EQ(first.out, "ok " + clock + "\n");
    const Outcome second = run(args);
    EXPECT_TRUE(second.ending.exited(1)) << describe(second.ending);
    EXPECT_EQ(second.out, "stamp already spent\n");
    // A URL that is not one is a usage error; one where nothing answers is a refusal.
    EXPECT_TRUE(IsUsageError(run({"check", "--redis", "http://localhost/", "res", good})));
    const Outcome absent =
        run({"check", "--redis", "unix:" + std::string(dir) + "/none", "res", good});
    EXPECT_TRUE(absent.ending.exited(1)) << describe(absent.ending);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(linesOf(absent.err).size(), 1u) << absent.err;

    ::kill(redis.pid(), SIGTERM);
    (void)redis.wait(10s);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace stamp::testing
