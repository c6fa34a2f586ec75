// Inside the library: how Mint lays out its search on a machine. Not installed; stamp.h is the API.
#ifndef STAMP_MINT_SHAPE_H
#define STAMP_MINT_SHAPE_H

#include <cstddef>

namespace stamp::detail {

// Searches side by side, each with a 64 MiB array of its own and `workers` lane workers.
struct SearchShape {
    unsigned searches = 1;
    unsigned workers = 1;
    unsigned processors = 1;  // the processors it was made for
};

// The shape Mint and MeasureRate use for MintOptions::threads and maxMemory (0: no limit) on the
// processors this thread may run on. The rule and the measurements behind it are in mint/mint.cpp.
SearchShape searchShape(unsigned threads, std::size_t maxMemory) noexcept;

// Lane workers for each of `searches` derivations side by side on `processors`: every processor
// gets work, and no derivation has more workers than lanes. Mint's rule, which the Verifier's slots
// follow too.
unsigned workersPerSearch(unsigned searches, unsigned processors) noexcept;

}  // namespace stamp::detail

#endif
