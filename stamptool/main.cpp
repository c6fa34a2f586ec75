// stamptool: mint a stamp for any resource, check stamps, measure this machine's speed.
//
//   stamptool mint [-d N] [-j N] [--timeout SECONDS] [-q] RESOURCE
//   stamptool check [-d N] [--max-age SECONDS] [--max-skew SECONDS] [--redis URL] RESOURCE
//   [STAMP...] stamptool bench [-j N] [--seconds S]
//
// Statuses: 0 done (every stamp accepted, for check); 1 no stamp (a timeout or an error; for
// check, no line to check), or a stamp refused; 2 a usage error (one line saying why, then the
// usage, on standard error and nothing on standard output), or for check a read error on
// standard input (one line saying why). SIGINT, SIGTERM or SIGHUP during mint or bench stop the
// search, clear the progress line and then end the process by that same signal, so a shell sees it
// was interrupted (130 for SIGINT); a signal that was ignored at start stays ignored.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "posix/posix.h"
#include "stamp.h"

namespace {

constexpr const char* kUsage =
    "usage: stamptool mint [-d N] [-j N] [--timeout SECONDS] [-q] RESOURCE\n"
    "       stamptool check [-d N] [--max-age SECONDS] [--max-skew SECONDS] [--redis URL]\n"
    "                       RESOURCE [STAMP...]\n"
    "       stamptool bench [-j N] [--seconds S]\n"
    "       stamptool --help | --version\n";

constexpr int kRefused = 1;
constexpr int kUsageError = 2;

// ---- Numbers ----------------------------------------------------------------------------------

// The options are bound to typed values: CLI11 converts an argument once the validator below has
// accepted its spelling, which is stricter than CLI11's own (no sign, no "0x", no exponent).

// Only plain decimal digits: no sign, no spaces, no "0x", no exponent.
bool isDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A whole number's one spelling: digits without a leading zero ("010" could mean 8 or 10).
bool isWholeNumber(std::string_view s) { return isDigits(s) && (s[0] != '0' || s.size() == 1); }

// An integer from `min` to `max`, written in decimal digits.
CLI::Validator integerIn(std::uint64_t min, std::uint64_t max) {
    return CLI::Validator(
        [min, max](std::string& s) -> std::string {
            std::uint64_t v = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (!isWholeNumber(s) || ec != std::errc() || end != s.data() + s.size() || v < min ||
                v > max)
                return "'" + s + "' is not a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max);
            return {};
        },
        "");
}

// A number of seconds above zero: digits, optionally a decimal point and more digits.
CLI::Validator positiveSeconds() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            const auto dot = s.find('.');
            const bool form = dot == std::string::npos
                                  ? isWholeNumber(s)
                                  : isWholeNumber(s.substr(0, dot)) && isDigits(s.substr(dot + 1));
            const double v = form ? std::strtod(s.c_str(), nullptr) : 0;
            if (!form || !(v > 0) || v > 1e9)
                return "'" + s + "' is not a number of seconds above 0 (such as 10 or 2.5)";
            return {};
        },
        "");
}

// ---- Signals ----------------------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP, while a search runs, are taken by a thread of ours with sigwait
// (blocked everywhere else, so the searches' threads never see them) and turned into a stop.
class Interrupts {
  public:
    Interrupts() {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            sigaddset(&set_, sig);
        }
        // Before any other thread starts, so that every thread inherits the mask.
        ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        std::thread([this] {
            int sig = 0;
            while (::sigwait(&set_, &sig) != 0) {
            }
            caught_.store(sig);
            source_.request_stop();
        }).detach();
    }

    std::stop_token token() const { return source_.get_token(); }

    // Ends the process by the signal that stopped the search, as if it had not been caught.
    [[noreturn]] void die() {
        const int sig = caught_.load();
        stamp::posix::dieBySignal(sig, 128 + sig);
    }

  private:
    sigset_t set_;
    std::stop_source source_;
    std::atomic<int> caught_{0};
};

// ---- Output -----------------------------------------------------------------------------------

void writeStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ASCII whitespace: space, tab, line feed, vertical tab, form feed, carriage return.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

