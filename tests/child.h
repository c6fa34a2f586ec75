// Runs the built command as a child process in a set-up of the test's choosing (descriptors,
// signal dispositions and mask, a file size limit, a private view of /dev, a seccomp filter) and
// watches it from outside, the way a user or a parent process sees it.
#ifndef STAMP_TESTS_CHILD_H
#define STAMP_TESTS_CHILD_H

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace stamp::testing {

// Sanitized builds of the command run many times slower; time limits scale with them.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 20;
// ThreadSanitizer's runtime writes a temporary file of its own before main, and keeps a
// background thread.
#define STAMP_RUNTIME_WRITES_FILES 1
inline constexpr int kRuntimeThreads = 1;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildSlowdown = 10;
inline constexpr int kRuntimeThreads = 0;
#else
inline constexpr int kBuildSlowdown = 1;
inline constexpr int kRuntimeThreads = 0;
#endif
// A run under emulation (qemu-user) is slower still; such a build says by how much.
#ifdef STAMP_TEST_SLOWDOWN
inline constexpr int kSlowdown = STAMP_TEST_SLOWDOWN;
#else
inline constexpr int kSlowdown = kBuildSlowdown;
#endif

// A descriptor owned by the test.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
            read.reset(p[0]);
            write.reset(p[1]);
        }
    }
};

// Everything read from `fd` until end of file (or until it would block, if it is non-blocking).
inline std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;
    }
}

// What /dev looks like to the child.
enum class DevView {
    Host,          // the machine's own
    Hidden,        // an empty tmpfs over /dev: "/dev/null" and "/dev/urandom" are missing
    EmptyUrandom,  // "/dev/urandom" is an empty regular file
};

struct ChildSetup {
    std::vector<std::string> args;        // after argv[0]
    std::array<int, 3> fds{-1, -1, -1};   // the test's descriptor for 0, 1, 2; -1: closed
    std::vector<int> ignored;             // signals ignored at start (others default)
    std::vector<int> blocked;             // the signal mask at start
    std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE, soft and hard
    int getrandomErrno = 0;               // non-zero: getrandom fails with this errno
    DevView dev = DevView::Host;
    std::string emptyFile;  // an empty regular file, for EmptyUrandom
};

struct Started {
    pid_t pid = -1;
    std::string failure;       // why the child's set-up failed, if it did
    bool unsupported = false;  // ... for want of privilege or of kernel support
};

namespace detail {

enum Step : int { kUnshare, kMount, kDescriptors, kLimit, kNoNewPrivs, kSeccomp, kExec };
inline const char* stepName(int step) {
    static const char* const names[] = {"unshare(CLONE_NEWNS)",
                                        "mount",
                                        "descriptors",
                                        "setrlimit(RLIMIT_FSIZE)",
                                        "prctl(PR_SET_NO_NEW_PRIVS)",
                                        "prctl(PR_SET_SECCOMP)",
                                        "execv"};
    return step >= 0 && step <= kExec ? names[step] : "?";
}

// Only async-signal-safe calls from here on: the test process may have threads.
[[noreturn]] inline void failStep(int report, int step) {
    const int message[2] = {step, errno};
    ssize_t ignored = ::write(report, message, sizeof message);
    (void)ignored;
    ::_exit(127);
}

// A filter that makes getrandom fail with `err` and allows everything else.
inline int installGetrandomFilter(int err) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

[[noreturn]] inline void runChild(const ChildSetup& s, char* const* argv, int report) {
    // A process group of its own, under a parent in another group of the same session: the
    // group is not orphaned, so the stop signals work as they would from a shell.
    ::setpgid(0, 0);
    if (s.dev != DevView::Host) {
        if (::unshare(CLONE_NEWNS) != 0) failStep(report, kUnshare);
        // Private, so that nothing mounted here reaches the machine's own namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failStep(report, kMount);
        const int rc = s.dev == DevView::Hidden ? ::mount("none", "/dev", "tmpfs", 0, "size=16k")
                                                : ::mount(s.emptyFile.c_str(), "/dev/urandom",
                                                          nullptr, MS_BIND, nullptr);
        if (rc != 0) failStep(report, kMount);
    }
    // Move the chosen descriptors out of the way first, so that one plan entry cannot clobber the
    // source of another, then put them in place; dup2 leaves the copies inheritable.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = s.fds[i] < 0 ? -1 : ::fcntl(s.fds[i], F_DUPFD_CLOEXEC, 10);
        if (s.fds[i] >= 0 && moved[i] < 0) failStep(report, kDescriptors);
    }
    for (int i = 0; i < 3; ++i) {
        if (moved[i] < 0) {
            ::close(i);
        } else if (::dup2(moved[i], i) != i) {
            failStep(report, kDescriptors);
        }
    }
    // Nothing else of the test's reaches the command: a stray copy of a pipe's read end would
    // keep a "broken" pipe whole.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (s.fileSizeLimit) {
        const rlimit limit{*s.fileSizeLimit, *s.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) failStep(report, kLimit);
    }
    // Dispositions and mask exactly as the case says, whatever the test runner inherited.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        action.sa_handler = SIG_DFL;
        for (int ignored : s.ignored)
            if (ignored == sig) action.sa_handler = SIG_IGN;
        ::sigaction(sig, &action, nullptr);  // EINVAL for SIGKILL, SIGSTOP, libc's own: fine
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : s.blocked) sigaddset(&mask, sig);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (s.getrandomErrno != 0) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failStep(report, kNoNewPrivs);
        if (installGetrandomFilter(s.getrandomErrno) != 0) failStep(report, kSeccomp);
    }
    ::execv(argv[0], argv);
    failStep(report, kExec);
}

}  // namespace detail

