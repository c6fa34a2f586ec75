/*
 * Makes and checks pass cookies, and reads the keys that sign them. The configured key goes
 * through readKeys and KeySet::derive, which makes separate keys for passes and challenges.
 * issuePass writes a fixed head, adds a MAC over the head, the host and, for a bound pass, the
 * client's network, and encodes the result as text. checkPass decodes that text and computes the
 * MAC again through the same signedText, so the two must agree on every offset. Nothing is stored
 * about a pass: its own bytes and the key prove it.
 */
#include "gate/pass.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "stamp.h"

namespace gate {

namespace {

constexpr std::uint8_t kVersion = 1;
// Version, bound flag and difficulty take a byte each, then come the issue time and the expiry.
// With the MAC that makes 19 + 32 = 51 bytes, a multiple of 3, so the text has no leftover bits.
constexpr std::size_t kSigned = 3 + 8 + 8;
constexpr std::size_t kBytes = kSigned + 32;
constexpr std::size_t kChars = (kBytes * 4 + 2) / 3;  // 68: base64url without padding
constexpr std::size_t kMinKey = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lowest byte first whatever the machine, so a pass made on one host can be read on another.
void store64(std::uint8_t* p, std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
std::int64_t load64(const std::uint8_t* p) {
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= std::uint64_t{p[i]} << (8 * i);
    return static_cast<std::int64_t>(u);
}

// What the MAC covers: the head, the host and, when bound, the client's network.
std::string signedText(const std::uint8_t* head, std::string_view host, const Address& client,
                       bool bound) {
    std::string msg(reinterpret_cast<const char*>(head), kSigned);
    // The length goes in front of the host, so that the end of a host cannot be taken for the
    // start of a network. It has two bytes, hence the cap at 65535.
    std::size_t n = std::min<std::size_t>(host.size(), 0xffff);
    msg.push_back(static_cast<char>(n & 0xff));
    msg.push_back(static_cast<char>(n >> 8));
    // tolower is undefined for negative values, so the character is made unsigned first.
    for (std::size_t i = 0; i < n; ++i)
        msg.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(host[i]))));
    if (bound) {
        Address net = networkOf(client);
        msg.append(reinterpret_cast<const char*>(net.bytes.data()), net.bytes.size());
    }
    return msg;
}

// Gathers the differences of all bytes without stopping at the first, so the time taken does not
// tell how much of a guessed MAC was right.
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    unsigned d = 0;
    for (std::size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
    return d == 0;
}

}  // namespace

KeySet KeySet::derive(std::string_view key) {
    KeySet k;
    // The two labels give unrelated keys from one secret, so a MAC made for one use does not hold
    // for the other.
    k.pass = stamp::KeyedHash(bytesOf(key), bytesOf("stamp-gate pass cookie"));
    k.challenge = stamp::KeyedHash(bytesOf(key), bytesOf("stamp-gate challenge"));
    return k;
}

std::optional<std::pair<std::string, std::string>> readKeys(const std::string& path,
                                                            std::string& error) {
    std::string current, previous;
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in) {
            error = "cannot read the key file " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        std::string line;
        // The first line that is not blank is the current key, the second the previous one, and
        // later lines are ignored. Trailing spaces and carriage returns are dropped, so a file
        // with Windows line ends gives the same key.
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (line.empty()) continue;
            if (current.empty())
                current = line;
            else if (previous.empty())
                previous = line;
        }
    } else {
        const char* k = std::getenv("STAMP_GATE_KEY");
        const char* p = std::getenv("STAMP_GATE_KEY_PREVIOUS");
        if (!k) {
            error = "no key: give --key-file or set STAMP_GATE_KEY";
            return std::nullopt;
        }
        current = k;
        if (p) previous = p;
    }
    // An empty previous key means there is none; an empty current key fails here as too short.
    if (current.size() < kMinKey || (!previous.empty() && previous.size() < kMinKey)) {
        error = "a key must be at least 32 bytes (say, openssl rand -base64 32)";
        return std::nullopt;
    }
    return std::pair{current, previous};
}