void complain(const std::string& message) { writeStderr("stamptool: " + message + "\n"); }

// Standard output, flushed; false (and a line on standard error) when it could not be written.
bool writeStdout(const std::string& text) {
    std::cout << text << std::flush;
    if (std::cout) return true;
    complain(std::string("standard output: ") + std::strerror(errno));
    return false;
}

std::string duration(double seconds) {
    char s[64];
    if (!std::isfinite(seconds)) return "?";
    if (seconds < 60) {
        std::snprintf(s, sizeof s, "%.1f s", seconds);
    } else if (seconds < 3600) {
        std::snprintf(s, sizeof s, "%.0f min %02.0f s", std::floor(seconds / 60),
                      std::fmod(seconds, 60));
    } else if (seconds < 86400 * 2) {
        std::snprintf(s, sizeof s, "%.1f h", seconds / 3600);
    } else if (seconds < 86400 * 365.25 * 2) {
        std::snprintf(s, sizeof s, "%.1f days", seconds / 86400);
    } else {
        std::snprintf(s, sizeof s, "%.3g years", seconds / (86400 * 365.25));
    }
    return s;
}

// The progress line, redrawn in place: carriage return, the text, erase to the end of the line.
class ProgressLine {
  public:
    explicit ProgressLine(bool shown) : shown_(shown) {}
    void draw(const stamp::Progress& p) {
        if (!shown_) return;
        char line[256];
        // Each attempt succeeds on its own with the same odds, so the expected time left is the
        // same at any moment of the search: 16^difficulty attempts at the current rate.
        const double left =
            p.attemptsPerSecond > 0 ? p.expectedAttempts / p.attemptsPerSecond : INFINITY;
        std::snprintf(line, sizeof line,
                      "\r%llu attempts, %.1f attempts/s, %s elapsed, about %s expected\x1b[K",
                      static_cast<unsigned long long>(p.attempts), p.attemptsPerSecond,
                      duration(p.elapsed.count()).c_str(), duration(left).c_str());
        writeStderr(line);
        drawn_ = true;
    }
    void clear() {
        if (drawn_) writeStderr("\r\x1b[K");
        drawn_ = false;
    }

  private:
    bool shown_;
    bool drawn_ = false;
};

// ---- Subcommands ------------------------------------------------------------------------------

struct MintArgs {
    std::uint64_t difficulty = 2;
    unsigned threads = 0;
    double timeout = 0;       // seconds; 0: none
    std::string timeoutText;  // as given, for the message that it passed
    std::string resource;
    bool quiet = false;
};

int runMint(const MintArgs& args) {
    Interrupts interrupts;
    stamp::MintOptions options;
    options.threads = args.threads;
    options.stop = interrupts.token();
    if (args.timeout > 0) {
        options.deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(args.timeout));
    }
    ProgressLine line(!args.quiet && ::isatty(STDERR_FILENO));
    options.onProgress = [&line](const stamp::Progress& p) { line.draw(p); };
    options.progressEvery = std::chrono::milliseconds(250);

    auto [stamp, err] = stamp::Mint(args.difficulty, args.resource, options);
    line.clear();
    if (err == std::errc::operation_canceled) interrupts.die();
    if (err == std::errc::timed_out) {
        complain("no stamp within " + args.timeoutText + " s (--timeout)");
        return kRefused;
    }
    if (err) {
        complain("mint: " + err.message());
        return kRefused;
    }
    return writeStdout(stamp + "\n") ? 0 : kRefused;
}

struct CheckArgs {
    std::uint64_t difficulty = 2;
    std::int64_t maxAge = 600, maxSkew = 60;
    std::string redis, resource;
    std::vector<std::string> stamps;
};

