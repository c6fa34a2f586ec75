// The built command, run as a child process and seen the way a user sees it: standard output's
// bytes, standard error, the exit status or the signal that ended it. Faults are real: broken
// pipes, closed and read-only descriptors, a full device, a file size limit, signals, a seccomp
// filter on getrandom, a private /dev.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/child.h"
#include "tests/stamp_check.h"

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = STAMP_BINARY;
// A search takes about 256 derivations; a run that needs more than this has hung.
const auto kRunLimit = std::chrono::seconds(120 * kSlowdown);
// Without a second processor the search runs on one thread.
const bool kSingleProcessor = [] {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2;
}();
// A case whose signals land after the search has ended is run again, up to this many times.
constexpr int kAttempts = 5;

// The signals that are caught or ignored and must change nothing, in the order sent.
std::vector<int> noEffectSignals() {
    std::vector<int> s{SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                       SIGIO,   SIGPWR,  SIGPIPE, SIGCHLD,   SIGURG,  SIGWINCH};
    for (int sig = 35; sig <= 64; ++sig) s.push_back(sig);
    return s;
}
// Those of them that are caught, whatever the command inherited.
std::vector<int> caughtSignals() {
    std::vector<int> s{SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                       SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,    SIGPIPE};
    for (int sig = 35; sig <= 64; ++sig) s.push_back(sig);
    return s;
}

// A scratch directory for one test, removed afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "stamp-cli-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// ---- The table ------------------------------------------------------------------------------

enum class Out {
    Pipe,        // a pipe the test reads after the end
    File,        // a regular file, created empty
    BrokenPipe,  // a pipe whose read end is already closed
    Closed,      // descriptor 1 closed at start
    ReadOnly,    // a regular file opened for reading only
    DevFull,     // /dev/full
};

enum class Line {
    Stamp,   // exactly one valid stamp line
    Empty,   // nothing at all
    Prefix,  // exactly the first `prefix` bytes of a stamp line (a file size limit cut it)
    Unseen,  // nowhere the test can read
};

