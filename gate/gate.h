// The gate's answers, apart from the HTTP library that carries them: /auth, the challenge page,
// the challenge, /.stamp/verify, the browser module's files and /metrics.
#ifndef STAMP_GATE_GATE_H
#define STAMP_GATE_GATE_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate/config.h"
#include "gate/pass.h"
#include "stamp.h"

namespace gate {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    Address peer;
    // The headers the gate reads, empty when absent.
    std::string host, cookie, forwardedFor, forwardedHost, originalUri, forwardedUri;
    std::string contentType, body;
};

struct Response {
    unsigned status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One line of structured log: "time=... level=... event=..." then key=value pairs, values quoted
// when they hold a space or a quote. Never a secret: no key, no cookie, no stamp.
void logLine(std::string_view level, std::string_view event,
             std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});

// Counters for /metrics, in Prometheus's text format.
class Metrics {
  public:
    enum class Auth { pass, exempt, allowed, denied };
    void auth(Auth a) noexcept {
        auth_[static_cast<int>(a)].fetch_add(1, std::memory_order_relaxed);
    }
    void check(const std::error_code& err, std::chrono::microseconds took) noexcept;
    void passIssued() noexcept { passes_.fetch_add(1, std::memory_order_relaxed); }
    std::string text() const;

  private:
    static constexpr int kCodes = 16;  // 0: accepted, 1-13: stamp::errc, 14: another error
    static constexpr std::array<double, 11> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1,    2.5};
    std::array<std::atomic<std::uint64_t>, 4> auth_{};
    std::array<std::atomic<std::uint64_t>, kCodes> checks_{};
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets_{};
    std::atomic<std::uint64_t> latencySumMicros_{0};
    std::atomic<std::uint64_t> passes_{0};
};

// What a reload replaces whole: the settings, the keys and what is made from them.
struct Settings {
    Config config;
    Keys keys;
    std::shared_ptr<const stamp::Challenges> challenges;
    std::map<std::string, std::pair<std::string, std::string>> assets;  // name: type, bytes
    std::chrono::seconds longestLifetime{0};
};

class Gate {
  public:
    // `store` is where spent stamps go (memory or Redis), shared by every reload.
    explicit Gate(std::shared_ptr<stamp::SpentStore> store);

    // Makes the settings for `config`: reads the keys and the assets. `previous`, when given, is
    // what runs now: a key it has that the new one replaces stays valid for config.keyGrace.
    static std::pair<std::shared_ptr<const Settings>, std::string> load(const Config& config,
                                                                        const Settings* previous);
    void install(std::shared_ptr<const Settings> settings) noexcept;
    std::shared_ptr<const Settings> settings() const noexcept;

    // The main listener's requests. `verify` says whether this one is /.stamp/verify, which may
    // take a derivation: the server runs it off its I/O threads.
    static bool isVerify(const Request& r);
    Response handle(const Request& r);
    Response metrics() const;

  private:
    // The difficulty added to every rule's now (see Config::riseAfter).
    unsigned rise(const Config& c) const noexcept;
    // The difficulty a stamp needs to earn a pass that opens `back`, a return URL: its rule's,
    // raised by rise(), at most 64.
    std::uint64_t required(std::string_view back, const Settings& s) const;
    Response auth(const Request& r, const Settings& s);
    Response page(const Request& r, const Settings& s, unsigned status, std::string_view error);
    Response challenge(const Request& r, const Settings& s);
    Response verify(const Request& r, const Settings& s);
    void noteFailure() noexcept;

    std::shared_ptr<stamp::SpentStore> store_;
    stamp::Verifier verifier_;
    std::atomic<std::shared_ptr<const Settings>> settings_;
    // Bumped by install: each thread keeps its own copy of settings_ until it changes, so that
    // requests do not all take the lock that std::atomic<std::shared_ptr> holds for a load.
    std::atomic<std::uint64_t> version_{0};
    const Settings& current() const noexcept;
    Metrics metrics_;
    // Failed checks per second over the last minute, for the rising difficulty.
    struct Second {
        std::atomic<std::int64_t> at{0};
        std::atomic<std::uint32_t> count{0};
    };
    std::array<Second, 60> failures_{};
};

std::int64_t unixNow() noexcept;

}  // namespace gate

#endif