int runCheck(CheckArgs& args) {
    stamp::VerifierOptions options;
    options.difficulty = args.difficulty;
    options.maxAge = std::chrono::seconds(args.maxAge);
    options.maxSkew = std::chrono::seconds(args.maxSkew);
    // Without --redis the Verifier keeps its own memory store: within one run, a stamp given
    // twice is spent the second time.
    if (!args.redis.empty()) {
        auto [store, err] = stamp::RedisSpentStore(args.redis);
        if (err == std::errc::invalid_argument) {
            writeStderr("stamptool: --redis: '" + args.redis + "' is not a Redis URL\n" + kUsage);
            return kUsageError;
        }
        if (err) {
            complain("--redis " + args.redis + ": " + err.message());
            return kRefused;
        }
        // Said once, with the cause, rather than as a refusal of every stamp.
        if (const stamp::StoreStatus status = store->status(); status.error) {
            complain(status.detail.empty() ? status.error.message() : status.detail);
            return kRefused;
        }
        options.spent = std::move(store);
    }
    stamp::Verifier verifier(std::move(options));

    bool allAccepted = true;
    std::size_t checked = 0;
    std::string out;
    auto check = [&](std::string_view text) {
        auto [clock, err] = verifier.check(text, args.resource);
        ++checked;
        allAccepted &= !err;
        out = err ? err.message() + "\n" : "ok " + std::to_string(clock) + "\n";
        return writeStdout(out);
    };
    if (!args.stamps.empty()) {
        // Trimmed as lines are; an argument left empty is still checked (and malformed), so that
        // an empty "$s" is never taken for success.
        for (const std::string& text : args.stamps)
            if (!check(trimmed(text))) return kRefused;
        return allAccepted ? 0 : kRefused;
    }

    // One stamp a line, its surrounding whitespace (a carriage return before the line feed
    // included) dropped, and lines of nothing else skipped. Of each line no more is kept than a
    // stamp's length and one byte (which shows that the line is too long to be one), the rest
    // read and dropped, so that memory stays flat whatever comes (a line without end,
    // /dev/zero); whitespace within a line is kept as one space, which no stamp has. A last line
    // without a line feed counts too.
    constexpr std::size_t kKeep = stamp::limits::kMaxStampBytes + 1;
    char line[kKeep];
    std::size_t kept = 0;
    bool spaceAfter = false;  // whitespace since the last byte kept, not yet known to be trailing
    auto endLine = [&] {
        const std::size_t n = kept;
        kept = 0;
        spaceAfter = false;
        return n == 0 || check({line, n});
    };
    char buf[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            complain(std::string("standard input: ") + std::strerror(errno));
            return kUsageError;
        }
        if (got == 0) break;
        for (const char c : std::string_view(buf, static_cast<std::size_t>(got))) {
            if (c == '\n') {
                if (!endLine()) return kRefused;
            } else if (isSpace(c)) {
                spaceAfter = kept > 0;
            } else if (kept < kKeep) {
                if (spaceAfter && kept + 1 < kKeep) line[kept++] = ' ';
                spaceAfter = false;
                line[kept++] = c;
            }
        }
    }
    if (!endLine()) return kRefused;
    if (checked == 0) {
        complain("no stamp on standard input");
        return kRefused;
    }
    return allAccepted ? 0 : kRefused;
}

struct BenchArgs {
    unsigned threads = 0;
    double seconds = 3;
};

