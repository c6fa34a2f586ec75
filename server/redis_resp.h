// Redis's protocol, as the store speaks it: commands written here, replies parsed by Debian's
// hiredis (0.14), whose reader alone we use. Inside the library; built only with hiredis.
#ifndef STAMP_SERVER_REDIS_RESP_H
#define STAMP_SERVER_REDIS_RESP_H

#include <hiredis/hiredis.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace stamp::detail {

struct RedisReplyFree {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

// Appends one command, as an array of bulk strings.
inline void appendCommand(std::string& out, std::initializer_list<std::string_view> args) {
    out += '*';
    out += std::to_string(args.size());
    out += "\r\n";
    for (std::string_view a : args) {
        out += '$';
        out += std::to_string(a.size());
        out += "\r\n";
        out.append(a);
        out += "\r\n";
    }
}

// A string, status or error reply's text.
inline std::string_view text(const redisReply& r) noexcept { return {r.str, r.len}; }

}  // namespace stamp::detail

#endif
