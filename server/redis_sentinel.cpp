// Sentinel's answer to "where is the primary": SENTINEL get-master-addr-by-name.
#if STAMP_HAVE_REDIS
#include "server/redis_sentinel.h"

#include "core/format.h"

namespace stamp::detail {

bool askSentinels(const RedisEndpoint& e, RedisClock::time_point deadline, RedisEndpoint& primary,
                  std::string& why) {
    std::string request;
    appendCommand(request, {"SENTINEL", "get-master-addr-by-name", e.service});
    std::string causes;
    for (std::size_t i = 0; i < e.sentinels.size(); ++i) {
        const RedisEndpoint& s = e.sentinels[i];
        const auto now = RedisClock::now();
        if (now >= deadline) break;
        const auto share = (deadline - now) / static_cast<long>(e.sentinels.size() - i);
        const auto until = now + share;
        std::string cause;
        auto c = RedisConnection::dial(s, until, cause);
        RedisReply r;
        std::size_t written = 0;
        if (c) c->startRequest();
        if (c && c->send(request, until, cause, written)) r = c->receive(until, cause);
        if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
            r->element[0]->type == REDIS_REPLY_STRING &&
            r->element[1]->type == REDIS_REPLY_STRING) {
            std::uint64_t port = 0;
            if (parseMagnitude(text(*r->element[1]), 65535, port) && port > 0) {
                primary = RedisEndpoint{};
                primary.host = text(*r->element[0]);
                primary.port = static_cast<int>(port);
                primary.replicas = e.replicas;
                return true;
            }
            cause = "unexpected address";
        } else if (r) {
            cause = r->type == REDIS_REPLY_NIL     ? "no primary named " + e.service
                    : r->type == REDIS_REPLY_ERROR ? std::string(text(*r))
                                                   : "unexpected reply";
        }
        if (!causes.empty()) causes += "; ";
        causes += "sentinel " + s.host + ":" + std::to_string(s.port) + ": " + cause;
    }
    why = causes.empty() ? "timed out asking the sentinels" : causes;
    return false;
}

}  // namespace stamp::detail

#endif  // STAMP_HAVE_REDIS
