// Redis Cluster's routing, as the store needs it: a key's hash slot, a hash tag that lands in a
// given slot, and the slot map a node's CLUSTER SLOTS tells. Inside the library; built only with
// hiredis.
#ifndef STAMP_SERVER_REDIS_CLUSTER_H
#define STAMP_SERVER_REDIS_CLUSTER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/redis_resp.h"

namespace stamp::detail {

inline constexpr int kClusterSlots = 16384;

// CRC16/XMODEM of the key, or of its hash tag (what lies between its first '{' and the first '}'
// after it, when that is not empty), mod 16384: the slot Redis keeps it in.
int keySlot(std::string_view key) noexcept;

// A short tag whose slot lies in [first, last]: "{tag}" in a key puts it there.
std::string tagForSlots(int first, int last);

struct SlotRange {
    int first = 0, last = 0;
    // "host:port" of the primary, then of its replicas.
    std::vector<std::string> nodes;
};

// Parses CLUSTER SLOTS's reply; a node named with an empty host is `asked`'s host (the node that
// answered). False when the reply is not a slot map.
bool parseClusterSlots(const redisReply& r, std::string_view asked, std::vector<SlotRange>& out);

// "host:port" split, for dialing; false when it is not one.
bool splitAddress(std::string_view address, std::string& host, int& port);
// "host:port", an IPv6 host in brackets: what splitAddress takes.
std::string joinAddress(std::string_view host, long long port);

}  // namespace stamp::detail

#endif
