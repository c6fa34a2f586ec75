// The HTTP side of stamp-gate, on Boost.Beast over Asio: the main listener, the metrics
// listener, the signals, and the pool that runs checks off the I/O threads.
#ifndef STAMP_GATE_SERVER_H
#define STAMP_GATE_SERVER_H

#include <functional>
#include <string>

#include "gate/config.h"
#include "gate/gate.h"

namespace gate {

// Serves until SIGTERM or SIGINT (then stops accepting, lets the requests in hand finish, and
// returns 0); SIGHUP calls `reload`, which returns an error message or an empty string. Returns
// 1, after a log line, when a listener cannot be opened.
int serve(const Config& config, Gate& gate, std::function<std::string()> reload);

}  // namespace gate

#endif