int runBench(const BenchArgs& args) {
    Interrupts interrupts;
    stamp::MintOptions options;
    options.threads = args.threads;
    options.stop = interrupts.token();
    const double seconds = args.seconds;
    const stamp::SearchPlan shape = stamp::PlanMint(options);

    std::printf("block routine: %s\n", std::string(shape.routine).c_str());
    std::printf(
        "threads: %u of %u usable processors (%u searches side by side, %u lane "
        "worker%s each)\n",
        shape.searches * shape.workers < shape.processors ? shape.searches * shape.workers
                                                          : shape.processors,
        shape.usable, shape.searches, shape.workers, shape.workers == 1 ? "" : "s");
    std::fflush(stdout);
    auto [rate, err] = stamp::MeasureRate(
        options, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    if (err == std::errc::operation_canceled) interrupts.die();
    if (err) {
        complain("bench: " + err.message());
        return kRefused;
    }
    std::string out;
    char line[128];
    std::snprintf(line, sizeof line, "attempts per second: %.1f (over %s)\n", rate,
                  duration(seconds).c_str());
    out += line;
    out += "expected time to mint:\n";
    for (int d = 0; d <= 6; ++d) {
        const double attempts = std::pow(16.0, d);
        std::snprintf(line, sizeof line, "  difficulty %d: %12.0f attempts  %s\n", d, attempts,
                      duration(attempts / rate).c_str());
        out += line;
    }
    return writeStdout(out) ? 0 : kRefused;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Mints and checks memory-hard proof-of-work stamps.", "stamptool");
    app.set_version_flag("--version", "stamptool " + std::string(stamp::Version()));
    app.require_subcommand(1);

    MintArgs mint;
    CLI::App* mintCommand = app.add_subcommand("mint", "Mint a stamp for RESOURCE");
    mintCommand->add_option("-d,--difficulty", mint.difficulty, "Leading zeros (0 to 64)")
        ->type_name("N")
        ->check(integerIn(0, 64))
        ->capture_default_str();
    mintCommand->add_option("-j,--threads", mint.threads, "Processors to use (0: every usable one)")
        ->type_name("N")
        ->check(integerIn(0, 4096))
        ->capture_default_str();
    CLI::Option* timeout =
        mintCommand->add_option("--timeout", mint.timeout, "Give up after SECONDS (exit status 1)")
            ->type_name("SECONDS")
            ->check(positiveSeconds());
    mintCommand->add_flag("-q,--quiet", mint.quiet, "No progress line on standard error");
    mintCommand->add_option("RESOURCE", mint.resource, "The resource the stamp is for")
        ->type_name("")
        ->required();

    CheckArgs check;
    CLI::App* checkCommand = app.add_subcommand(
        "check", "Check STAMPs for RESOURCE (one per line of standard input when none is given)");
    checkCommand->add_option("-d,--difficulty", check.difficulty, "Least difficulty accepted")
        ->type_name("N")
        ->check(integerIn(0, 64))
        ->capture_default_str();
    checkCommand->add_option("--max-age", check.maxAge, "Refuse stamps older than SECONDS")
        ->type_name("N")
        ->check(integerIn(0, 1ULL << 40))
        ->capture_default_str();
    checkCommand
        ->add_option("--max-skew", check.maxSkew, "Refuse stamps more than SECONDS in the future")
        ->type_name("N")
        ->check(integerIn(0, 1ULL << 40))
        ->capture_default_str();
    checkCommand
        ->add_option("--redis", check.redis,
                     "Record spent stamps in Redis at URL (redis://HOST:PORT[/DB] or "
                     "unix:PATH), shared by every checker")
        ->type_name("URL");
    checkCommand->add_option("RESOURCE", check.resource, "The resource the stamps must be for")
        ->type_name("")
        ->required();
    checkCommand->add_option("STAMP", check.stamps, "Stamps to check")->type_name("");

    BenchArgs bench;
    CLI::App* benchCommand =
        app.add_subcommand("bench", "Measure attempts per second and the expected time to mint");
    benchCommand
        ->add_option("-j,--threads", bench.threads, "Processors to use (0: every usable one)")
        ->type_name("N")
        ->check(integerIn(0, 4096))
        ->capture_default_str();
    benchCommand->add_option("--seconds", bench.seconds, "How long to measure")
        ->type_name("SECONDS")
        ->check(positiveSeconds())
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // The help of the subcommand asked about, or of the whole program.
        const CLI::App* about = &app;
        for (const CLI::App* sub : {mintCommand, checkCommand, benchCommand})
            if (sub->parsed()) about = sub;
        std::cout << about->help() << std::flush;
        return std::cout ? 0 : kRefused;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n" << std::flush;
        return std::cout ? 0 : kRefused;
    } catch (const CLI::ParseError& e) {
        std::string reason = e.what();
        for (char& c : reason)
            if (c == '\n') c = ' ';
        writeStderr("stamptool: " + reason + "\n" + kUsage);
        return kUsageError;
    }

    if (mintCommand->parsed()) {
        if (timeout->count() > 0) mint.timeoutText = timeout->results().back();
        return runMint(mint);
    }
    if (checkCommand->parsed()) return runCheck(check);
    return runBench(bench);
}
