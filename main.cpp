// The stamp command: mints one stamp for "test" at difficulty 2 and writes it as one line.
// Statuses and signals are described in process/process.h.
#include <string>

#include "process/process.h"
#include "stamp.h"

int main() {
    stamp::process::startUp();
    auto [w, err] = stamp::PoW(2, "test");
    if (!err) {
        w.push_back('\n');  // the stamp line, handed over in one write request
        if (stamp::process::writeStdout(w) == std::errc::broken_pipe)
            stamp::process::dieOfBrokenPipe();
    }
    // Arguments, a failed draw and any other failed write change nothing: status 0, at once.
    stamp::process::exitNow();
}
