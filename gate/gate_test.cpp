// The gate's decisions without HTTP: paths, return URLs, client addresses, rules, pass cookies.
// The daemon itself is tested end to end behind nginx (gate/test/).
#include "gate/gate.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gate/config.h"
#include "gate/pass.h"
#include "gate/uri.h"

namespace gate {
namespace {

// The expected path is what remains once the query is cut off, escapes are decoded, doubled
// slashes are merged and dot segments are resolved. So /.well-known/%2e%2e/admin counts as /admin
// and cannot borrow an exemption meant for /.well-known/. A target that climbs above the root,
// holds a zero byte, has a broken escape or does not begin with a slash has no path at all.
TEST(GatePath, NormalisesAsTheProxyRoutes) {
    struct Case {
        const char* target;
        const char* path;  // null: no path, so no exemption
    } cases[] = {
        {"/", "/"},
        {"/a/b?x=/robots.txt", "/a/b"},
        {"/.well-known/../admin", "/admin"},
        {"/.well-known/%2e%2e/admin", "/admin"},
        {"//robots.txt", "/robots.txt"},
        {"/a/./b/", "/a/b/"},
        {"/a/..", "/"},
        {"/..", nullptr},
        {"/a%00b", nullptr},
        {"/a%zz", nullptr},
        {"/a%2", nullptr},
        {"a/b", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto got = normalisePath(c.target);
        if (c.path) {
            ASSERT_TRUE(got) << c.target;
            EXPECT_EQ(*got, c.path) << c.target;
        } else {
            EXPECT_FALSE(got) << c.target << " gave " << got.value_or("");
        }
    }
}

TEST(GateReturn, StaysOnThisHost) {
    // An accepted URL must come back unchanged. The last one stays on this host because its
    // slashes are escaped, so a browser reads them as part of the path.
    const char* safe[] = {"/", "/a?b=1&c=2", "/%2F%2Fevil.example"};
    for (const char* u : safe) EXPECT_EQ(safeReturn(u).value_or("refused"), u);
    // Two leading slashes name another host, and browsers read a backslash as a slash. A line
    // break would end the header that carries the URL. The gate's own /.stamp/ paths are refused
    // too, even when reached through dot segments.
    const char* unsafe[] = {"//evil.example/",
                            "/\\evil.example",
                            "https://evil.example/",
                            "evil.example",
                            "/a b",
                            "/a\r\nSet-Cookie: x=1",
                            "/.stamp/verify",
                            "/x/../.stamp/",
                            ""};
    for (const char* u : unsafe) EXPECT_FALSE(safeReturn(u)) << u;
    // The text begins with a slash and holds only plain letters, so its length of 2049 bytes is
    // the one reason to refuse it.
    EXPECT_FALSE(safeReturn(std::string(2049, 'a').replace(0, 1, "/")));
}

// A value that begins with a raw slash runs to the end of the query, its own & included. An
// encoded value ends at the next &, so x=1 is not part of it. Without a return parameter the
// answer is "/".
TEST(GateReturn, ReadsRawAndEncodedForms) {
    EXPECT_EQ(returnFromQuery("return=/a?b=1&c=2"), "/a?b=1&c=2");  // nginx's $request_uri
    EXPECT_EQ(returnFromQuery("return=%2Fa%3Fb%3D1%26c%3D2&x=1"), "/a?b=1&c=2");
    EXPECT_EQ(returnFromQuery("lang=fr&return=%2Fb"), "/b");
    EXPECT_EQ(returnFromQuery("x=1"), "/");
    // Decoded once only: what decodes to "//host" is then refused by safeReturn.
    EXPECT_FALSE(safeReturn(returnFromQuery("return=%2F%2Fevil.example")));
}

TEST(GateClient, ReadsForwardedForFromTheRightOnlyFromTrustedPeers) {
    std::vector<Cidr> trusted = {*parseCidr("127.0.0.1"), *parseCidr("10.0.0.0/8")};
    auto client = [&](const char* peer, const char* xff) {
        return clientAddress(*parseAddress(peer), xff, trusted).text();
    };
    EXPECT_EQ(client("192.0.2.1", "198.51.100.7"), "192.0.2.1");  // untrusted peer: ignored
    EXPECT_EQ(client("127.0.0.1", "198.51.100.7"), "198.51.100.7");
    // The client wrote "6.6.6.6" itself; the nearest proxy appended what it saw.
    EXPECT_EQ(client("127.0.0.1", "6.6.6.6, 198.51.100.7, 10.1.2.3"), "198.51.100.7");
    // The walk has its answer before it gets to the unreadable entry.
    EXPECT_EQ(client("127.0.0.1", "garbage, 198.51.100.7"), "198.51.100.7");
    // Here the unreadable entry comes first from the right. Nothing to its left can be relied on,
    // so the peer's own address is the answer.
    EXPECT_EQ(client("127.0.0.1", "198.51.100.7, garbage"), "127.0.0.1");
    EXPECT_EQ(client("127.0.0.1", ""), "127.0.0.1");
    EXPECT_EQ(client("127.0.0.1", "2001:db8::1"), "2001:db8::1");
}

TEST(GateCidr, MatchesBothFamilies) {
    struct Case {
        const char* range;
        const char* address;
        bool in;
    } cases[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::/0", "2001:db8::1", true},
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
    };
    for (const Case& c : cases) {
        auto r = parseCidr(c.range);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->contains(*parseAddress(c.address)), c.in) << c.range << " " << c.address;
    }
    // These have one bit more than the family holds, an octet too few, no address, or nothing
    // after the slash.
    for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0/8", "x", "10.0.0.0/"})
        EXPECT_FALSE(parseCidr(bad)) << bad;
}

TEST(GateConfig, RulesInOrderWithDefaults) {
    Config c;
    auto err = applyConfigText(
        "# a site\n"
        "difficulty 3\n"
        "exempt /robots.txt /.well-known/ /health*\n"
        "rule /api/*/admin difficulty=5 lifetime=1h\n"
        "rule /api/\n"
        "allow 10.0.0.0/8 2001:db8::/32\n"
        "text heading Un instant, s'il vous plaît\n",
        c);
    ASSERT_FALSE(err) << *err;
    auto rule = [&](const char* path) { return c.ruleFor(path); };
    EXPECT_TRUE(rule("/robots.txt").exempt);
    EXPECT_TRUE(rule("/.well-known/acme").exempt);
    EXPECT_TRUE(rule("/healthz").exempt);
    // Both /api/ rules match this path and the first one written wins; the star stands for "v1".
    // With the two rules swapped, the difficulty would be 3.
    EXPECT_EQ(rule("/api/v1/admin").difficulty, 5u);
    EXPECT_EQ(rule("/api/v1/admin").lifetime, std::chrono::hours(1));
    EXPECT_EQ(rule("/api/v1/users").difficulty, 3u);  // "rule /api/" took the default then
    EXPECT_FALSE(rule("/other").exempt);
    EXPECT_EQ(rule("/other").difficulty, 3u);
    EXPECT_EQ(c.allow.size(), 2u);
    EXPECT_EQ(c.text["heading"], "Un instant, s'il vous plaît");

    // Each text is wrong in one way: a value out of range, an unknown name, a path without its
    // leading slash, a prefix too long, or a word that is not a number or a yes or no.
    for (const char* bad : {"difficulty 65", "nonsense 1", "exempt robots.txt", "allow 10.0.0.0/99",
                            "rule /a difficulty=x", "lifetime 0", "bind-network maybe"}) {
        Config d;
        auto e = applyConfigText(std::string("\n") + bad, d);
        ASSERT_TRUE(e) << bad;
        EXPECT_EQ(e->rfind("line 2: ", 0), 0u) << *e;
    }
}

TEST(GateConfig, CommandLineOverridesTheFile) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char path[] = "/tmp/stamp-gate-config-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "listen 127.0.0.1:1\ntrust-proxy 10.0.0.0/8\ndifficulty 4\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string config = std::string("--config=") + path;
    // --config comes after --listen here, and the option still has to win over the file:
    // precedence does not follow the order of the arguments. The array points into config, which
    // must outlive the parsing.
    const char* argv[] = {"stamp-gate",    "--listen",  "127.0.0.1:2",   config.c_str(),
                          "--trust-proxy", "127.0.0.1", "--trust-proxy", "::1"};
    Config c;
    bool help = false;
    auto err = parseCommandLine(8, const_cast<char**>(argv), c, help);
    // Removed before the first assertion on the result, since a failed ASSERT returns at once and
    // would leave the file behind.
    unlink(path);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(c.listen, "127.0.0.1:2");
    EXPECT_EQ(c.difficulty, 4u);
    EXPECT_EQ(c.trustProxy.size(), 2u);  // the command line's list replaced the file's

