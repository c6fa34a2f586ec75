// Mint's search plan for each line "usable threads maxMemory difficulty" of standard input, printed
// as "searches workers processors": the C++ side of the browser's rules test.
#include <cstddef>
#include <cstdio>

#include "mint/plan.h"

int main() {
    unsigned usable = 0;
    stamp::MintOptions options;
    unsigned long long maxMemory = 0, difficulty = 0;
    while (std::scanf("%u %u %llu %llu", &usable, &options.threads, &maxMemory, &difficulty) == 4) {
        options.maxMemory = static_cast<std::size_t>(maxMemory);
        const auto plan = stamp::detail::planMint(options, usable, difficulty);
        std::printf("%u %u %u\n", plan.searches, plan.workers, plan.processors);
    }
}
