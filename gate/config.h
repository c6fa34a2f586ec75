// stamp-gate's settings: the command line, the configuration file, the rules that say which URIs
// need a pass, and the address ranges (trusted proxies, allow-lists) that the rules consult.
#ifndef STAMP_GATE_CONFIG_H
#define STAMP_GATE_CONFIG_H

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gate {

// An IPv4 or IPv6 address, IPv4 held as the IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that one
// range type covers both and a v4 peer reached over a v6 socket matches a v4 range.
struct Address {
    std::array<std::uint8_t, 16> bytes{};
    bool v4() const noexcept;
    std::string text() const;  // dotted quad for IPv4, RFC 5952-ish hex groups for IPv6
};
std::optional<Address> parseAddress(std::string_view text);

struct Cidr {
    Address base;
    unsigned bits = 0;  // prefix length over the 128-bit form
    bool contains(const Address& a) const noexcept;
};
// "10.0.0.0/8", "2001:db8::/32", or a bare address (a /32 or /128).
std::optional<Cidr> parseCidr(std::string_view text);
bool anyContains(const std::vector<Cidr>& ranges, const Address& a) noexcept;

// The client of a request: the peer itself, unless the peer is a trusted proxy; then the
// X-Forwarded-For list is read from its right end (the entry the nearest proxy appended) and the
// first address that is not itself a trusted proxy is the client. Entries that do not parse end
// the walk at the last good one: a client cannot hide behind garbage it wrote itself.
Address clientAddress(const Address& peer, std::string_view forwardedFor,
                      const std::vector<Cidr>& trusted);

// One line of the rules, tried in order; the first whose pattern matches the path decides.
struct Rule {
    std::string pattern;  // a prefix ("/api/"), or a glob with * (any run) and ? (one character)
    bool exempt = false;  // no pass needed: never costs a derivation
    std::uint64_t difficulty = 2;
    std::chrono::seconds lifetime{24 * 3600};
    bool matches(std::string_view path) const noexcept;
};

struct Config {
    std::string listen = "127.0.0.1:8090";
    std::string metrics;  // empty: no metrics listener
    std::string keyFile;  // empty: the keys come from STAMP_GATE_KEY (and STAMP_GATE_KEY_PREVIOUS)
    std::string redis;    // empty: spent stamps in memory
    std::string assets;   // the browser module's files (widget.js, stamp.js, ...)
    std::string configFile;
    std::vector<Cidr> trustProxy;
    std::vector<Cidr> allow;  // clients in these ranges need no pass
    std::vector<Rule> rules;  // tried in order; no rule matches: the defaults below
    std::uint64_t difficulty = 2;
    std::chrono::seconds lifetime{24 * 3600};
    // How long a key that was replaced (a reload found a new one) still validates passes.
    std::chrono::seconds keyGrace{24 * 3600};
    bool bindNetwork = false;  // passes hold only for the client's /24 (IPv4) or /64 (IPv6)
    // Failed checks per minute that raise the difficulty by one; 0: never raised.
    unsigned riseAfter = 0;
    unsigned threads = 0;  // HTTP threads; 0: the usable processors, at most 4
    std::string cookieName = "stamp_pass";
    // The challenge page's language and strings ("text NAME words..."; see page.cpp for names).
    std::string lang = "en";
    std::map<std::string, std::string> text;
    std::chrono::seconds idleTimeout{60};     // a keep-alive connection with no request
    std::chrono::seconds requestTimeout{10};  // to receive a whole request once it started

    // The rule for a path (already normalised); the defaults when none matches.
    Rule ruleFor(std::string_view path) const;
};

// Applies "name value" settings, one per line ('#' starts a comment), from a file's text, onto
// `config`. On an error returns "line N: why".
std::optional<std::string> applyConfigText(std::string_view text, Config& config);

// The command line: --listen, --metrics, --key-file, --config, --redis, --trust-proxy (again for
// more), --assets, --threads. The file named by --config is read first and the other options
// override it, whatever their order. On an error returns the message; `help` set for --help.
std::optional<std::string> parseCommandLine(int argc, char** argv, Config& config, bool& help);

// "30s", "15m", "24h", "7d" or plain seconds.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

}  // namespace gate

#endif