    // A key given as an argument would show in the process list, so the option is an error.
    const char* secret[] = {"stamp-gate", "--key", "hunter2"};
    EXPECT_TRUE(parseCommandLine(3, const_cast<char**>(secret), c, help));
}

// Passes are issued and checked at a fixed time, so no test depends on the clock. A test changes
// client or all to alter what issue() and check() use.
class GatePass : public ::testing::Test {
  protected:
    KeySet keys = KeySet::derive("0123456789abcdef0123456789abcdef");
    // Built from keys, which must therefore stay declared above it. There is no previous key until
    // a test sets one.
    Keys all{keys, std::nullopt, 0};
    Address client = *parseAddress("198.51.100.7");
    std::int64_t now = 1'800'000'000;
    std::string issue(bool bound = false, const KeySet* k = nullptr) {
        return issuePass(Pass{2, now, now + 3600, bound}, "site.example", client, k ? *k : keys);
    }
    // An at of 0 stands for one second after issue, well within the hour the pass lasts.
    PassCheck check(std::string_view value, std::string_view host = "site.example",
                    const char* from = "198.51.100.7", std::int64_t at = 0) {
        Pass p;
        return checkPass(value, host, *parseAddress(from), all, at ? at : now + 1, p);
    }
};

TEST_F(GatePass, HoldsForItsHostUntilItsExpiry) {
    std::string v = issue();
    EXPECT_EQ(v.size(), 68u);
    EXPECT_EQ(check(v), PassCheck::ok);
    EXPECT_EQ(check(v, "SITE.example"), PassCheck::ok);  // hosts are case-insensitive
    EXPECT_EQ(check(v, "other.example"), PassCheck::forged);
    // The expiry is the first second at which the pass no longer holds.
    EXPECT_EQ(check(v, "site.example", "198.51.100.7", now + 3600), PassCheck::expired);
    EXPECT_EQ(check(v, "site.example", "203.0.113.1"), PassCheck::ok);  // not bound

    std::string tampered = v;
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';  // inside the expiry
    // The changed character still decodes and leaves the version and the bound flag alone, so the
    // check gets as far as the MAC, which covers the whole head.
    EXPECT_EQ(check(tampered), PassCheck::forged);
    KeySet other = KeySet::derive("another key of at least 32 bytes!!");
    EXPECT_EQ(check(issue(false, &other)), PassCheck::forged);
    // All but one of these have the wrong length; the 68 stars have the right one but are outside
    // the alphabet. None gets as far as the MAC.
    for (std::string bad : {std::string(""), std::string("x"), v.substr(1), v + "A",
                            std::string(68, '*'), std::string("\"") + v})
        EXPECT_EQ(check(bad), PassCheck::malformed) << bad;
}

TEST_F(GatePass, BoundToTheClientsNetwork) {
    std::string v = issue(true);
    EXPECT_EQ(check(v, "site.example", "198.51.100.200"), PassCheck::ok);  // same /24
    // The network is part of what is signed but is not written in the pass, so another network
    // looks the same as a false signature.
    EXPECT_EQ(check(v, "site.example", "198.51.101.7"), PassCheck::forged);
    // issue() reads client when called, so it has to change before the next pass is made.
    client = *parseAddress("2001:db8:1:2:3::1");
    v = issue(true);
    EXPECT_EQ(check(v, "site.example", "2001:db8:1:2:ffff::9"), PassCheck::ok);  // same /64
    EXPECT_EQ(check(v, "site.example", "2001:db8:1:3::1"), PassCheck::forged);
}

TEST_F(GatePass, ThePreviousKeyHoldsForItsGrace) {
    KeySet old = KeySet::derive("the key this one replaces, 32+ bytes");
    std::string v = issue(false, &old);
    all.previous = old;
    all.previousUntil = now + 60;
    EXPECT_EQ(check(v), PassCheck::ok);
    // The pass itself runs for an hour, but from this second the old key is no longer tried, so
    // the answer is forged and not expired.
    EXPECT_EQ(check(v, "site.example", "198.51.100.7", now + 60), PassCheck::forged);
}

// The pass's MAC is the library's keyed BLAKE2b; expected values from Python's hashlib.
TEST(GateKeyedHash, IsKeyedBlake2b256) {
    auto hex = [](const std::array<std::uint8_t, 32>& d) {
        std::string out;
        // The comma makes both appends the body of the loop, high half of the byte first.
        for (auto b : d) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
        return out;
    };
    auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                             s.size());
    };
    EXPECT_EQ(hex(stamp::KeyedHash(bytes("0123456789abcdef0123456789abcdef"), bytes("message"))),
              "9a1710aa191ef89440c8c41eaa518da9aed47331acde7b1dcb205c6bf003207f");
    // BLAKE2b takes a key of at most 64 bytes, so 100 bytes exercise the longer case.
    std::uint8_t longKey[100];
    for (int i = 0; i < 100; ++i) longKey[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hex(stamp::KeyedHash(longKey, bytes("message"))),  // hashed to 64 bytes first
              "c0f03c614f831479d976300f7b89ec193fe69fd0e5a19259b36e2956efc61102");
    // With an empty key this is plain, unkeyed BLAKE2b-256 of the empty message.
    EXPECT_EQ(hex(stamp::KeyedHash({}, {})),
              "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

TEST(GateCookie, FindsTheNamedOne) {
    EXPECT_EQ(cookieValue("a=1; stamp_pass=xyz; b=2", "stamp_pass").value_or("-"), "xyz");
    EXPECT_EQ(cookieValue("stamp_pass=\"q\"", "stamp_pass").value_or("-"), "q");
    // The whole name has to match, not its end.
    EXPECT_EQ(cookieValue("xstamp_pass=1; stamp_pass=2", "stamp_pass").value_or("-"), "2");
    EXPECT_FALSE(cookieValue("stamp_pass; a=b;;", "stamp_pass"));
    EXPECT_FALSE(cookieValue("", "stamp_pass"));
}

TEST(GateKeys, ComeFromTheEnvironmentWithoutAFile) {
    std::string error;
    setenv("STAMP_GATE_KEY", "short", 1);
    EXPECT_FALSE(readKeys("", error));
    EXPECT_EQ(error.find("short"), std::string::npos);  // the message never shows the key
    // Exactly 32 bytes, the shortest key accepted.
    setenv("STAMP_GATE_KEY", "0123456789abcdef0123456789abcdef", 1);
    auto keys = readKeys("", error);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->first, "0123456789abcdef0123456789abcdef");
    // The environment belongs to the whole process, so the key is removed both for the next check
    // and for later tests.
    unsetenv("STAMP_GATE_KEY");
    EXPECT_FALSE(readKeys("", error));
    EXPECT_FALSE(readKeys("/nonexistent/key", error));
}

}  // namespace
}  // namespace gate
