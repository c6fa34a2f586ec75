// Where a Redis store connects: its URL, parsed strictly. Inside the library; stamp.h is the API.
#ifndef STAMP_SERVER_REDIS_URL_H
#define STAMP_SERVER_REDIS_URL_H

#include <string>
#include <string_view>
#include <vector>

namespace stamp::detail {

struct RedisEndpoint {
    std::string host;  // empty for a Unix socket
    int port = 0;
    std::string path;  // the Unix socket's
    int db = 0;
    // Replicas that must hold a spend before it counts (WAIT); 0: none asked for.
    int replicas = 0;
    // Sentinels to ask where the primary named `service` is; none: the address above.
    std::vector<RedisEndpoint> sentinels;
    std::string service;
};

inline constexpr std::size_t kMaxSentinels = 16;

// "redis://HOST:PORT[/DB]" (HOST a name, an IPv4 address or an IPv6 one in brackets),
// "unix:PATH" or "redis-sentinel://HOST:PORT[,HOST:PORT...]/NAME" (up to kMaxSentinels; NAME of
// letters, digits, '.', '-' and '_'), any of them followed by "?replicas=N" (1 to 64). Nothing
// else: no user or password, no other query, no default port.
bool parseRedisUrl(std::string_view url, RedisEndpoint& out) noexcept;

}  // namespace stamp::detail

#endif
