// BLAKE2b (RFC 7693) and the variable-length hash H' that Argon2 (RFC 9106) builds on it.
#ifndef STAMP_ARGON2_BLAKE2B_H
#define STAMP_ARGON2_BLAKE2B_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace stamp::argon2 {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Incremental BLAKE2b with a digest of 1 to 64 bytes and an optional key of up to 64 bytes.
class Blake2b {
  public:
    static constexpr std::size_t kBlockBytes = 128;
    static constexpr std::size_t kMaxDigestBytes = 64;
    static constexpr std::size_t kMaxKeyBytes = 64;

    // `digestBytes` must be 1..64 and `key` at most 64 bytes; both are the caller's to check.
    explicit Blake2b(std::size_t digestBytes, Bytes key = {}) noexcept;
    // Wipes the chaining state and the buffered input: they may hold a secret or its hash.
    ~Blake2b();
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;
    void update(Bytes in) noexcept;
    // Writes the digest; `out` must hold exactly `digestBytes`. The object is spent afterwards.
    void final(MutableBytes out) noexcept;

  private:
    void compress(const std::uint8_t* block, bool last) noexcept;

    std::uint64_t h_[8];
    std::uint64_t counter_[2] = {0, 0};
    std::uint8_t buffer_[kBlockBytes];
    std::size_t buffered_ = 0;
    std::size_t digestBytes_;
};

// One-shot BLAKE2b of `in` with a digest of out.size() bytes (1..64).
void blake2b(MutableBytes out, Bytes in, Bytes key = {}) noexcept;

// H' of Argon2: a digest of any length of at least 1 byte over the concatenation of `parts`,
// prefixed by the digest length as 4 bytes little-endian. Wipes its intermediate digests.
void blake2bLong(MutableBytes out, std::initializer_list<Bytes> parts) noexcept;

}  // namespace stamp::argon2

#endif
