// Redis Cluster's hash slots and slot map.
#if STAMP_HAVE_REDIS
#include "server/redis_cluster.h"

#include <charconv>

namespace stamp::detail {

// CRC-16 with polynomial 0x1021 and a zero start, most significant bit first, reduced to a slot.
// Keys that share a brace tag hash only the tag, so they land in the same slot.
int keySlot(std::string_view key) noexcept {
    if (const std::size_t open = key.find('{'); open != key.npos) {
        const std::size_t close = key.find('}', open + 1);
        // The first "{" pairs with the first "}" after it: "a{b}c" hashes as "b". An empty tag, as
        // in "a{}c", or an unclosed brace leaves the whole key hashed.
        if (close != key.npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    std::uint16_t crc = 0;
    for (const char ch : key) {
        crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(ch) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc % kClusterSlots;
}

// Counts up from "0", so a given range yields the same tag each time. The range must hold at least
// one valid slot, or the loop never ends.
std::string tagForSlots(int first, int last) {
    // The slots fall evenly: a range of n slots is hit about once in 16384 / n tries.
    for (unsigned long i = 0;; ++i) {
        std::string tag = std::to_string(i);
        const int slot = keySlot(tag);
        if (slot >= first && slot <= last) return tag;
    }
}

// Use `out` only on true: a malformed entry returns false with the ranges before it already
// stored. An empty array succeeds with no ranges, and gaps or overlaps between ranges are not
// checked.
bool parseClusterSlots(const redisReply& r, std::string_view asked, std::vector<SlotRange>& out) {
    if (r.type != REDIS_REPLY_ARRAY) return false;
    std::string askedHost;
    int askedPort = 0;
    if (!splitAddress(asked, askedHost, askedPort)) return false;
    out.clear();
    for (std::size_t i = 0; i < r.elements; ++i) {
        const redisReply& e = *r.element[i];
        // The count is tested before any element is read; 3 means first slot, last slot and at
        // least one node.
        if (e.type != REDIS_REPLY_ARRAY || e.elements < 3 ||
            e.element[0]->type != REDIS_REPLY_INTEGER || e.element[1]->type != REDIS_REPLY_INTEGER)
            return false;
        SlotRange range;
        range.first = static_cast<int>(e.element[0]->integer);
        range.last = static_cast<int>(e.element[1]->integer);
        if (range.first < 0 || range.last >= kClusterSlots || range.first > range.last)
            return false;
        for (std::size_t n = 2; n < e.elements; ++n) {
            const redisReply& node = *e.element[n];
            if (node.type != REDIS_REPLY_ARRAY || node.elements < 2 ||
                node.element[0]->type != REDIS_REPLY_STRING ||
                node.element[1]->type != REDIS_REPLY_INTEGER)
                return false;
            const std::string_view host = text(*node.element[0]);
            // An empty host stands for the node that was asked, so its host is filled in, with the
            // port from the reply.
            range.nodes.push_back(
                joinAddress(host.empty() ? askedHost : host, node.element[1]->integer));
        }
        out.push_back(std::move(range));
    }
    return true;
}

// Splits at the last colon, so "[::1]:6379" gives "::1" and 6379. On failure `host` is untouched,
// but `port` may have changed.
bool splitAddress(std::string_view address, std::string& host, int& port) {
    const std::size_t colon = address.rfind(':');
    if (colon == address.npos || colon == 0) return false;
    std::string_view h = address.substr(0, colon);
    if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
    const std::string_view p = address.substr(colon + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // Comparing `end` rejects trailing characters, as in "6379x".
    if (ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535 || h.empty())
        return false;
    host = h;
    return true;
}

// Brackets a host that contains a colon, so that splitAddress gets the same host back.
std::string joinAddress(std::string_view host, long long port) {
    std::string out;
    if (host.find(':') != host.npos)
        out.append("[").append(host).append("]");
    else
        out.append(host);
    return out.append(":").append(std::to_string(port));
}

}  // namespace stamp::detail

#endif  // STAMP_HAVE_REDIS
