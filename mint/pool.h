// Inside the library: the process's warm contexts. Mint's searches and Verify borrow an
// argon2::Context of the stamp's shape (a 64 MiB array and its lane workers) and give it back, so
// that a call soon after another pays neither the mapping of the array, nor the first touch of
// its pages, nor the start of the lane workers. A context given back waits, idle, for the keep-warm
// time (stamp::SetKeepWarm; about a second by default) and is then released by a thread of the
// pool's own, which ends once nothing is idle. Not installed; stamp.h is the API.
//
// Bounded by use: a context is made only when none idle has the shape asked for, and one idle of
// another shape is released first, so the pool never holds more arrays than the calls in flight
// at its busiest needed. A forked child does not use what its parent had idle (their lane workers
// are not in the child); it starts with an empty pool.
#ifndef STAMP_MINT_POOL_H
#define STAMP_MINT_POOL_H

#include <chrono>
#include <memory>
#include <system_error>

#include "argon2/argon2id.h"

namespace stamp::detail {

// A context on loan from the pool; given back when the lease ends.
class Lease {
  public:
    Lease() noexcept = default;
    // Borrows a context with `workers` lane workers (0: the default, min(lanes, processors)),
    // or makes one; error() says why there is none.
    explicit Lease(unsigned workers) noexcept;
    ~Lease();
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;

    std::error_code error() const noexcept { return error_; }
    argon2::Context& operator*() const noexcept { return *context_; }
    argon2::Context* operator->() const noexcept { return context_.get(); }

  private:
    std::unique_ptr<argon2::Context> context_;
    unsigned workers_ = 0;
    std::error_code error_;
};

// The keep-warm time; zero or less releases every context as soon as it is given back (and the
// idle ones at once). Returns the one it replaces.
std::chrono::milliseconds setKeepWarm(std::chrono::milliseconds idle) noexcept;

// For tests: contexts idle in the pool now, and made by leases in this process so far.
std::size_t idleContexts() noexcept;
std::size_t contextsMade() noexcept;

}  // namespace stamp::detail

#endif
