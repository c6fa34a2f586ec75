// Redis's protocol, as the store speaks it: commands written here, replies parsed by Debian's
// hiredis (0.14), whose reader alone we use. Inside the library; built only with hiredis.
#ifndef STAMP_SERVER_REDIS_RESP_H
#define STAMP_SERVER_REDIS_RESP_H

#include <hiredis/hiredis.h>

#include <cstddef>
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

// Why a reply is not the one asked for: an error's text, or "unexpected reply".
inline std::string_view refusal(const redisReply& r) noexcept {
    return r.type == REDIS_REPLY_ERROR ? text(r) : "unexpected reply";
}

// The value of `name` in a flat list of names and values (CONFIG GET's, SENTINEL MASTER's);
// empty when absent.
inline std::string_view field(const redisReply& r, std::string_view name) noexcept {
    for (std::size_t i = 0; i + 1 < r.elements; i += 2)
        if (r.element[i]->type == REDIS_REPLY_STRING && text(*r.element[i]) == name &&
            r.element[i + 1]->type == REDIS_REPLY_STRING)
            return text(*r.element[i + 1]);
    return {};
}

}  // namespace stamp::detail

#endif
