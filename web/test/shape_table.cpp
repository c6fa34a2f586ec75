// Mint's search plan for each line "usable threads maxMemory" of standard input, printed as
// "searches workers processors": the C++ side of the browser's rules test.
#include <cstddef>
#include <cstdio>

#include "mint/plan.h"

int main() {
    unsigned usable = 0;
    stamp::MintOptions options;
    unsigned long long maxMemory = 0;
    while (std::scanf("%u %u %llu", &usable, &options.threads, &maxMemory) == 3) {
        options.maxMemory = static_cast<std::size_t>(maxMemory);
        const auto plan = stamp::detail::planMint(options, usable);
        std::printf("%u %u %u\n", plan.searches, plan.workers, plan.processors);
    }
}
