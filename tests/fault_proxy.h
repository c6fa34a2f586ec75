// A proxy on a Unix socket in front of a real server, that injects the faults a network and a
// hostile or failing peer bring: replies cut after the command went through, delayed, trickled a
// byte at a time, or never sent. Requests always go through at once, so the server runs them.
// No test framework here: the benchmarks use it too.
#ifndef STAMP_TESTS_FAULT_PROXY_H
#define STAMP_TESTS_FAULT_PROXY_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stamp::testing {

class FaultProxy {
  public:
    enum class Mode { pass, cut, delay, trickle, silent };

    // Listens on `path` and connects each client to the server at `upstream` (Unix sockets).
    FaultProxy(std::string path, std::string upstream)
        : path_(std::move(path)), upstream_(std::move(upstream)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address(path_);
        ::unlink(path_.c_str());
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("proxy: cannot listen on " + path_);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~FaultProxy() {
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::string url() const { return "unix:" + path_; }

    void pass() { set(Mode::pass); }
    // Drops the connection instead of forwarding a reply, for `share` of the replies.
    void cut(double share) {
        share_ = share;
        set(Mode::cut);
    }
    // Each reply `by` late.
    void delay(std::chrono::milliseconds by) {
        waitMs_ = by.count();
        set(Mode::delay);
    }
    // One byte of each reply every `every`.
    void trickle(std::chrono::milliseconds every) {
        waitMs_ = every.count();
        set(Mode::trickle);
    }
    // Replies are swallowed; the connections stay open.
    void silent() { set(Mode::silent); }

    // Sends new connections to `upstream` from now on and drops the open ones, as a failover
    // behind one address does.
    void retarget(std::string upstream) {
        {
            std::lock_guard lock(upstreamMutex_);
            upstream_ = std::move(upstream);
        }
        ++generation_;
    }

    std::uint64_t cuts() const { return cuts_.load(); }
    std::uint64_t connections() const { return connections_.load(); }

  private:
    static sockaddr_un address(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        return addr;
    }

    void set(Mode m) { mode_.store(m); }

    bool chance() {
        std::lock_guard lock(randomMutex_);
        return std::uniform_real_distribution<double>(0, 1)(random_) < share_.load();
    }

    // Sleeps `d` in small steps, so that stopping is not held up; false once stopping.
    bool pause(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!stop_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(1), end - std::chrono::steady_clock::now()));
        return !stop_;
    }

    static bool sendAll(int fd, const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr;
            {
                std::lock_guard lock(upstreamMutex_);
                addr = address(upstream_);
            }
            if (::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            ++connections_;
            relays_.emplace_back([this, client, server] { relay(client, server); });
        }
        // Joined here: only this thread adds to the list.
        for (auto& t : relays_) t.join();
    }

    void relay(int client, int server) {
        char buf[4096];
        const unsigned generation = generation_.load();
        while (!stop_ && generation_.load() == generation) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0) continue;
            if (p[0].revents) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0 || !sendAll(server, buf, static_cast<std::size_t>(n))) break;
            }
            if (p[1].revents) {
                const ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                const Mode m = mode_.load();
                if (m == Mode::silent) continue;
                if (m == Mode::cut && chance()) {
                    ++cuts_;
                    break;
                }
                const std::chrono::milliseconds wait(waitMs_.load());
                if (m == Mode::delay && !pause(wait)) break;
                bool ok = true;
                if (m == Mode::trickle) {
                    for (ssize_t i = 0; ok && i < n; ++i)
                        ok = pause(wait) && sendAll(client, buf + i, 1);
                } else {
                    ok = sendAll(client, buf, static_cast<std::size_t>(n));
                }
                if (!ok) break;
            }
        }
        ::close(client);
        ::close(server);
    }

    const std::string path_;
    std::mutex upstreamMutex_;
    std::string upstream_;
    std::atomic<unsigned> generation_{0};
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::pass};
    std::atomic<double> share_{0};
    std::atomic<long long> waitMs_{0};
    std::atomic<std::uint64_t> cuts_{0}, connections_{0};
    std::mutex randomMutex_;
    std::mt19937_64 random_{20};
    std::thread acceptor_;
    std::vector<std::thread> relays_;  // touched by the acceptor alone
};

}  // namespace stamp::testing

#endif