struct Case {
    const char* name;
    // Set-up.
    Out out = Out::Pipe;
    std::vector<std::string> args{};
    std::vector<int> alsoClosed{};  // of descriptors 0 and 2
    std::vector<int> ignored{};
    std::vector<int> blocked{};
    std::optional<rlim_t> fileSizeLimit{};
    int getrandomErrno = 0;
    DevView dev = DevView::Host;
    std::vector<int> send{};  // sent, in order, once the command is running and has written nothing
    bool stops = false;       // the first of them stops the command; the next one continues it
    // What a user sees.
    int exitCode = 0;
    int deathSignal = 0;  // non-zero: the command must end by this signal instead
    Line line = Line::Stamp;
    std::size_t prefix = 0;
    const char* stderrNames = nullptr;  // stderr is one line containing this; else it is empty
    bool quick = false;                 // ends without searching
    // Seen in /proc while the command runs.
    std::vector<int> caught{};       // each has a handler
    std::vector<int> stayIgnored{};  // each is still ignored
    bool standardIsDevNull = false;  // the descriptors closed at start now lead to /dev/null
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// clang-format off
const Case kCases[] = {
    // Output.
    {.name = "NormalRun"},
    {.name = "ArgumentsIgnored",
     .args = {"--help", "-h", "--version", "-", "--", "", "a b", "\xff\xfe", "--difficulty=0",
              std::string(4096, 'x')}},
    {.name = "RegularFileHoldsExactlyTheLine", .out = Out::File},
    {.name = "BrokenPipeDiesBySigpipe", .out = Out::BrokenPipe, .deathSignal = SIGPIPE,
     .line = Line::Unseen},
    {.name = "BrokenPipeDiesBySigpipeWhenIgnoredAtStart", .out = Out::BrokenPipe,
     .ignored = {SIGPIPE}, .deathSignal = SIGPIPE, .line = Line::Unseen},
    {.name = "BrokenPipeDiesBySigpipeWhenBlockedAtStart", .out = Out::BrokenPipe,
     .blocked = {SIGPIPE}, .deathSignal = SIGPIPE, .line = Line::Unseen},
    {.name = "StdoutClosed", .out = Out::Closed, .line = Line::Unseen,
     .standardIsDevNull = true},
    {.name = "AllStandardDescriptorsClosed", .out = Out::Closed, .alsoClosed = {0, 2},
     .line = Line::Unseen, .standardIsDevNull = true},
    {.name = "StdoutClosedAndNoDevNull", .out = Out::Closed, .dev = DevView::Hidden,
     .exitCode = 2, .line = Line::Unseen, .stderrNames = "descriptor 1", .quick = true},
    {.name = "StdinClosedAndNoDevNull", .alsoClosed = {0}, .dev = DevView::Hidden, .exitCode = 2,
     .line = Line::Empty, .stderrNames = "descriptor 0", .quick = true},
    {.name = "StdoutReadOnly", .out = Out::ReadOnly, .line = Line::Empty},
    {.name = "StdoutFull", .out = Out::DevFull, .line = Line::Unseen},
    {.name = "FileSizeLimitCutsTheLine", .out = Out::File, .fileSizeLimit = 50,
     .line = Line::Prefix, .prefix = 50},
    {.name = "FileSizeLimitZero", .out = Out::File, .fileSizeLimit = 0, .line = Line::Empty},
    // Signals during the search.
    {.name = "SigintEnds", .send = {SIGINT}, .deathSignal = SIGINT, .line = Line::Empty},
    {.name = "SighupEnds", .send = {SIGHUP}, .deathSignal = SIGHUP, .line = Line::Empty},
    {.name = "SigintIgnoredAtStartStaysIgnored", .ignored = {SIGINT}, .send = {SIGINT},
     .stayIgnored = {SIGINT}},
    {.name = "SighupIgnoredAtStartStaysIgnored", .ignored = {SIGHUP}, .send = {SIGHUP},
     .stayIgnored = {SIGHUP}},
    {.name = "SigtermEnds", .send = {SIGTERM}, .deathSignal = SIGTERM, .line = Line::Empty},
    {.name = "SigtermEndsWhenIgnoredAtStart", .ignored = {SIGTERM}, .send = {SIGTERM},
     .deathSignal = SIGTERM, .line = Line::Empty},
    {.name = "SigtermEndsWhenBlockedAtStart", .blocked = {SIGTERM, SIGINT, SIGHUP},
     .send = {SIGTERM}, .deathSignal = SIGTERM, .line = Line::Empty},
    {.name = "NoEffectSignals", .send = noEffectSignals(), .caught = caughtSignals()},
    {.name = "NoEffectSignalsIgnoredAtStart", .ignored = noEffectSignals(),
     .send = noEffectSignals(), .caught = caughtSignals()},
    {.name = "NoEffectSignalsBlockedAtStart", .blocked = noEffectSignals(),
     .send = noEffectSignals(), .caught = caughtSignals()},
    {.name = "SigtstpStopsAndSigcontContinues", .send = {SIGTSTP, SIGCONT}, .stops = true},
    {.name = "JobControlIgnoredAtStartStaysIgnored", .ignored = {SIGTSTP, SIGTTIN, SIGTTOU},
     .send = {SIGTSTP, SIGTTIN, SIGTTOU}, .stayIgnored = {SIGTSTP, SIGTTIN, SIGTTOU}},
    // The random source.
    {.name = "GetrandomFailsDeviceServes", .getrandomErrno = ENOSYS},
    {.name = "GetrandomNeverReadyDeviceServes", .getrandomErrno = EAGAIN},
    {.name = "GetrandomFailsDeviceEmpty", .getrandomErrno = ENOSYS, .dev = DevView::EmptyUrandom,
     .line = Line::Empty, .quick = true},
    {.name = "GetrandomFailsDeviceMissing", .getrandomErrno = EPERM, .dev = DevView::Hidden,
     .line = Line::Empty, .quick = true},
};
// clang-format on

// The line written, checked as a whole: one stamp at difficulty 2 for "test", one line feed.
::testing::AssertionResult IsStampLine(const std::string& out) {
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1)
        return ::testing::AssertionFailure() << "not one line: \"" << out << "\"";
    return IsValidStamp(out.substr(0, out.size() - 1), 2, "test");
}

