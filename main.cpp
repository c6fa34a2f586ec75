// The stamp command: mints one stamp for "test" at difficulty 2 and writes it as one line.
#include <string>

#include "process/process.h"
#include "stamp.h"

int main() {
    auto [w, err] = stamp::PoW(2, "test");
    if (err) return 0;
    w.push_back('\n');
    (void)stamp::process::writeStdout(w);
    return 0;
}
