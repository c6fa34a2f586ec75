// The Redis store's URLs. Built with or without hiredis: the URL is judged either way.
#include "server/redis_url.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/format.h"

namespace stamp::detail {
namespace {

// Decimal digits without a leading zero, within [min, max].
bool parseNumber(std::string_view text, long min, long max, long& value) noexcept {
    // min and max must not be negative, as both are cast to unsigned. value is written only on
    // success, so a caller's default survives a refusal.
    std::uint64_t v = 0;
    if (!parseMagnitude(text, static_cast<std::uint64_t>(max), v) ||
        v < static_cast<std::uint64_t>(min))
        return false;
    value = static_cast<long>(v);
    return true;
}

bool isHostChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

}  // namespace

namespace {

// "HOST:PORT" at the start of `rest`, consumed; HOST a name, an IPv4 address or a bracketed IPv6
// one.
bool parseHostPort(std::string_view& rest, RedisEndpoint& out) {
    std::string_view host;
    // An IPv6 address has colons of its own, so the port's colon is looked for only after the
    // bracket: "[::1]:6379" gives host "::1" and leaves ":6379".
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        // A close at 1 is "[]", an empty address.
        if (close == rest.npos || close == 1) return false;
        host = rest.substr(1, close - 1);
        for (char c : host)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        rest.remove_prefix(close + 1);
    } else {
        // The first colon ends the name. In "user:pw@h:1" the host would be "user" and the port
        // text "pw@h:1", which fails as a number, so credentials are refused without a check of
        // their own.
        const std::size_t colon = rest.find(':');
        if (colon == rest.npos) return false;
        host = rest.substr(0, colon);
        for (char c : host)
            if (!isHostChar(c)) return false;
        rest.remove_prefix(colon);
    }
    if (host.empty() || !rest.starts_with(':')) return false;
    rest.remove_prefix(1);
    // The port runs to a ',' or '/' or the end. That separator stays in rest, and the caller
    // decides whether it is allowed there.
    const std::size_t end = std::min(rest.find_first_of(",/"), rest.size());
    long port = 0;
    if (!parseNumber(rest.substr(0, end), 1, 65535, port)) return false;
    rest.remove_prefix(end);
    out.host = host;
    out.port = static_cast<int>(port);
    return true;
}

}  // namespace

// out is filled as parts are accepted, so it means nothing after false. Sentinels are appended, so
// it must come in with none.
bool parseRedisUrl(std::string_view url, RedisEndpoint& out) noexcept {
    constexpr std::string_view kUnix = "unix:", kRedis = "redis://",
                               kSentinel = "redis-sentinel://", kReplicas = "?replicas=";
    try {
        // The suffix comes off first, so the three forms below never see it. The last match
        // counts: "unix:/a?replicas=b?replicas=2" gives path "/a?replicas=b" and 2 replicas.
        if (const std::size_t q = url.rfind(kReplicas); q != url.npos) {
            long replicas = 0;
            if (!parseNumber(url.substr(q + kReplicas.size()), 1, 64, replicas)) return false;
            out.replicas = static_cast<int>(replicas);
            url = url.substr(0, q);
        }
        if (url.starts_with(kUnix)) {
            const std::string_view path = url.substr(kUnix.size());
            // sockaddr_un holds 107 bytes and the NUL.
            if (path.empty() || path.size() > 107 || path.find('\0') != path.npos) return false;
            out.path = path;
            return true;
        }
        if (url.starts_with(kSentinel)) {
            std::string_view rest = url.substr(kSentinel.size());
            for (;;) {
                // Checked before parsing, so the entry after the sixteenth is refused rather than
                // stored.
                if (out.sentinels.size() == kMaxSentinels) return false;
                RedisEndpoint sentinel;
                if (!parseHostPort(rest, sentinel)) return false;
                out.sentinels.push_back(std::move(sentinel));
                if (!rest.starts_with(',')) break;
                rest.remove_prefix(1);
            }
            if (!rest.starts_with('/')) return false;
            rest.remove_prefix(1);
            if (rest.empty() || rest.size() > 64) return false;
            for (char c : rest)
                if (!(isHostChar(c) || c == '_')) return false;
            out.service = rest;
            return true;
        }
        if (!url.starts_with(kRedis)) return false;
        std::string_view rest = url.substr(kRedis.size());
        // parseHostPort also stops at a comma, but a list is for sentinels only.
        if (!parseHostPort(rest, out) || rest.starts_with(',')) return false;
        long db = 0;
        // Without a slash db stays 0. The upper bound keeps the cast to int below in range.
        if (rest.starts_with('/') && !parseNumber(rest.substr(1), 0, 0x7fffffff, db)) return false;
        out.db = static_cast<int>(db);
        return true;
    } catch (...) {
        return false;  // std::bad_alloc copying the host or path
    }
}

}  // namespace stamp::detail
