// Sentinel's answer to "where is the primary": SENTINEL MASTER, from every sentinel that answers
// in time, the one of the latest configuration epoch taken. A sentinel that has not yet heard of
// a failover names the old primary, which may still take writes until it is told to follow the
// new one: the first answer alone could send spends where they will be lost.
#if STAMP_HAVE_REDIS
#include "server/redis_sentinel.h"

#include "core/format.h"

namespace stamp::detail {

bool askSentinels(const RedisEndpoint& e, RedisClock::time_point deadline, RedisEndpoint& primary,
                  std::string& why) {
    std::string request;
    appendCommand(request, {"SENTINEL", "MASTER", e.service});
    std::string causes;
    bool found = false;
    std::uint64_t bestEpoch = 0;
    for (std::size_t i = 0; i < e.sentinels.size(); ++i) {
        const RedisEndpoint& s = e.sentinels[i];
        const auto now = RedisClock::now();
        if (now >= deadline) break;
        const auto until = now + (deadline - now) / static_cast<long>(e.sentinels.size() - i);
        std::string cause;
        auto c = RedisConnection::dial(s, until, cause);
        RedisReply r;
        if (c) r = c->request(request, until, cause);
        if (r && r->type == REDIS_REPLY_ARRAY) {
            std::uint64_t port = 0, epoch = 0;
            const std::string_view ip = field(*r, "ip"), flags = field(*r, "flags");
            if (!ip.empty() && parseMagnitude(field(*r, "port"), 65535, port) && port > 0 &&
                parseMagnitude(field(*r, "config-epoch"), UINT64_MAX, epoch) &&
                flags.find("o_down") == flags.npos) {
                if (!found || epoch > bestEpoch) {
                    primary = RedisEndpoint{};
                    primary.host = ip;
                    primary.port = static_cast<int>(port);
                    primary.replicas = e.replicas;
                    bestEpoch = epoch;
                }
                found = true;
                continue;
            }
            cause = flags.find("o_down") != flags.npos ? "the primary is down (failing over)"
                                                       : "unexpected reply";
        } else if (r) {
            cause = refusal(*r);
        }
        if (!causes.empty()) causes += "; ";
        causes += "sentinel " + s.host + ":" + std::to_string(s.port) + ": " + cause;
    }
    if (found) return true;
    why = causes.empty() ? "timed out asking the sentinels" : causes;
    return false;
}

}  // namespace stamp::detail

#endif  // STAMP_HAVE_REDIS
