// A real redis-server of the caller's own, on a Unix socket in a private directory, stopped (and
// the directory removed) at the end: what the Redis store's tests and benchmarks run against.
// No test framework here: the benchmarks use it too.
#ifndef STAMP_TESTS_REDIS_SERVER_H
#define STAMP_TESTS_REDIS_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "stamp.h"

#ifndef STAMP_REDIS_SERVER
#define STAMP_REDIS_SERVER "redis-server"
#endif

namespace stamp::testing {

// Whether the library was built with the Redis store (without it, RedisSpentStore answers
// not_supported whatever the address).
inline bool libraryHasRedis() {
    return RedisSpentStore("unix:/nonexistent").second !=
           std::make_error_code(std::errc::not_supported);
}

// Binds a socket to 127.0.0.1:`port` (0: any free one) and closes it: the port bound, or 0 when
// it could not be.
inline int bindLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

// A TCP port on 127.0.0.1 that nothing listened on a moment ago, for a server that needs one
// (a replica reaches its primary over TCP).
inline int freePort() {
    const int port = bindLoopback(0);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

// redis-server's options to listen on 127.0.0.1:`port` too.
inline std::vector<std::string> tcpOptions(int port) {
    return {"--port", std::to_string(port), "--bind", "127.0.0.1"};
}
// A replica's: on a free port of its own, following the primary on `primaryPort`.
inline std::vector<std::string> replicaOptions(int primaryPort) {
    std::vector<std::string> out = tcpOptions(freePort());
    out.insert(out.end(), {"--replicaof", "127.0.0.1", std::to_string(primaryPort)});
    return out;
}

// What a shell command line prints.
inline std::string output(const std::string& line) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(line.c_str(), "r"), ::pclose);
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
    return out;
}

class RedisServer {
  public:
    // `extra`: more of redis-server's options, e.g. {"--maxmemory-policy", "allkeys-lru"}.
    // `established`: as a farm's Redis that has served stores before, with the loss marker
    // already there (a store that finds none takes it for a loss at that moment, and refuses
    // every stamp minted before it). False: as a new Redis.
    // Throws std::runtime_error when the server does not come up.
    // `config`: the lines of a configuration file to start it with (a sentinel's, which it
    // rewrites as it learns).
    explicit RedisServer(std::vector<std::string> extra = {}, bool established = true,
                         const std::string& config = {})
        : extra_(std::move(extra)) {
        char dir[] = "/tmp/stamp-redis.XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        socket_ = dir_ + "/redis.sock";
        if (!config.empty()) {
            config_ = dir_ + "/redis.conf";
            std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(config_.c_str(), "w"), std::fclose);
            if (!f || std::fputs(config.c_str(), f.get()) < 0) throw std::runtime_error("config");
        }
        try {
            start();
        } catch (...) {
            std::filesystem::remove_all(dir_);
            throw;
        }
        if (established) cli("SET stamp:marker \"established 0\"");
    }
    ~RedisServer() {
        kill();
        std::filesystem::remove_all(dir_);
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::string url() const { return "unix:" + socket_; }
    const std::string& dir() const { return dir_; }
    const std::string& socketPath() const { return socket_; }
    pid_t pid() const { return pid_; }

    // Starts it (again, after kill(): empty, on the same socket).
    void start() {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            std::vector<std::string> args = {STAMP_REDIS_SERVER};
            if (!config_.empty()) args.push_back(config_);
            const std::vector<std::string> ours = {
                "--port",       "0",  "--unixsocket", socket_, "--save",    "",
                "--appendonly", "no", "--dir",        dir_,    "--logfile", dir_ + "/redis.log"};
            args.insert(args.end(), ours.begin(), ours.end());
            args.insert(args.end(), extra_.begin(), extra_.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(STAMP_REDIS_SERVER, argv.data());
            _exit(127);
        }
        // Ready once it answers on its socket.
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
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

    // Ends the server at once (kill -9: no clean shutdown), leaving its socket file behind.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // What redis-cli prints for a command (its words as a shell reads them), trimmed.
    std::string cli(const std::string& words) const {
        std::string out = output("redis-cli -s " + socket_ + " " + words);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    // Until a replica's link to its primary is up, for five seconds at most.
    void waitForPrimaryLink() const {
        for (int i = 0;
             i < 500 && cli("INFO replication").find("master_link_status:up") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

    std::vector<std::string> extra_;
    std::string dir_, socket_, config_;
    pid_t pid_ = -1;
};

}  // namespace stamp::testing

#endif
