/*
 * Turns settings text and command-line words into a Config, and answers what the gate asks of one:
 * which rule covers a path, whether an address lies in a range, who the client behind a proxy is.
 * File lines and options both end in applySetting, which picks the setting by name and returns a
 * message on failure, nothing on success. parseCommandLine runs the file through applyConfigText
 * first and the options afterwards, so the options win. An error stops the work at once and leaves
 * the settings already applied in place, so a Config is complete only when no message came back.
 */
#include "gate/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gate {

namespace {

// Strips spaces and tabs from both ends and a carriage return from the back only, so that lines
// ending in CR LF read like those ending in LF. The result is a view into the same characters.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Takes the whole string or nothing: "12" gives 12, while "12x" stops at the x and is refused.
// from_chars skips no blanks, takes no plus sign, and takes a minus only for a signed T, so "-1"
// cannot wrap round in an unsigned setting. A number too large for T is refused as well.
template <typename T>
std::optional<T> parseNumber(std::string_view s) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Glob with * (any run, '/' included) and ? (one character), iterative with one backtrack point.
bool globMatch(std::string_view pattern, std::string_view text) noexcept {
    // star is the place of the last * met in the pattern (npos: none yet), and mark is how far
    // into the text that * has swallowed.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last * swallows one character more and matching resumes just after
            // it. "/a*c" against "/abcc": the * first takes "b", the first c matches but text is
            // left over, so it takes "bc" and the last c ends the match.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool Address::v4() const noexcept {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), mapped, 12) == 0;
}

// The mapped form prints as its last four bytes. The buffer holds the longest text of either
// family, so inet_ntop does not run out of room and return null.
std::string Address::text() const {
    char buf[INET6_ADDRSTRLEN];
    if (v4()) return inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
    return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
}

std::optional<Address> parseAddress(std::string_view text) {
    // The bound leaves room in buf for the terminator. The copy is needed because inet_pton reads
    // a terminated string, which a string_view does not promise.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    Address a;
    // IPv4 lands in the last four bytes. The first ten are zero from Address's initialiser, so
    // only the two 0xff bytes are left to set. An IPv6 text fills all sixteen.
    if (inet_pton(AF_INET, buf, a.bytes.data() + 12) == 1) {
        a.bytes[10] = a.bytes[11] = 0xff;
        return a;
    }
    if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
    return std::nullopt;
}

bool Cidr::contains(const Address& a) const noexcept {
    unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a.bytes.data(), base.bytes.data(), whole) != 0) return false;
    // For 128 bits whole is 16, one past the last byte, so this return must come before
    // bytes[whole] is read.
    if (rest == 0) return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> rest);
    return (a.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

std::optional<Cidr> parseCidr(std::string_view text) {
    auto slash = text.find('/');
    auto address = parseAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    // Written as IPv6 (a mapped IPv4 address too), the prefix counts all 128 bits.
    bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    unsigned max = v4 ? 32 : 128;
    unsigned bits = max;
    if (slash != std::string_view::npos) {
        auto n = parseNumber<unsigned>(text.substr(slash + 1));
        if (!n || *n > max) return std::nullopt;
        bits = *n;
    }
    Cidr c{*address, v4 ? bits + 96 : bits};
    // The base as written may have host bits set ("10.1.2.3/8"); they are never compared.
    return c;
}

// An empty list contains nothing: without trust-proxy no peer is a proxy, and without allow nobody
// skips the check.
bool anyContains(const std::vector<Cidr>& ranges, const Address& a) noexcept {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr& c) { return c.contains(a); });
}

Address clientAddress(const Address& peer, std::string_view forwardedFor,
                      const std::vector<Cidr>& trusted) {
    Address client = peer;
    if (!anyContains(trusted, peer)) return client;
    while (!forwardedFor.empty()) {
        auto comma = forwardedFor.rfind(',');
        std::string_view entry =
            trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor = comma == std::string_view::npos ? "" : forwardedFor.substr(0, comma);
        auto a = parseAddress(entry);
        if (!a) break;
        client = *a;
        if (!anyContains(trusted, client)) break;
    }
    // If the list runs out with every entry trusted, this is the leftmost one; with an empty list
    // it is the peer.
    return client;
}

bool Rule::matches(std::string_view path) const noexcept {
    if (pattern.find_first_of("*?") == std::string::npos) return path.starts_with(pattern);
    return globMatch(pattern, path);
}

