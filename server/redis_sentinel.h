// Where Sentinel says a primary is. Inside the library; built only with hiredis.
#ifndef STAMP_SERVER_REDIS_SENTINEL_H
#define STAMP_SERVER_REDIS_SENTINEL_H

#include <string>

#include "server/redis_connection.h"
#include "server/redis_url.h"

namespace stamp::detail {

// Asks each of `e`'s sentinels in turn (each given an equal share of the time left) where the
// primary named `e.service` is, by the deadline, and takes the answer of the latest
// configuration epoch: its address in `primary`, or false with `why` set when none answered.
bool askSentinels(const RedisEndpoint& e, RedisClock::time_point deadline, RedisEndpoint& primary,
                  std::string& why);

}  // namespace stamp::detail

#endif