Address networkOf(const Address& client) {
    Address net = client;
    std::size_t keep = client.v4() ? 15 : 8;  // bytes: ::ffff: and 3 of IPv4, or 8 of IPv6
    for (std::size_t i = keep; i < net.bytes.size(); ++i) net.bytes[i] = 0;
    return net;
}

std::string_view name(PassCheck c) {
    switch (c) {
        case PassCheck::ok:
            return "ok";
        case PassCheck::absent:
            return "absent";
        case PassCheck::malformed:
            return "malformed";
        case PassCheck::forged:
            return "forged";
        case PassCheck::expired:
            return "expired";
    }
    return "";
}

std::string issuePass(const Pass& pass, std::string_view host, const Address& client,
                      const KeySet& keys) {
    std::uint8_t b[kBytes];
    b[0] = kVersion;
    b[1] = pass.bound ? 1 : 0;
    b[2] = pass.difficulty;
    store64(b + 3, pass.issued);
    store64(b + 11, pass.expiry);
    // signedText reads the head out of b, so all 19 bytes must be filled in before this.
    auto m = stamp::KeyedHash(keys.pass, bytesOf(signedText(b, host, client, pass.bound)));
    std::memcpy(b + kSigned, m.data(), m.size());
    return base64url(b, kBytes);
}

PassCheck checkPass(std::string_view value, std::string_view host, const Address& client,
                    const Keys& keys, std::int64_t now, Pass& out) {
    // The length is checked before decoding: 68 characters always decode to 51 bytes, which the
    // fixed offsets below rely on.
    if (value.size() != kChars) return PassCheck::malformed;
    auto raw = unbase64url(value);
    if (!raw || (*raw)[0] != kVersion || (*raw)[1] > 1) return PassCheck::malformed;
    const std::uint8_t* b = raw->data();
    bool bound = b[1] == 1;
    std::string msg = signedText(b, host, client, bound);
    auto m = stamp::KeyedHash(keys.current.pass, bytesOf(msg));
    bool good = equalConstantTime(m.data(), b + kSigned, 32);
    // The previous key is tried only during its grace, which ends at previousUntil itself.
    if (keys.previous && now < keys.previousUntil) {
        auto old = stamp::KeyedHash(keys.previous->pass, bytesOf(msg));
        good |= equalConstantTime(old.data(), b + kSigned, 32);
    }
    if (!good) return PassCheck::forged;
    // Filled in only once the MAC holds, so the caller gets the fields of an expired pass but none
    // from a malformed or forged one.
    out = Pass{b[2], load64(b + 3), load64(b + 11), bound};
    if (now >= out.expiry) return PassCheck::expired;
    return PassCheck::ok;
}

// The first cookie with the name wins, and pairs without "=" are skipped. The result points into
// header and is valid only as long as that text.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? "" : header.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (pair.substr(0, eq) != name) continue;
        std::string_view v = pair.substr(eq + 1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

// Three bytes make four characters. One byte left over makes two characters and two make three,
// with zero bits filling the last.
std::string base64url(const std::uint8_t* data, std::size_t n) {
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (i + 1 < n) v |= std::uint32_t{data[i + 1]} << 8;
        if (i + 2 < n) v |= data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        if (i + 1 < n) out.push_back(kAlphabet[(v >> 6) & 63]);
        if (i + 2 < n) out.push_back(kAlphabet[v & 63]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> unbase64url(std::string_view text) {
    // One character beyond a group of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1 || text.size() > 4096) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // strchr also finds the zero that ends the alphabet, so a zero byte would otherwise pass
        // as value 64.
        const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
        if (!p) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already written stay in acc above these eight; the cast drops them.
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // "AB" leaves four bits worth 1 and is refused, while "AA" gives the same zero byte and is
    // accepted: each value has one spelling.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits: not canonical
    return out;
}

}  // namespace gate