// The first match wins, so a narrow rule has to stand before a broad one that covers the same
// path. The fallback is not exempt and carries the Config's final defaults.
Rule Config::ruleFor(std::string_view path) const {
    for (const Rule& r : rules)
        if (r.matches(path)) return r;
    return Rule{"", false, difficulty, lifetime};
}

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t unit = 1;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            // Any other last character counts as part of the number, and 0 says that nothing is to
            // be cut off: "90" stays whole, and "90x" then fails in parseNumber.
            unit = 0;
    }
    if (unit != 0) text.remove_suffix(1);
    auto n = parseNumber<std::int64_t>(text);
    // The cap is ten years of 365 days, divided by the unit before the multiplication below, which
    // therefore cannot overflow; for d it is 3650. A lone "h" leaves an empty number and is
    // refused.
    if (!n || *n < 0 || *n > std::int64_t{10} * 365 * 86400 / (unit ? unit : 1))
        return std::nullopt;
    return std::chrono::seconds(*n * (unit ? unit : 1));
}

namespace {

// Splits at runs of spaces and tabs and yields no empty words. The words are views, valid only as
// long as the text behind the line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (true) {
        line = trim(line);
        if (line.empty()) return out;
        auto end = line.find_first_of(" \t");
        out.push_back(line.substr(0, end));
        if (end == std::string_view::npos) return out;
        line.remove_prefix(end);
    }
}

std::optional<std::string> setBool(std::string_view v, bool& out) {
    if (v == "on" || v == "yes" || v == "true")
        out = true;
    else if (v == "off" || v == "no" || v == "false")
        out = false;
    else
        return "expected on or off";
    return std::nullopt;
}

// One setting; `args` are the words after the name.
std::optional<std::string> applySetting(std::string_view name,
                                        const std::vector<std::string_view>& args, Config& c) {
    // Having no value and having several both give nothing here; each caller words its own
    // message.
    auto one = [&]() -> std::optional<std::string_view> {
        if (args.size() != 1) return std::nullopt;
        return args[0];
    };
    auto want = [&](std::string& out) -> std::optional<std::string> {
        auto v = one();
        if (!v) return std::string(name) + " takes one value";
        out = std::string(*v);
        return std::nullopt;
    };
    // Adds to the list, so repeated lines accumulate. A bad range stops the line with the ranges
    // before it already added.
    auto cidrs = [&](std::vector<Cidr>& out) -> std::optional<std::string> {
        if (args.empty()) return std::string(name) + " takes address ranges";
        for (auto a : args) {
            auto c = parseCidr(a);
            if (!c) return "not an address range: " + std::string(a);
            out.push_back(*c);
        }
        return std::nullopt;
    };
    if (name == "listen") return want(c.listen);
    if (name == "metrics") return want(c.metrics);
    if (name == "key-file") return want(c.keyFile);
    if (name == "redis") return want(c.redis);
    if (name == "assets") return want(c.assets);
    if (name == "cookie-name") {
        if (auto e = want(c.cookieName)) return e;
        // The name goes unescaped into the Set-Cookie header, where a ";" or "=" in it would
        // change the header's meaning.
        bool ok = !c.cookieName.empty() &&
                  std::all_of(c.cookieName.begin(), c.cookieName.end(), [](char ch) {
                      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
                  });
        return ok ? std::nullopt
                  : std::optional<std::string>("cookie-name: letters, digits, _ and -");
    }
    if (name == "lang") return want(c.lang);
    if (name == "text") {
        if (args.size() < 2) return std::string("text takes a name and words");
        std::string value;
        // Words are joined by one space, so runs of blanks in the line shrink to one. A later line
        // for the same name replaces the earlier one.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (i > 1) value.push_back(' ');
            value.append(args[i]);
        }
        c.text[std::string(args[0])] = value;
        return std::nullopt;
    }
    if (name == "trust-proxy") return cidrs(c.trustProxy);
    if (name == "allow") return cidrs(c.allow);
    if (name == "difficulty" || name == "rise-after" || name == "threads") {
        auto v = one();
        auto n = v ? parseNumber<unsigned>(*v) : std::nullopt;
        if (!n) return std::string(name) + " takes a whole number";
        if (name == "difficulty") {
            if (*n > 64) return "difficulty above 64";
            c.difficulty = *n;
        } else if (name == "rise-after") {
            c.riseAfter = *n;
        } else {
            c.threads = *n;
        }
        return std::nullopt;
    }
    if (name == "lifetime" || name == "key-grace" || name == "idle-timeout" ||
        name == "request-timeout") {
        auto v = one();
        auto d = v ? parseDuration(*v) : std::nullopt;
        // Zero parses as a duration but is refused here: with a lifetime of 0s a pass would be too
        // old the moment it was issued.
        if (!d || d->count() == 0)
            return std::string(name) + " takes a duration (30s, 15m, 24h, 7d)";
        (name == "lifetime"       ? c.lifetime
         : name == "key-grace"    ? c.keyGrace
         : name == "idle-timeout" ? c.idleTimeout
                                  : c.requestTimeout) = *d;
        return std::nullopt;
    }
    if (name == "bind-network") {
        auto v = one();
        if (!v) return std::string("bind-network takes on or off");
        return setBool(*v, c.bindNetwork);
    }
    if (name == "exempt") {
        if (args.empty()) return std::string("exempt takes patterns");
        for (auto a : args) {
            if (a.empty() || a[0] != '/') return "a pattern starts with /: " + std::string(a);
            // Exempt patterns share one ordered list with the rule lines, so an exempt line has no
            // effect on a path that an earlier rule already matches.
            c.rules.push_back(Rule{std::string(a), true});
        }
        return std::nullopt;
    }
    if (name == "rule") {
        // rule PATTERN [difficulty=N] [lifetime=D]; the rule's unset values are the defaults in
        // force when the line is read.
        if (args.empty() || args[0].empty() || args[0][0] != '/')
            return std::string("rule takes a pattern starting with /");
        Rule r{std::string(args[0]), false, c.difficulty, c.lifetime};
        for (std::size_t i = 1; i < args.size(); ++i) {
            // An option without "=" gets an empty value, which both parsers refuse. The rule joins
            // the list only after all its options parsed, so a bad line adds none.
            auto eq = args[i].find('=');
            auto key = args[i].substr(0, eq);
            auto value = eq == std::string_view::npos ? "" : args[i].substr(eq + 1);
            if (key == "difficulty") {
                auto n = parseNumber<unsigned>(value);
                if (!n || *n > 64) return "difficulty=N, N from 0 to 64: " + std::string(args[i]);
                r.difficulty = *n;
            } else if (key == "lifetime") {
                auto d = parseDuration(value);
                if (!d || d->count() == 0) return "lifetime=DURATION: " + std::string(args[i]);
                r.lifetime = *d;
            } else {
                return "unknown rule option: " + std::string(args[i]);
            }
        }
        c.rules.push_back(std::move(r));
        return std::nullopt;
    }
    return "unknown setting: " + std::string(name);
}

}  // namespace

