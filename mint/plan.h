// Inside the library: Mint's layout rule on a given number of processors. Not installed; stamp.h
// is the API (PlanMint, which gives it this thread's processors).
#ifndef STAMP_MINT_PLAN_H
#define STAMP_MINT_PLAN_H

#include "stamp.h"

namespace stamp::detail {

// PlanMint's rule for `options` (threads, maxMemory) and `difficulty` on `usable` processors (at
// least 1): the browser module lays out its workers by the same rule, and its tests compare the
// two on a table.
SearchPlan planMint(const MintOptions& options, unsigned usable,
                    std::uint64_t difficulty = 64) noexcept;

// Lane workers for each of `searches` derivations side by side on `processors`: every processor
// gets work, and no derivation has more workers than lanes. Mint's rule, which the Verifier's slots
// follow too.
unsigned workersPerSearch(unsigned searches, unsigned processors) noexcept;

}  // namespace stamp::detail

#endif
