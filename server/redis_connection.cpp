// One connection to Redis on a non-blocking socket of ours, hiredis's reader parsing the replies.
#if STAMP_HAVE_REDIS
#include "server/redis_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace stamp::detail {
namespace {

using std::chrono::milliseconds;

// poll(2)'s timeout until the deadline, rounded up so that a wait never ends just before it.
int pollMs(RedisClock::time_point deadline) noexcept {
    const auto left = deadline - RedisClock::now();
    // A deadline already past gives 0, so poll still looks once: a socket that is ready by then
    // counts as ready, not as timed out.
    if (left <= RedisClock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    // poll takes an int: after() allows waits of up to a century, about 3.15e12 ms, while INT_MAX
    // is about 2.1e9 ms (under 25 days). The cut only wakes waitFor early, and it loops.
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for `events` on `fd` until the deadline: 1 ready, 0 timed out, -1 failed.
int waitFor(int fd, short events, RedisClock::time_point deadline) noexcept {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, pollMs(deadline));
        // Ready may also mean an error or a hang-up, which poll reports unasked; the caller's next
        // call on the socket tells which.
        if (n > 0) return 1;
        if (n == 0 && RedisClock::now() >= deadline) return 0;
        // A signal only starts the loop again, and the timeout is worked out afresh from the
        // deadline, so signals cannot lengthen the wait.
        if (n < 0 && errno != EINTR) return -1;
    }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

RedisConnection::~RedisConnection() {
    ::close(fd_);
    redisReaderFree(reader_);
}

std::unique_ptr<RedisConnection> RedisConnection::dial(const RedisEndpoint& e,
                                                       RedisClock::time_point deadline,
                                                       std::string& why) {
    if (!e.path.empty()) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, e.path.data(), e.path.size());
        return attempt(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline,
                       why);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(e.port);
    if (const int rc = ::getaddrinfo(e.host.c_str(), port.c_str(), &hints, &found)) {
        why = "resolving " + e.host + ": " + ::gai_strerror(rc);
        return nullptr;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, ::freeaddrinfo);
    // The addresses share one deadline, so one that hangs can use up the time of those after it.
    // `why` keeps the last failure, and may hold one even when a later address connects.
    for (const addrinfo* a = found; a; a = a->ai_next)
        if (auto c = attempt(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, why)) return c;
    return nullptr;
}

bool RedisConnection::send(std::string_view data, RedisClock::time_point deadline, std::string& why,
                           std::size_t& written) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // Added to, never reset here: the caller starts it at 0.
            written += static_cast<std::size_t>(n);
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The kernel's buffer is full. Only here does the deadline count: bytes the kernel takes
        // at once are sent even when it has passed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = waitFor(fd_, POLLOUT, deadline);
            if (ready > 0) continue;
            why = ready == 0 ? "timed out sending" : errnoText("poll");
            return false;
        }
        why = errnoText("send");
        return false;
    }
    return true;
}

RedisReply RedisConnection::receive(RedisClock::time_point deadline, std::string& why) noexcept {
    for (;;) {
        void* reply = nullptr;
        // The reader is asked before the socket: one recv may bring several replies of a pipelined
        // request, and those left over wait in the reader for the next call. An incomplete reply
        // is REDIS_OK with a null `reply`.
        if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
            why = std::string("protocol error: ") + reader_->errstr;
            return nullptr;
        }
        if (reply) return RedisReply(static_cast<redisReply*>(reply));
        const int ready = waitFor(fd_, POLLIN, deadline);
        if (ready <= 0) {
            why = ready == 0 ? "timed out waiting for the reply" : errnoText("poll");
            return nullptr;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            why = n == 0 ? "connection closed by the server" : errnoText("recv");
            return nullptr;
        }
        read_ += static_cast<std::size_t>(n);
        // Counted since startRequest(), over all the request's replies, and before parsing: 65536
        // bytes pass, one more fails.
        if (read_ > kMaxReplyBytes) {
            why = "reply too long";
            return nullptr;
        }
        if (redisReaderFeed(reader_, buf, static_cast<std::size_t>(n)) != REDIS_OK) {
            why = "out of memory reading the reply";
            return nullptr;
        }
    }
}

std::unique_ptr<RedisConnection> RedisConnection::attempt(int family, const sockaddr* addr,
                                                          socklen_t len,
                                                          RedisClock::time_point deadline,
                                                          std::string& why) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = errnoText("socket");
        return nullptr;
    }
    bool ok = ::connect(fd, addr, len) == 0;
    // The connection is still being made. The socket turns writable when that ends, well or badly,
    // and SO_ERROR tells which; its value goes into errno for the message below, such as
    // ECONNREFUSED.
    if (!ok && errno == EINPROGRESS) {
        const int ready = waitFor(fd, POLLOUT, deadline);
        int err = 0;
        socklen_t errLen = sizeof err;
        if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0) {
            ok = err == 0;
            errno = err;
        } else if (ready == 0) {
            // A poll that times out sets no errno, so the cause is put there by hand.
            errno = ETIMEDOUT;
        }
    }
    if (!ok) {
        // Taken before close(), which may change errno.
        why = errnoText("connect");
        ::close(fd);
        return nullptr;
    }
    if (family != AF_UNIX) {
        // Our requests are small and answered at once: no waiting to fill a segment.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    redisReader* reader = redisReaderCreate();
    if (!reader) {
        ::close(fd);
        why = "out of memory";
        return nullptr;
    }
    // The connection owns both the descriptor and the reader from here, and its destructor
    // releases them.
    return std::make_unique<RedisConnection>(fd, reader);
}

}  // namespace stamp::detail

#endif  // STAMP_HAVE_REDIS