std::optional<std::string> applyConfigText(std::string_view text, Config& config) {
    unsigned lineNo = 0;
    while (!text.empty()) {
        // Blank and comment lines count too, so the number in the message is the line's place in
        // the file.
        ++lineNo;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
        // The cut comes before the split into words, so no value can contain a "#", not even in a
        // text line.
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto w = words(line);
        if (w.empty()) continue;
        std::vector<std::string_view> args(w.begin() + 1, w.end());
        if (auto err = applySetting(w[0], args, config))
            return "line " + std::to_string(lineNo) + ": " + *err;
    }
    return std::nullopt;
}

std::optional<std::string> parseCommandLine(int argc, char** argv, Config& config, bool& help) {
    help = false;
    // Options wait here until the file has been read, since --config may come after them.
    std::vector<std::pair<std::string, std::string>> options;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Returns before the file is read or an option applied, so config is still untouched.
        if (arg == "-h" || arg == "--help") {
            help = true;
            return std::nullopt;
        }
        if (!arg.starts_with("--")) return "unexpected argument: " + std::string(arg);
        arg.remove_prefix(2);
        std::string name, value;
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else {
            name = arg;
            if (i + 1 >= argc) return "--" + name + " needs a value";
            // The next word is the value whatever it looks like: "--assets --redis" sets assets to
            // "--redis".
            value = argv[++i];
        }
        // Settings missing from this list, such as difficulty or rule, can be set in the file
        // only.
        static constexpr std::string_view known[] = {
            "listen", "metrics", "key-file", "config", "redis", "trust-proxy", "assets", "threads"};
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            return "unknown option: --" + name;
        // Only one file is read: when --config is repeated, the last one counts.
        if (name == "config")
            file = value;
        else
            options.emplace_back(name, value);
    }
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) return "cannot read " + file + ": " + std::strerror(errno);
        std::stringstream text;
        text << in.rdbuf();
        if (auto err = applyConfigText(text.str(), config)) return file + ": " + *err;
        config.configFile = file;
    }
    bool trustFromCommandLine = false;
    for (auto& [name, value] : options) {
        // --trust-proxy on the command line replaces the file's list, and adds up when repeated.
        if (name == "trust-proxy" && !trustFromCommandLine) {
            config.trustProxy.clear();
            trustFromCommandLine = true;
        }
        // The value is passed as one word and not split, so each --trust-proxy takes a single
        // range.
        if (auto err = applySetting(name, {value}, config)) return "--" + name + ": " + *err;
    }
    return std::nullopt;
}

}  // namespace gate
