// The Redis spent store, for servers of a farm that must refuse a stamp spent on any of them.
// Built only when STAMP_HAVE_REDIS is 1. The socket is ours (non-blocking, every wait a poll
// against the operation's deadline) and Debian's hiredis (0.14) only parses the replies: hiredis's
// own timeout bounds each read(2), not the operation, so a peer trickling a byte at a time could
// hold a caller for as long as it liked.
//
// Each operation has one deadline, the timeout from its start: waiting for a connection (which
// has a shorter bound of its own), connecting and its checks, the command and its whole reply all
// fit within it, so a stuck, absent or trickling Redis costs a caller at most the timeout. The
// connections are pooled, made on demand: one connection behind a mutex would queue every calling
// thread behind the slowest answer.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/work.h"
#include "posix/platform.h"
#include "server/clock.h"
#include "stamp.h"

#if STAMP_HAVE_REDIS
#include <hiredis/hiredis.h>
#endif

namespace stamp {
namespace {

struct Endpoint {
    std::string host;  // empty for a Unix socket
    int port = 0;
    std::string path;
    int db = 0;
};

// Decimal digits without a leading zero, within [min, max].
bool parseNumber(std::string_view text, long min, long max, long& value) noexcept {
    std::uint64_t v = 0;
    if (!detail::parseMagnitude(text, static_cast<std::uint64_t>(max), v) ||
        v < static_cast<std::uint64_t>(min))
        return false;
    value = static_cast<long>(v);
    return true;
}

bool isHostChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// "redis://HOST:PORT[/DB]" (HOST a name, an IPv4 address or an IPv6 one in brackets) or
// "unix:PATH". Nothing else: no user or password, no query, no default port.
bool parseUrl(std::string_view url, Endpoint& out) noexcept {
    constexpr std::string_view kUnix = "unix:", kRedis = "redis://";
    try {
        if (url.starts_with(kUnix)) {
            const std::string_view path = url.substr(kUnix.size());
            // sockaddr_un holds 107 bytes and the NUL.
            if (path.empty() || path.size() > 107 || path.find('\0') != path.npos) return false;
            out.path = path;
            return true;
        }
        if (!url.starts_with(kRedis)) return false;
        std::string_view rest = url.substr(kRedis.size());
        std::string_view host;
        if (rest.starts_with('[')) {
            const std::size_t close = rest.find(']');
            if (close == rest.npos || close == 1) return false;
            host = rest.substr(1, close - 1);
            for (char c : host)
                if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                    return false;
            rest.remove_prefix(close + 1);
        } else {
            const std::size_t colon = rest.find(':');
            if (colon == rest.npos) return false;
            host = rest.substr(0, colon);
            for (char c : host)
                if (!isHostChar(c)) return false;
            rest.remove_prefix(colon);
        }
        if (host.empty() || !rest.starts_with(':')) return false;
        rest.remove_prefix(1);
        const std::size_t slash = rest.find('/');
        long port = 0, db = 0;
        if (!parseNumber(rest.substr(0, slash), 1, 65535, port)) return false;
        if (slash != rest.npos && !parseNumber(rest.substr(slash + 1), 0, 0x7fffffff, db))
            return false;
        out.host = host;
        out.port = static_cast<int>(port);
        out.db = static_cast<int>(db);
        return true;
    } catch (...) {
        return false;  // std::bad_alloc copying the host or path
    }
}

#if STAMP_HAVE_REDIS

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kKeyPrefix = "stamp:spent:";
// Written when absent, never expiring: when it is gone or replaced, Redis lost data.
constexpr std::string_view kMarkerKey = "stamp:marker";
constexpr unsigned kMinConnections = 8, kMaxConnections = 256;
// Our replies are a few bytes (INFO memory, the longest, about 1.5 KB): more is not Redis.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// Redis refuses an EXAT whose milliseconds overflow 64 bits; this is 31 million years away.
constexpr std::int64_t kMaxExat = 1'000'000'000'000'000;
constexpr std::int64_t kNoLoss = std::numeric_limits<std::int64_t>::min();
constexpr int kAttempts = 3;

// `from` + `d`, saturating: a timeout of milliseconds::max() would overflow the clock's
// nanoseconds. A century is as far as any wait needs to go.
Clock::time_point after(Clock::time_point from, milliseconds d) noexcept {
    constexpr milliseconds kFar = std::chrono::hours(24 * 365 * 100);
    return from + std::min(d, kFar);
}

// poll(2)'s timeout until the deadline, rounded up so that a wait never ends just before it.
int pollMs(Clock::time_point deadline) noexcept {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for `events` on `fd` until the deadline: 1 ready, 0 timed out, -1 failed.
int waitFor(int fd, short events, Clock::time_point deadline) noexcept {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, pollMs(deadline));
        if (n > 0) return 1;
        if (n == 0 && Clock::now() >= deadline) return 0;
        if (n < 0 && errno != EINTR) return -1;
    }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct ReplyFree {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A command in Redis's protocol.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args) {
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

std::string_view text(const redisReply& r) noexcept { return {r.str, r.len}; }

// One connection: our non-blocking socket, and hiredis's parser for what comes back.
class Connection {
  public:
    Connection(int fd, redisReader* reader) noexcept : fd_(fd), reader_(reader) {}
    ~Connection() {
        ::close(fd_);
        redisReaderFree(reader_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects by the deadline; null with `why` set when it could not.
    static std::unique_ptr<Connection> dial(const Endpoint& e, Clock::time_point deadline,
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
        for (const addrinfo* a = found; a; a = a->ai_next)
            if (auto c = attempt(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, why)) return c;
        return nullptr;
    }

    // Sends all of `data` by the deadline. `written` counts the bytes that left, even on failure:
    // a command partly sent may still be run.
    bool send(std::string_view data, Clock::time_point deadline, std::string& why,
              std::size_t& written) noexcept {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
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

    // The next reply, whole, by the deadline; null with `why` set otherwise.
    Reply receive(Clock::time_point deadline, std::string& why) noexcept {
        for (;;) {
            void* reply = nullptr;
            if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
                why = std::string("protocol error: ") + reader_->errstr;
                return nullptr;
            }
            if (reply) return Reply(static_cast<redisReply*>(reply));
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

    void startRequest() noexcept { read_ = 0; }

  private:
    static std::unique_ptr<Connection> attempt(int family, const sockaddr* addr, socklen_t len,
                                               Clock::time_point deadline, std::string& why) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = errnoText("socket");
            return nullptr;
        }
        bool ok = ::connect(fd, addr, len) == 0;
        if (!ok && errno == EINPROGRESS) {
            const int ready = waitFor(fd, POLLOUT, deadline);
            int err = 0;
            socklen_t errLen = sizeof err;
            if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0) {
                ok = err == 0;
                errno = err;
            } else if (ready == 0) {
                errno = ETIMEDOUT;
            }
        }
        if (!ok) {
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
        return std::make_unique<Connection>(fd, reader);
    }

    int fd_;
    redisReader* reader_;
    std::size_t read_ = 0;
};

// A stamp key known to be spent, until its expiry: a replay resent many times is refused here,
// without a round trip. Dropping an entry is always safe (Redis still has the key), so each
// shard is simply capped.
class SpentCache {
  public:
    bool has(std::string_view key, std::int64_t now) noexcept {
        Shard& s = shardOf(key);
        std::lock_guard lock(s.mutex);
        try {
            const auto it = s.entries.find(std::string(key));
            if (it == s.entries.end()) return false;
            if (it->second > now) return true;
            s.entries.erase(it);
        } catch (...) {
        }
        return false;
    }

    void put(std::string_view key, std::int64_t expiry, std::int64_t now) noexcept {
        if (expiry <= now) return;
        Shard& s = shardOf(key);
        std::lock_guard lock(s.mutex);
        try {
            if (s.entries.size() >= kPerShard) {
                std::erase_if(s.entries, [now](const auto& e) { return e.second <= now; });
                if (s.entries.size() >= kPerShard) s.entries.erase(s.entries.begin());
            }
            s.entries[std::string(key)] = expiry;
        } catch (...) {
            // No memory: the key is simply not cached.
        }
    }

  private:
    static constexpr std::size_t kShards = 16, kPerShard = 1024;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, std::int64_t> entries;
    };
    Shard& shardOf(std::string_view key) noexcept {
        return shards_[std::hash<std::string_view>{}(key) % kShards];
    }
    std::array<Shard, kShards> shards_;
};

std::uint64_t randomWord() noexcept {
    std::uint64_t v = 0;
    if (!posix::kernelRandom({reinterpret_cast<std::uint8_t*>(&v), sizeof v}, false)) return v;
    // Early in boot the pool may not be ready: tokens need only be unlikely to repeat.
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
}

std::string hex64(std::uint64_t v) {
    char out[16];
    for (int i = 15; i >= 0; --i, v >>= 4) out[i] = "0123456789abcdef"[v & 0xf];
    return {out, 16};
}

class RedisStore final : public SpentStore {
  public:
    RedisStore(Endpoint endpoint, std::string url, milliseconds timeout)
        : endpoint_(std::move(endpoint)),
          url_(std::move(url)),
          timeout_(timeout),
          tokenPrefix_(hex64(randomWord())) {
        idle_.reserve(kMaxConnections);
    }

    std::error_code lookup(std::string_view key) noexcept override {
        // No work known: no loss judged, nothing cached.
        return lookupWork(key, {std::numeric_limits<std::int64_t>::max(), kNoLoss});
    }

    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        return spendWork(key, {std::numeric_limits<std::int64_t>::max(), expiry});
    }

    std::error_code lookupWork(std::string_view key, const SpentWork& work) noexcept override {
        try {
            if (cache_.has(key, clock())) return errc::replayed;
            if (lostSince(work)) return errc::spend_unknown;
            const std::string name = std::string(kKeyPrefix).append(key);
            std::string request, marker = markerCandidate();
            appendCommand(request, {"EXISTS", name});
            appendCommand(request, {"SET", kMarkerKey, marker, "NX", "GET"});
            std::array<Reply, 2> replies;
            std::string why, rewrite;
            bool sent = false;
            if (!execute(request, replies, why, sent)) return errc::store_unavailable;
            if (!observeMarker(*replies[1], marker, &rewrite)) return errc::store_unavailable;
            tellLoss(rewrite);
            if (replies[0]->type != REDIS_REPLY_INTEGER) return errc::store_unavailable;
            if (replies[0]->integer != 0) {
                cache_.put(key, work.expiry, clock());
                return errc::replayed;
            }
            // Not there: but it may have been, before a loss.
            if (lostSince(work)) return errc::spend_unknown;
            return {};
        } catch (...) {
            return errc::store_unavailable;
        }
    }

    std::error_code spendWork(std::string_view key, const SpentWork& work) noexcept override {
        try {
            if (cache_.has(key, clock())) return errc::replayed;
            if (lostSince(work)) return errc::spend_unknown;
            const std::string name = std::string(kKeyPrefix).append(key);
            // Our own token: a retry that finds it learns that the first attempt ran.
            const std::string token = tokenPrefix_ + "-" + std::to_string(++tokens_);
            char at[24];
            // EXAT wants a positive time; one in the past expires the key at once, as it should.
            const auto end = std::to_chars(at, at + sizeof at,
                                           std::clamp<std::int64_t>(work.expiry, 1, kMaxExat))
                                 .ptr;
            std::string request, marker = markerCandidate();
            appendCommand(request, {"SET", name, token, "NX", "GET", "EXAT",
                                    std::string_view(at, static_cast<std::size_t>(end - at))});
            appendCommand(request, {"SET", kMarkerKey, marker, "NX", "GET"});
            std::array<Reply, 2> replies;
            std::string why, rewrite;
            bool sent = false;
            if (!execute(request, replies, why, sent))
                return sent ? errc::spend_unknown : errc::store_unavailable;
            const redisReply& r = *replies[0];
            const bool ours =
                r.type == REDIS_REPLY_NIL || (r.type == REDIS_REPLY_STRING && text(r) == token);
            if (!ours && r.type != REDIS_REPLY_STRING) return errc::store_unavailable;
            cache_.put(key, work.expiry, clock());
            if (!ours) return errc::replayed;
            if (!observeMarker(*replies[1], marker, &rewrite)) return errc::spend_unknown;
            tellLoss(rewrite);
            if (lostSince(work)) return errc::spend_unknown;
            return {};
        } catch (...) {
            return errc::store_unavailable;
        }
    }

    void reserve(unsigned concurrency) noexcept override {
        std::lock_guard lock(mutex_);
        reserved_ = std::min<unsigned long long>(reserved_ + concurrency, kMaxConnections);
        maxOpen_ = std::clamp<unsigned>(static_cast<unsigned>(2 * reserved_), kMinConnections,
                                        kMaxConnections);
    }

    StoreStatus status() noexcept override {
        StoreStatus out;
        try {
            std::string request, why;
            const std::string marker = markerCandidate();
            appendCommand(request, {"SET", kMarkerKey, marker, "NX", "GET"});
            std::array<Reply, 1> replies;
            bool sent = false;
            if (execute(request, replies, why, sent) && !observeMarker(*replies[0], marker))
                why = "unexpected reply to the marker's SET";
            out.detail = "redis " + url_ + ": ";
            if (!why.empty()) {
                out.error = errc::store_unavailable;
                out.detail += why;
                return out;
            }
            out.detail += "answers (maxmemory-policy noeviction)";
            if (const std::int64_t t = lossTime_.load(); t != kNoLoss)
                out.detail += "; data lost before " + std::to_string(t) +
                              " (Unix time): stamps that could have been spent before then are "
                              "refused until stale";
        } catch (...) {
            out.error = errc::store_unavailable;
        }
        return out;
    }

  private:
    // The wall clock in Unix seconds, never running backwards (shared with the Verifiers).
    static std::int64_t clock() noexcept { return detail::serverClockSeconds(); }

    bool lostSince(const SpentWork& work) const noexcept {
        const std::int64_t t = lossTime_.load();
        return t != kNoLoss && work.since < t;
    }

    // The marker value this request writes if it finds none: a fresh identifier, and the loss
    // time it means. Absent at our first sight, it may be a new Redis: no loss known, or the one
    // we already know. Absent after we saw one, the data went now: every stamp of this second or
    // before could have been spent before.
    std::string markerCandidate() {
        std::lock_guard lock(markerMutex_);
        std::int64_t t = lossTime_.load();
        if (!knownMarker_.empty()) t = std::max(t, clock() + 1);
        return hex64(randomWord()) + " " + std::to_string(t == kNoLoss ? 0 : t);
    }

    // The reply to the marker's SET NX GET: nil or our own candidate when it was absent (we wrote
    // it), or the marker there. A marker unlike the one seen last means a loss. One written by a
    // store that knew of none is given the loss time (`rewrite`), for the stores started later.
    bool observeMarker(const redisReply& r, const std::string& candidate,
                       std::string* rewrite = nullptr) {
        if (r.type != REDIS_REPLY_NIL && r.type != REDIS_REPLY_STRING) return false;
        const std::string_view value = r.type == REDIS_REPLY_NIL ? candidate : text(r);
        const std::size_t space = value.find(' ');
        const std::string_view id = value.substr(0, space);
        std::int64_t written = 0;
        if (space != value.npos) {
            const std::string_view t = value.substr(space + 1);
            std::from_chars(t.data(), t.data() + t.size(), written);
        }
        std::lock_guard lock(markerMutex_);
        std::int64_t loss = lossTime_.load();
        if (written > 0) loss = std::max(loss, written);
        // Replaced by a store that saw the marker gone: the time it wrote covers the loss (it was
        // taken after the marker went). Replaced by one that never saw a marker: now does.
        if (!knownMarker_.empty() && knownMarker_ != id && written <= 0) {
            loss = std::max(loss, clock() + 1);
            if (rewrite) *rewrite = std::string(id) + " " + std::to_string(loss);
        }
        knownMarker_ = id;
        lossTime_.store(loss);
        return true;
    }

    // Writes the loss time into the marker (keeping its identifier, so that no store takes the
    // write for another loss), once a store notices one that a newer marker does not carry.
    void tellLoss(const std::string& value) {
        if (value.empty()) return;
        std::string request, why;
        appendCommand(request, {"SET", kMarkerKey, value, "XX"});
        std::array<Reply, 1> replies;
        bool sent = false;
        (void)execute(request, replies, why, sent);
    }

    // Checks a new connection: SELECT, then whether Redis may evict our keys.
    bool setup(Connection& c, Clock::time_point deadline, std::string& why, bool& refused) {
        std::string request;
        const bool select = endpoint_.db != 0;
        if (select) appendCommand(request, {"SELECT", std::to_string(endpoint_.db)});
        appendCommand(request, {"CONFIG", "GET", "maxmemory-policy"});
        std::size_t written = 0;
        c.startRequest();
        if (!c.send(request, deadline, why, written)) return false;
        if (select) {
            Reply r = c.receive(deadline, why);
            if (!r) return false;
            if (r->type != REDIS_REPLY_STATUS) {
                why = "SELECT " + std::to_string(endpoint_.db) + ": " + std::string(text(*r));
                return false;
            }
        }
        Reply r = c.receive(deadline, why);
        if (!r) return false;
        std::string policy, refusal;
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
            r->element[1]->type == REDIS_REPLY_STRING) {
            policy = text(*r->element[1]);
        } else {
            // CONFIG renamed or refused (managed services often do): INFO says it too.
            refusal = r->type == REDIS_REPLY_ERROR ? std::string(text(*r)) : "unexpected reply";
            request.clear();
            appendCommand(request, {"INFO", "memory"});
            c.startRequest();
            if (!c.send(request, deadline, why, written)) return false;
            Reply info = c.receive(deadline, why);
            if (!info) return false;
            constexpr std::string_view kField = "maxmemory_policy:";
            const std::string_view all = info->type == REDIS_REPLY_STRING ? text(*info) : "";
            if (const std::size_t at = all.find(kField); at != all.npos) {
                const std::string_view rest = all.substr(at + kField.size());
                policy = rest.substr(0, rest.find_first_of("\r\n"));
            } else {
                why = "CONFIG GET maxmemory-policy (" + refusal +
                      ") and INFO memory do not say whether Redis may evict spent stamps: "
                      "refusing to serve";
                refused = true;
                return false;
            }
        }
        if (policy != "noeviction") {
            why = "maxmemory-policy is " + policy +
                  ", which may evict spent stamps and let them be replayed: refusing to serve "
                  "until it is noeviction";
            refused = true;
            return false;
        }
        return true;
    }

    // Sends `request` and reads one reply for each of `replies`, by the deadline, on a pooled
    // connection or new ones: a connection that fails is dropped and the request sent again on a
    // new one while time is left. `sent` tells whether any byte of it left (it may have run).
    template <std::size_t N>
    bool execute(const std::string& request, std::array<Reply, N>& replies, std::string& why,
                 bool& sent) {
        const auto start = Clock::now();
        const auto deadline = after(start, timeout_);
        std::unique_ptr<Connection> c;
        if (!take(std::min(deadline, after(start, timeout_ / 2)), c)) {
            why = "no connection of the pool came free in time";
            return false;
        }
        bool refused = false;  // Redis answered, and may lose our keys: trying again won't help
        for (int attempt = 0; attempt < kAttempts && !refused && Clock::now() < deadline;
             ++attempt) {
            if (!c) {
                c = Connection::dial(endpoint_, deadline, why);
                if (c && !setup(*c, deadline, why, refused)) c.reset();
            }
            if (c) {
                std::size_t written = 0;
                c->startRequest();
                bool ok = c->send(request, deadline, why, written);
                sent |= written > 0;
                for (std::size_t i = 0; ok && i < N; ++i)
                    ok = (replies[i] = c->receive(deadline, why)) != nullptr;
                if (ok) {
                    why.clear();
                    give(std::move(c));
                    return true;
                }
                c.reset();  // unusable after an error: the next attempt connects again
            }
        }
        if (why.empty()) why = "timed out";
        give(nullptr);
        return false;
    }

    // An idle connection, or room for a new one (left null), by the deadline.
    bool take(Clock::time_point deadline, std::unique_ptr<Connection>& c) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_until(lock, deadline,
                               [this] { return !idle_.empty() || open_ < maxOpen_; }))
            return false;
        if (!idle_.empty()) {
            c = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++open_;
        }
        return true;
    }

