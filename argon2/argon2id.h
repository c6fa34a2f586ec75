// Argon2id, version 0x13, as RFC 9106 defines it, for any inputs the RFC allows.
#ifndef STAMP_ARGON2_ARGON2ID_H
#define STAMP_ARGON2_ARGON2ID_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "argon2/blake2b.h"
#include "argon2/block.h"

namespace stamp::argon2 {

class Team;
class LaneProgress;

struct Params {
    Bytes password;               // P
    Bytes salt;                   // S
    Bytes secret;                 // K
    Bytes associatedData;         // X
    std::uint32_t passes = 1;     // t
    std::uint32_t memoryKiB = 8;  // m
    std::uint32_t lanes = 1;      // p
};

struct Options {
    // Threads that fill lanes, the caller included; 0 picks min(lanes, usable processors).
    unsigned threads = 0;
    // The block routine, an entry of kernels(); null picks bestKernel().
    const Kernel* kernel = nullptr;
};

// Checks `params` and a tag length against the RFC's bounds: std::errc::invalid_argument for
// parameters out of range, std::errc::value_too_large for an input longer than 2^32 - 1 bytes.
std::error_code validate(const Params& params, std::size_t tagBytes) noexcept;

// The working memory and lane workers for derivations of one shape (memory size and lanes),
// kept from one derivation to the next. Every block a derivation reads it has written first, so
// nothing carries over between derivations. Not for use by two threads at once.
//
// What a derivation leaves behind: H0, the BLAKE2b states and the inputs of every lane's first
// two blocks are wiped before it returns. The working array is not wiped: zeroing 64 MiB would add
// about 4.5 ms to every attempt of a stamp search, whose password is the nonce the stamp itself
// publishes. It holds the last derivation's blocks until the next one overwrites them or the
// Context is destroyed (its pages then go back to the kernel, which clears them before any other
// use). A caller deriving from a real secret should clear memory() itself after derive.
class Context {
  public:
    Context(std::uint32_t memoryKiB, std::uint32_t lanes, Options options = {}) noexcept;
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Why the context is unusable: std::errc::invalid_argument for a shape the RFC rejects,
    // std::errc::not_supported for an Options::kernel this processor cannot run,
    // std::errc::not_enough_memory when the working memory could not be had; false otherwise.
    std::error_code error() const noexcept { return error_; }

    // Derives the tag (tag.size() bytes, 4 or more). `params` must have this context's shape.
    std::error_code derive(const Params& params, MutableBytes tag) noexcept;

    unsigned threads() const noexcept;
    const Kernel& kernel() const noexcept { return *kernel_; }
    // The whole working array, for tests that poison it between derivations.
    std::span<Block> memory() noexcept { return {blocks_, blockCount_}; }
    // Nanoseconds lane workers have spent waiting inside a pass for blocks of other lanes, summed
    // over workers, since the context was made (benchmarks); 0 with one thread.
    std::uint64_t laneWaitNanoseconds() const noexcept;
    // How many such waits there were.
    std::uint64_t laneWaits() const noexcept;

  private:
    struct Pass;
    static void fillItem(void* pass, std::uint32_t item) noexcept;
    std::uint32_t groupsPerSlice() const noexcept;

    std::error_code error_;
    std::uint32_t memoryKiB_ = 0;
    std::uint32_t lanes_ = 0;
    std::uint32_t laneLength_ = 0;
    std::uint32_t lanesTogether_ = 1;  // lanes one item fills together (fill.h)
    std::size_t blockCount_ = 0;
    Block* blocks_ = nullptr;
    void* mapping_ = nullptr;
    std::size_t mappingBytes_ = 0;
    const Kernel* kernel_ = nullptr;
    std::unique_ptr<Team> team_;
    std::unique_ptr<LaneProgress> progress_;  // with team_: the first pass runs without barriers
};

// One-shot derivation: a Context for this call alone.
std::error_code argon2id(const Params& params, MutableBytes tag, Options options = {}) noexcept;

}  // namespace stamp::argon2

#endif
