// One connection to Redis, every wait bounded by the caller's deadline. Inside the library; built
// only with hiredis.
//
// The socket is ours (non-blocking, every wait a poll against the deadline) and hiredis only
// parses the replies: hiredis's own timeout bounds each read(2), not the operation, so a peer
// trickling a byte at a time could hold a caller for as long as it liked.
#ifndef STAMP_SERVER_REDIS_CONNECTION_H
#define STAMP_SERVER_REDIS_CONNECTION_H

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/redis_resp.h"
#include "server/redis_url.h"

namespace stamp::detail {

using RedisClock = std::chrono::steady_clock;

// `from` + `d`, saturating: a timeout of milliseconds::max() would overflow the clock's
// nanoseconds. A century is as far as any wait needs to go.
inline RedisClock::time_point after(RedisClock::time_point from,
                                    std::chrono::milliseconds d) noexcept {
    constexpr std::chrono::milliseconds kFar = std::chrono::hours(24 * 365 * 100);
    return from + std::min(d, kFar);
}

class RedisConnection {
  public:
    RedisConnection(int fd, redisReader* reader) noexcept : fd_(fd), reader_(reader) {}
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Connects by the deadline; null with `why` set when it could not. A host name is resolved
    // first, outside the deadline.
    static std::unique_ptr<RedisConnection> dial(const RedisEndpoint& e,
                                                 RedisClock::time_point deadline, std::string& why);

    // Sends all of `data` by the deadline. `written` counts the bytes that left, even on failure:
    // a command partly sent may still be run. Never raises SIGPIPE.
    bool send(std::string_view data, RedisClock::time_point deadline, std::string& why,
              std::size_t& written) noexcept;

    // The next reply, whole, by the deadline; null with `why` set otherwise. The replies to one
    // request may take at most kMaxReplyBytes together.
    RedisReply receive(RedisClock::time_point deadline, std::string& why) noexcept;

    // Starts counting a new request's reply bytes.
    void startRequest() noexcept { read_ = 0; }

    // A request of one command: sent, and its reply read, by the deadline; null with `why` set
    // otherwise.
    RedisReply request(std::string_view command, RedisClock::time_point deadline,
                       std::string& why) noexcept {
        std::size_t written = 0;
        startRequest();
        return send(command, deadline, why, written) ? receive(deadline, why) : nullptr;
    }

    // Our replies are a few bytes (INFO's sections, the longest, about 4 KB): more is not Redis.
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

  private:
    static std::unique_ptr<RedisConnection> attempt(int family, const sockaddr* addr, socklen_t len,
                                                    RedisClock::time_point deadline,
                                                    std::string& why);

    int fd_;
    redisReader* reader_;
    std::size_t read_ = 0;
};

}  // namespace stamp::detail

#endif
