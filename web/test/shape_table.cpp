// Mint's search shape for each line "usable threads maxMemory" of standard input, printed as
// "searches workers processors": the C++ side of the browser's rules test.
#include <cstddef>
#include <cstdio>

#include "mint/shape.h"

int main() {
    unsigned usable = 0, threads = 0;
    unsigned long long maxMemory = 0;
    while (std::scanf("%u %u %llu", &usable, &threads, &maxMemory) == 3) {
        const auto shape =
            stamp::detail::searchShape(threads, static_cast<std::size_t>(maxMemory), usable);
        std::printf("%u %u %u\n", shape.searches, shape.workers, shape.processors);
    }
}
