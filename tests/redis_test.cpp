// The Redis spent store against a real redis-server, started by each test on a Unix socket in a
// directory of its own and stopped at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stamp.h"
#include "tests/verifier_util.h"

#ifndef STAMP_REDIS_SERVER
#define STAMP_REDIS_SERVER "redis-server"
#endif

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool libraryHasRedis() {
    return RedisSpentStore("unix:/nonexistent").second !=
           std::make_error_code(std::errc::not_supported);
}

class RedisServer {
  public:
    RedisServer() {
        char dir[] = "/tmp/stamp-redis.XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        socket_ = dir_ + "/redis.sock";
        start();
    }
    ~RedisServer() {
        stop();
        std::filesystem::remove_all(dir_);
    }

    std::string url() const { return "unix:" + socket_; }
    const std::string& socketPath() const { return socket_; }
    pid_t pid() const { return pid_; }

    void start() {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::execlp(STAMP_REDIS_SERVER, STAMP_REDIS_SERVER, "--port", "0", "--unixsocket",
                     socket_.c_str(), "--save", "", "--appendonly", "no", "--dir", dir_.c_str(),
                     "--logfile", (dir_ + "/redis.log").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it answers on its socket.
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (answersPing()) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("redis-server exited; is " STAMP_REDIS_SERVER " there?");
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("redis-server did not come up");
    }

    // Ends the server at once (no clean shutdown), leaving its socket file behind.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void stop() { kill(); }
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // What redis-cli prints for a command, trimmed.
    std::string cli(const std::string& command) const {
        const std::string line = "redis-cli -s " + socket_ + " " + command;
        std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(line.c_str(), "r"), ::pclose);
        std::string out;
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

  private:
    bool answersPing() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6;
        char reply[8] = {};
        up = up && ::recv(fd, reply, sizeof reply, 0) > 0 && reply[0] == '+';
        ::close(fd);
        return up;
    }

    std::string dir_, socket_;
    pid_t pid_ = -1;
};

class Redis : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
        server_ = std::make_unique<RedisServer>();
    }
    std::unique_ptr<RedisServer> server_;

    std::unique_ptr<Verifier> verifier() {
        auto [store, err] = RedisSpentStore(server_->url());
        EXPECT_FALSE(err) << err.message();
        VerifierOptions o;
        o.difficulty = 0;
        o.concurrency = 1;
        o.spent = store;
        return std::make_unique<Verifier>(o);
    }
};

TEST(RedisUrl, OnlyTheTwoFormsAreTaken) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    const std::error_code bad = std::make_error_code(std::errc::invalid_argument);
    const std::error_code down = errc::store_unavailable;
    struct Case {
        const char* url;
        std::error_code expected;
    } cases[] = {
        {"", bad},
        {"redis://", bad},
        {"redis://127.0.0.1", bad},  // no default port
        {"redis://127.0.0.1:", bad},
        {"redis://:6379", bad},
        {"redis://127.0.0.1:0", bad},
        {"redis://127.0.0.1:65536", bad},
        {"redis://127.0.0.1:+80", bad},
        {"redis://127.0.0.1:080", bad},
        {"redis://127.0.0.1:6379/", bad},
        {"redis://127.0.0.1:6379/01", bad},
        {"redis://127.0.0.1:6379/1/2", bad},
        {"redis://127.0.0.1:6379?db=1", bad},
        {"redis://user:pw@127.0.0.1:6379", bad},
        {"redis://local host:6379", bad},
        {"redis://[::1:6379", bad},
        {"redis://[]:6379", bad},
        {"REDIS://127.0.0.1:6379", bad},
        {"rediss://127.0.0.1:6379", bad},
        {"unix:", bad},
        {"unix", bad},
        // Well formed, with nothing listening.
        {"redis://127.0.0.1:1", down},
        {"redis://[::1]:1/3", down},
        {"unix:/nonexistent/redis.sock", down},
    };
    for (const auto& c : cases) {
        auto [store, err] = RedisSpentStore(c.url);
        EXPECT_EQ(err, c.expected) << '"' << c.url << '"';
        EXPECT_EQ(store, nullptr) << c.url;
    }
    EXPECT_EQ(RedisSpentStore("unix:/x", 0ms).second, bad);
}

TEST_F(Redis, TwoVerifiersOfAFarmRefuseEachOthersReplays) {
    auto a = verifier(), b = verifier();
    EXPECT_EQ(checkWithOracle(*a, minted(0)), std::error_code());
    EXPECT_EQ(b->check(minted(0), "test").second, errc::replayed);
    EXPECT_EQ(checkWithOracle(*b, minted(1)), std::error_code());
    EXPECT_EQ(a->check(minted(1), "test").second, errc::replayed);
    EXPECT_EQ(a->check(relabel(minted(0), "0"), "test").second, errc::replayed);

    // Our keys, under our prefix, expiring when the stamp could no longer be fresh.
    const std::string key = "stamp:spent:" + minted(0).substr(minted(0).find(':') + 1);
    EXPECT_EQ(server_->cli("EXISTS '" + key + "'"), "1");
    const std::int64_t want = clockOf(minted(0)) + 600 + 60 + 1;
    EXPECT_EQ(server_->cli("EXPIRETIME '" + key + "'"), std::to_string(want));
}

TEST_F(Redis, AGoneRedisRefusesPromptlyAndABackOneServesTheSameVerifier) {
    auto v = verifier();
    EXPECT_EQ(checkWithOracle(*v, minted(0)), std::error_code());

    auto timed = [&](const std::string& s) {
        const auto start = Clock::now();
        const std::error_code err = v->check(s, "test").second;
        return std::make_pair(err, Clock::now() - start);
    };
    // Stuck: the connection is there and nothing answers. The 200 ms timeout ends the wait.
    server_->pause();
    auto [stuck, stuckTime] = timed(minted(1));
    EXPECT_EQ(stuck, errc::store_unavailable);
    EXPECT_GE(stuckTime, 150ms);
    EXPECT_LT(stuckTime, 2s);
    server_->resume();

    // Gone: killed, its socket file left behind.
    server_->kill();
    for (int i = 0; i < 3; ++i) {
        auto [gone, goneTime] = timed(minted(1));
        EXPECT_EQ(gone, errc::store_unavailable);
        EXPECT_LT(goneTime, 2s);
    }

    server_->start();  // the same socket, an empty store
    EXPECT_EQ(checkWithOracle(*v, minted(1)), std::error_code());
    EXPECT_EQ(v->check(minted(1), "test").second, errc::replayed);
}

// hiredis writes with write(2): to a server that went away that raises SIGPIPE, which at its
// default disposition ends the process. A child with SIGPIPE at its default uses a pooled
// connection after the server is killed, and must live to report.
TEST_F(Redis, AServerThatWentAwayRaisesNoSigpipe) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        auto [store, err] = RedisSpentStore(server_->url());
        if (err || store->lookup("k") || store->spend("k", 4'000'000'000)) _exit(2);
        char c = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(3);
        for (int i = 0; i < 4; ++i) {
            if (store->spend("k2", 4'000'000'000) != errc::store_unavailable) _exit(4);
            if (store->lookup("k2") != errc::store_unavailable) _exit(5);
        }
        sigset_t pending;
        sigpending(&pending);
        _exit(sigismember(&pending, SIGPIPE) ? 6 : 0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    server_->kill();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace stamp::testing
