// Checks one stamp line from standard input with the libargon2 oracle, for a stamp minted outside
// the test programs (CI's cross-built command run under emulation):
//   stamp | stamp_oracle_check [RESOURCE [DIFFICULTY]]     defaults: "test" and 2
// Prints "valid" and exits 0, or prints why not and exits 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/stamp_check.h"

int main(int argc, char** argv) {
    const std::string resource = argc > 1 ? argv[1] : "test";
    const std::uint64_t difficulty = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
    std::string line;
    if (!std::getline(std::cin, line)) {
        std::puts("no stamp on standard input");
        return 1;
    }
    const auto result = stamp::testing::IsValidStamp(line, difficulty, resource);
    std::puts(result ? "valid" : result.message());
    return result ? 0 : 1;
}