// Forks and execs `binary` with the set-up applied in the child. The set-up's descriptors stay
// open in the test; close the child's ends afterwards where end of file matters.
inline Started start(const std::string& binary, const ChildSetup& setup) {
    std::vector<std::string> strings{binary};
    strings.insert(strings.end(), setup.args.begin(), setup.args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    Pipe report;  // close-on-exec: stays empty when exec succeeds
    Started started;
    started.pid = ::fork();
    if (started.pid < 0) {
        started.failure = std::string("fork: ") + std::strerror(errno);
        return started;
    }
    if (started.pid == 0) detail::runChild(setup, argv.data(), report.write.get());
    report.write.reset();
    int message[2];
    const ssize_t n = ::read(report.read.get(), message, sizeof message);
    if (n == static_cast<ssize_t>(sizeof message)) {
        int status;
        ::waitpid(started.pid, &status, 0);
        started.pid = -1;
        started.failure =
            std::string(detail::stepName(message[0])) + ": " + std::strerror(message[1]);
        const bool kernelSide = message[0] == detail::kUnshare || message[0] == detail::kMount ||
                                message[0] == detail::kNoNewPrivs || message[0] == detail::kSeccomp;
        started.unsupported = kernelSide && (message[1] == EPERM || message[1] == EACCES ||
                                             message[1] == EINVAL || message[1] == ENOSYS);
    }
    return started;
}

// How a child ended.
struct Ending {
    bool timedOut = false;
    int status = 0;
    double cpuSeconds = 0;   // user and system time of all its threads
    double wallSeconds = 0;  // from start to the end being seen
    bool exited(int code) const {
        return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }
    bool killedBy(int sig) const {
        return !timedOut && WIFSIGNALED(status) && WTERMSIG(status) == sig;
    }
};

inline std::string describe(const Ending& e) {
    std::ostringstream s;
    if (e.timedOut)
        s << "timed out";
    else if (WIFEXITED(e.status))
        s << "exit status " << WEXITSTATUS(e.status);
    else if (WIFSIGNALED(e.status))
        s << "killed by signal " << WTERMSIG(e.status);
    else
        s << "status " << e.status;
    return s.str();
}

// A running child, seen from outside through waitpid and /proc. Killed and reaped if the test
// ends early.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid), begun_(std::chrono::steady_clock::now()) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!ending_) {
            ::kill(pid_, SIGKILL);
            (void)wait(std::chrono::seconds(30));
        }
    }
    pid_t pid() const { return pid_; }

    // Whether it is still running (not yet ended; a stopped child counts as running).
    bool running() {
        if (!ending_) reap(WNOHANG);
        return !ending_;
    }

    // Waits for the end, at most `limit`; kills the child when the limit passes.
    Ending wait(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                reap(0);
                ending_->timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return *ending_;
    }

    // A line of /proc/PID/status, after "Field:", or "" once the child has ended.
    std::string status(std::string_view field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
                line[field.size()] == ':')
                return line.substr(field.size() + 1);
        return {};
    }
    // One of the signal sets of /proc/PID/status (SigIgn, SigCgt, SigBlk, ...).
    std::uint64_t signalSet(std::string_view field) const {
        const std::string text = status(field);
        return text.empty() ? 0 : std::stoull(text, nullptr, 16);
    }
    static bool has(std::uint64_t set, int sig) { return (set >> (sig - 1)) & 1; }
    // The scheduler state letter (R, S, T, Z, ...).
    char state() const {
        const std::string text = status("State");
        const auto at = text.find_first_not_of(" \t");
        return at == std::string::npos ? '?' : text[at];
    }
    // The system call its main thread is in, or -1 when running in user space or unknown.
    long syscallNumber() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
        std::string first;
        in >> first;
        if (first.empty() || first == "running") return -1;
        return std::stol(first);
    }
    // Where one of its descriptors leads.
    std::string fdTarget(int fd) const {
        char buf[4096];
        const std::string path = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    void reap(int options) {
        int status = 0;
        rusage usage{};
        pid_t r;
        do r = ::wait4(pid_, &status, options, &usage);
        while (r < 0 && errno == EINTR);
        if (r != pid_) return;
        Ending e;
        e.status = status;
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        e.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        e.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
        ending_ = e;
    }

    pid_t pid_;
    std::chrono::steady_clock::time_point begun_;
    std::optional<Ending> ending_;
};

// Polls `ready` every millisecond until it holds or `limit` passes.
template <class Ready>
bool waitUntil(Ready ready, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace stamp::testing

#endif