    void give(std::unique_ptr<Connection> c) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (c && idle_.size() < kMaxConnections) {
                idle_.push_back(std::move(c));  // within the reserved room
            } else {
                --open_;
            }
        }
        freed_.notify_one();
    }

    const Endpoint endpoint_;
    const std::string url_;
    const milliseconds timeout_;
    const std::string tokenPrefix_;
    std::atomic<std::uint64_t> tokens_{0};
    SpentCache cache_;

    std::mutex markerMutex_;
    std::string knownMarker_;  // the marker's identifier last seen; empty before the first
    std::atomic<std::int64_t> lossTime_{kNoLoss};

    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    unsigned open_ = 0;  // connections idle or in use, and places held for one being made
    unsigned maxOpen_ = kMinConnections;
    unsigned long long reserved_ = 0;
};

#endif  // STAMP_HAVE_REDIS

}  // namespace

std::pair<std::shared_ptr<SpentStore>, std::error_code> RedisSpentStore(
    std::string_view url, std::chrono::milliseconds timeout) {
#if STAMP_HAVE_REDIS
    Endpoint endpoint;
    if (!parseUrl(url, endpoint) || timeout <= std::chrono::milliseconds{0})
        return {nullptr, std::make_error_code(std::errc::invalid_argument)};
    try {
        return {std::make_shared<RedisStore>(std::move(endpoint), std::string(url), timeout), {}};
    } catch (...) {
        return {nullptr, std::make_error_code(std::errc::not_enough_memory)};
    }
#else
    (void)url;
    (void)timeout;
    (void)parseUrl;
    return {nullptr, std::make_error_code(std::errc::not_supported)};
#endif
}

std::pair<std::shared_ptr<SpentStore>, std::error_code> RedisSpentStore(std::string_view url) {
    return RedisSpentStore(url, std::chrono::milliseconds{200});
}

}  // namespace stamp