// One run of a case: done, to be repeated because its signals landed after the command had
// already written (so the run proves nothing), or impossible here for want of privileges.
enum class Attempt { Done, Repeat, Unsupported };

class CommandTest : public ::testing::TestWithParam<Case> {
  protected:
    Attempt runOnce(const Case& c);
    std::string unsupported_;
    std::string repeated_;  // why the last attempt proved nothing
};

Attempt CommandTest::runOnce(const Case& c) {
    ScratchDir dir;
    ChildSetup setup;
    setup.args = c.args;
    setup.ignored = c.ignored;
    setup.blocked = c.blocked;
    setup.fileSizeLimit = c.fileSizeLimit;
    setup.getrandomErrno = c.getrandomErrno;
    setup.dev = c.dev;
    if (c.dev == DevView::EmptyUrandom) {
        setup.emptyFile = dir.file("empty");
        Fd(::open(setup.emptyFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }

    Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Pipe out, err;
    Fd outFile;
    const std::string outPath = dir.file("out");
    switch (c.out) {
        case Out::Pipe:
        case Out::BrokenPipe:
            setup.fds[1] = out.write.get();
            break;
        case Out::File:
            outFile.reset(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            setup.fds[1] = outFile.get();
            break;
        case Out::ReadOnly:
            Fd(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            outFile.reset(::open(outPath.c_str(), O_RDONLY | O_CLOEXEC));
            setup.fds[1] = outFile.get();
            break;
        case Out::DevFull:
            outFile.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
            setup.fds[1] = outFile.get();
            break;
        case Out::Closed:
            break;
    }
    if (c.out == Out::BrokenPipe) out.read.reset();  // the reader has gone before the start
    setup.fds[0] = input.get();
    setup.fds[2] = err.write.get();
    for (int fd : c.alsoClosed) setup.fds[static_cast<std::size_t>(fd)] = -1;

    const Started started = start(kBinary, setup);
    if (started.unsupported) {
        unsupported_ = started.failure;
        return Attempt::Unsupported;
    }
    EXPECT_TRUE(started.failure.empty()) << started.failure;
    if (started.pid < 0) return Attempt::Done;
    Child child(started.pid);
    out.write.reset();  // end of file once the command has gone
    err.write.reset();

    auto written = [&] {
        int pending = 0;
        return c.out == Out::Pipe && ::ioctl(out.read.get(), FIONREAD, &pending) == 0 &&
               pending > 0;
    };
    const bool watch =
        !c.send.empty() || !c.caught.empty() || !c.stayIgnored.empty() || c.standardIsDevNull;
    if (watch) {
        // Start-up is over once the search has started threads of its own (lane workers); a
        // signal sent earlier could meet a disposition start-up has yet to set. With a single
        // processor there are no workers, and every handler in place plus a pause must do.
        auto handlersInPlace = [&] {
            const std::uint64_t set = child.signalSet("SigCgt");
            for (int sig : caughtSignals())
                if (!Child::has(set, sig)) return false;
            return true;
        };
        auto searching = [&] {
            const std::string threads = child.status("Threads");
            return handlersInPlace() &&
                   (kSingleProcessor || (!threads.empty() && std::stoi(threads) >= 2));
        };
        const bool up = waitUntil([&] { return !child.running() || searching(); }, kRunLimit);
        EXPECT_TRUE(up) << "never seen searching with its signal handlers in place";
        if (!up) return Attempt::Done;
        if (kSingleProcessor) std::this_thread::sleep_for(200ms);
        if (!child.running() || written()) {  // too late to see the search
            repeated_ = "ended before it was seen searching with all its handlers in place";
            return Attempt::Repeat;
        }
        // The main thread, at most four lane workers and the random source's watchdog.
        const std::string threads = child.status("Threads");
        if (!threads.empty()) {
            EXPECT_LE(std::stoi(threads), 6 + kRuntimeThreads);
        }
        const std::uint64_t caught = child.signalSet("SigCgt");
        const std::uint64_t ignored = child.signalSet("SigIgn");
        for (int sig : c.caught) EXPECT_TRUE(Child::has(caught, sig)) << "not caught: " << sig;
        for (int sig : c.stayIgnored)
            EXPECT_TRUE(Child::has(ignored, sig)) << "not ignored: " << sig;
        if (c.standardIsDevNull) {
            EXPECT_EQ(child.fdTarget(1), "/dev/null");
            for (int fd : c.alsoClosed) EXPECT_EQ(child.fdTarget(fd), "/dev/null") << fd;
        }
        for (std::size_t i = 0; i < c.send.size(); ++i) {
            EXPECT_EQ(::kill(child.pid(), c.send[i]), 0) << std::strerror(errno);
            if (c.stops && i == 0) {
                EXPECT_TRUE(waitUntil([&] { return child.state() == 'T'; }, 10s))
                    << "not stopped by signal " << c.send[0];
            }
        }
        if (c.stops) {
            EXPECT_TRUE(waitUntil([&] { return child.state() != 'T'; }, 10s)) << "not continued";
        }
        // A signal sent before anything was written was sent during the search.
        if (written()) {
            repeated_ = "the search ended before the signals landed";
            return Attempt::Repeat;
        }
    }

    const Ending end = child.wait(kRunLimit);
    const std::string stdoutBytes = c.out == Out::Pipe ? readAll(out.read.get()) : std::string();
    const std::string stderrBytes = readAll(err.read.get());
    if (c.deathSignal != 0) {
        EXPECT_TRUE(end.killedBy(c.deathSignal)) << describe(end);
    } else {
        EXPECT_TRUE(end.exited(c.exitCode)) << describe(end);
    }

    std::string output = stdoutBytes;
    if (c.out == Out::File || c.out == Out::ReadOnly) {
        std::ifstream in(outPath, std::ios::binary);
        output.assign(std::istreambuf_iterator<char>(in), {});
    }
    switch (c.line) {
        case Line::Stamp:
            EXPECT_TRUE(IsStampLine(output));
            if (c.out == Out::File) {
                EXPECT_EQ(output.size(), 111u);  // ten-digit clock
            }
            break;
        case Line::Empty:
            EXPECT_EQ(output, "");
            break;
        case Line::Prefix: {
            EXPECT_EQ(output.size(), c.prefix) << output;
            // The first bytes of a stamp line: "2:", ten digits, ":", 32 hex digits, ":00", hex.
            const std::string shape = "2:dddddddddd:" + std::string(32, 'x') + ":00";
            bool fits = true;
            for (std::size_t i = 0; i < output.size(); ++i) {
                const char want = i < shape.size() ? shape[i] : 'x';
                const char got = output[i];
                fits = fits && (want == 'd'   ? got >= '0' && got <= '9'
                                : want == 'x' ? std::isxdigit(static_cast<unsigned char>(got)) &&
                                                    !std::isupper(static_cast<unsigned char>(got))
                                              : got == want);
            }
            EXPECT_TRUE(fits) << output;
            break;
        }
        case Line::Unseen:
            break;
    }
    if (c.stderrNames == nullptr) {
        EXPECT_EQ(stderrBytes, "");
    } else {
        EXPECT_NE(stderrBytes.find(c.stderrNames), std::string::npos) << stderrBytes;
        EXPECT_EQ(stderrBytes.find('\n'), stderrBytes.size() - 1)
            << "not one line: " << stderrBytes;
    }
    if (c.quick) {
        // One derivation costs about a tenth of a CPU second; a search, tens.
        EXPECT_LT(end.cpuSeconds, 1.0 * kSlowdown) << "searched, it seems";
        EXPECT_LT(end.wallSeconds, 10.0 * kSlowdown);
    }
    return Attempt::Done;
}

TEST_P(CommandTest, BehavesAsAUserExpects) {
    const Case& c = GetParam();
#ifdef STAMP_RUNTIME_WRITES_FILES
    if (c.fileSizeLimit && *c.fileSizeLimit < 4096)
        GTEST_SKIP() << "the sanitizer runtime writes a file before main; this limit kills it";
#endif
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        switch (runOnce(c)) {
            case Attempt::Done:
                return;
            case Attempt::Unsupported:
                GTEST_SKIP() << "set-up not available here: " << unsupported_;
            case Attempt::Repeat:
                break;
        }
        if (HasFailure()) return;
    }
    FAIL() << kAttempts << " attempts proved nothing; the last: " << repeated_;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A non-blocking pipe kept full ----------------------------------------------------------

// The command must wait for a slow reader, keep waiting when a caught signal interrupts the
// wait, and leave the shared descriptor's flags as it found them.
TEST(CommandNonBlockingPipe, WaitsOutASlowReaderThroughSignals) {
    Pipe out, err;
    ASSERT_EQ(::fcntl(out.write.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    std::size_t filled = 0;
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
        while (::write(out.write.get(), filler.data(), chunk) == static_cast<ssize_t>(chunk))
            filled += chunk;
    }
    ASSERT_EQ(errno, EAGAIN);

    Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ChildSetup setup;
    setup.fds = {input.get(), out.write.get(), err.write.get()};
    const Started started = start(kBinary, setup);
    ASSERT_TRUE(started.failure.empty()) << started.failure;
    Child child(started.pid);
    err.write.reset();

    // The search done, the write found no room and the command waits for writability.
    auto waiting = [&] {
        const long nr = child.syscallNumber();
#ifdef SYS_epoll_wait  // not on AArch64, whose C library waits with epoll_pwait
        if (nr == SYS_epoll_wait) return true;
#endif
        return nr == SYS_epoll_pwait || nr == SYS_epoll_pwait2;
    };
    ASSERT_TRUE(waitUntil([&] { return !child.running() || waiting(); }, kRunLimit))
        << "never waited for writability";
    ASSERT_TRUE(child.running()) << "ended with the pipe still full";
    for (int sig : {SIGUSR1, SIGUSR1, SIGUSR2, SIGUSR1}) {
        ASSERT_EQ(::kill(child.pid(), sig), 0);
        ASSERT_TRUE(waitUntil([&] { return !child.running() || waiting(); }, 10s));
        ASSERT_TRUE(child.running()) << "gave up its wait after signal " << sig;
    }
    EXPECT_NE(::fcntl(out.write.get(), F_GETFL) & O_NONBLOCK, 0);

    // A slow reader: a page at a time.
    std::string got;
    char page[4096];
    while (got.size() < filled) {
        std::this_thread::sleep_for(5ms);
        const ssize_t n = ::read(out.read.get(), page, sizeof page);
        ASSERT_GT(n, 0);
        got.append(page, static_cast<std::size_t>(n));
        ::kill(child.pid(), SIGUSR1);
    }
    const Ending end = child.wait(kRunLimit);
    EXPECT_TRUE(end.exited(0)) << describe(end);
    EXPECT_NE(::fcntl(out.write.get(), F_GETFL) & O_NONBLOCK, 0) << "descriptor's flags changed";
    out.write.reset();
    ASSERT_EQ(::fcntl(out.read.get(), F_SETFL, 0), 0);
    got += readAll(out.read.get());
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.substr(0, filled), std::string(filled, 'x').substr(0, filled));
    EXPECT_TRUE(IsStampLine(got.substr(filled)));
    EXPECT_EQ(readAll(err.read.get()), "");
}

}  // namespace
}  // namespace stamp::testing
