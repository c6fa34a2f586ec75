// The Redis spent store, for servers of a farm that must refuse a stamp spent on any of them.
// Through Debian's hiredis (0.14); built only when STAMP_HAVE_REDIS is 1.
//
// Each operation has one deadline, the command timeout from its start: waiting for a connection,
// connecting (and SELECT) and the command itself all fit within it, so a stuck or absent Redis
// costs a caller at most the timeout and then store_unavailable. Connections are pooled (up to
// kMaxConnections, made on demand): one connection behind a mutex would queue every calling
// thread behind the slowest answer, so that under a stuck Redis the N-th caller waited N timeouts.
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/format.h"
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

constexpr std::string_view kKeyPrefix = "stamp:spent:";
constexpr unsigned kMaxConnections = 8;

using Clock = std::chrono::steady_clock;

// hiredis writes with write(2), which raises SIGPIPE on a socket whose server went away; at its
// default disposition that ends the process. The signal is sent to the writing thread, so it is
// held blocked in this thread for the call, and one our write raised is taken before unblocking.
class SigpipeHeld {
  public:
    SigpipeHeld() noexcept {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  private:
    sigset_t pipe_{}, saved_{};
    bool wasPending_ = false;
};

timeval timevalUntil(Clock::time_point deadline) noexcept {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    const auto us = std::max<std::int64_t>(left.count(), 1000);  // 0 would mean "no timeout"
    return {static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

struct ReplyFree {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class RedisStore final : public SpentStore {
  public:
    RedisStore(Endpoint endpoint, std::chrono::milliseconds timeout)
        : endpoint_(std::move(endpoint)), timeout_(timeout) {
        idle_.reserve(kMaxConnections);
    }

    ~RedisStore() override {
        for (redisContext* c : idle_) redisFree(c);
    }

    // Makes the first connection, so that a wrong address shows when the store is made.
    std::error_code start() noexcept {
        SigpipeHeld held;
        const auto deadline = Clock::now() + timeout_;
        redisContext* c = connect(deadline);
        if (!c) return errc::store_unavailable;
        std::lock_guard lock(mutex_);
        ++open_;
        idle_.push_back(c);
        return {};
    }

    std::error_code lookup(std::string_view key) noexcept override {
        const std::string name = nameOf(key);
        if (name.empty()) return errc::store_unavailable;
        const char* argv[] = {"EXISTS", name.c_str()};
        const std::size_t lengths[] = {6, name.size()};
        return command(argv, lengths, 2, [](const redisReply& r) -> std::error_code {
            if (r.type != REDIS_REPLY_INTEGER) return errc::store_unavailable;
            return r.integer == 0 ? std::error_code() : errc::replayed;
        });
    }

    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        const std::string name = nameOf(key);
        if (name.empty()) return errc::store_unavailable;
        char at[24];
        // EXAT wants a positive time; one in the past expires the key at once, as it should.
        const auto [end, ec] = std::to_chars(at, at + sizeof at, std::max<std::int64_t>(expiry, 1));
        (void)ec;
        const char* argv[] = {"SET", name.c_str(), "1", "NX", "EXAT", at};
        const std::size_t lengths[] = {3, name.size(), 1, 2, 4, static_cast<std::size_t>(end - at)};
        return command(argv, lengths, 6, [](const redisReply& r) -> std::error_code {
            if (r.type == REDIS_REPLY_STATUS) return {};           // OK: ours now
            if (r.type == REDIS_REPLY_NIL) return errc::replayed;  // NX: it was there
            return errc::store_unavailable;                        // an error reply
        });
    }

  private:
    static std::string nameOf(std::string_view key) noexcept {
        try {
            std::string name(kKeyPrefix);
            name.append(key);
            return name;
        } catch (...) {
            return {};
        }
    }

    // A connection to the server, with SELECT done, or null by the deadline.
    redisContext* connect(Clock::time_point deadline) noexcept {
        const timeval tv = timevalUntil(deadline);
        redisContext* c = endpoint_.path.empty()
                              ? redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, tv)
                              : redisConnectUnixWithTimeout(endpoint_.path.c_str(), tv);
        if (!c) return nullptr;
        if (c->err) {
            redisFree(c);
            return nullptr;
        }
        if (endpoint_.db != 0) {
            redisSetTimeout(c, timevalUntil(deadline));
            const std::string db = std::to_string(endpoint_.db);
            const char* argv[] = {"SELECT", db.c_str()};
            const std::size_t lengths[] = {6, db.size()};
            Reply r(static_cast<redisReply*>(redisCommandArgv(c, 2, argv, lengths)));
            if (!r || c->err || r->type != REDIS_REPLY_STATUS) {
                redisFree(c);
                return nullptr;
            }
        }
        return c;
    }

    // An idle connection, or room for a new one (nullptr with `fresh` set), by the deadline.
    bool take(Clock::time_point deadline, redisContext*& c) noexcept {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_until(lock, deadline,
                               [this] { return !idle_.empty() || open_ < kMaxConnections; }))
            return false;
        if (!idle_.empty()) {
            c = idle_.back();
            idle_.pop_back();
        } else {
            c = nullptr;
            ++open_;
        }
        return true;
    }

    void give(redisContext* c) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (c) {
                idle_.push_back(c);  // within the reserved room: open_ <= kMaxConnections
            } else {
                --open_;
            }
        }
        freed_.notify_one();
    }

    template <class Interpret>
    std::error_code command(const char** argv, const std::size_t* lengths, int argc,
                            Interpret interpret) noexcept {
        SigpipeHeld held;
        const auto deadline = Clock::now() + timeout_;
        redisContext* c = nullptr;
        if (!take(deadline, c)) return errc::store_unavailable;
        // A pooled connection may have died since it was last used (a restarted server): then
        // the command is tried once more on a new one, if time is left.
        for (bool reused = c != nullptr;; reused = false) {
            if (!c && !(c = connect(deadline))) break;
            redisSetTimeout(c, timevalUntil(deadline));
            Reply r(static_cast<redisReply*>(redisCommandArgv(c, argc, argv, lengths)));
            if (r && !c->err) {
                const std::error_code err = interpret(*r);
                give(c);
                return err;
            }
            const bool retry = reused && (c->err == REDIS_ERR_IO || c->err == REDIS_ERR_EOF) &&
                               Clock::now() < deadline;
            redisFree(c);  // unusable after an error: the next call connects again
            c = nullptr;
            if (!retry) break;
        }
        give(nullptr);
        return errc::store_unavailable;
    }

    const Endpoint endpoint_;
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<redisContext*> idle_;
    unsigned open_ = 0;  // connections idle or in use, and places held for one being made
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
        auto store = std::make_shared<RedisStore>(std::move(endpoint), timeout);
        if (auto err = store->start()) return {nullptr, err};
        return {std::move(store), {}};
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
