// How far each lane's fill has come in the current pass, so that a lane waits only for the block
// it is about to read rather than for every lane to finish the slice.
//
// In the first pass a segment reads its own lane's earlier blocks and, in other lanes, only the
// slices before its own (RFC 9106, 3.4.1.2): none of those are written again within the pass. So
// a lane in slice s + 1 may go ahead while others finish slice s, as long as each block it reads is
// written. Each lane's filler publishes its count of written blocks after every block (a release
// store: the block's contents come with it), and a reader that meets a block beyond what it has
// seen loads the count again (an acquire load), waiting for it only if the block is not yet there.
//
// Later passes overwrite the previous pass's blocks, which a lane one slice behind may still read,
// so there the slices keep their barriers (argon2/workers.h) and nothing here is used.
#ifndef STAMP_ARGON2_PROGRESS_H
#define STAMP_ARGON2_PROGRESS_H

#include <atomic>
#include <cstdint>
#include <memory>

namespace stamp::argon2 {

class LaneProgress {
  public:
    // Counters for `lanes` lanes, or none (`lanes()` is 0) if the memory for them was refused.
    explicit LaneProgress(std::uint32_t lanes) noexcept;

    std::uint32_t lanes() const noexcept { return lanes_; }

    // Before a pass, with no filler running: no lane has written anything yet.
    void reset() noexcept;

    // `lane` holds `blocks` written blocks of this pass, from its first on.
    // A reader that gave up spinning is woken too, if this sees it (it usually does, but its
    // announcement may still be on its way: publishSegmentEnd makes sure).
    void publish(std::uint32_t lane, std::uint32_t blocks) noexcept {
        slots_[lane].written.store(blocks, std::memory_order_release);
        if (slots_[lane].sleepers.load(std::memory_order_relaxed) != 0) wake(lane);
    }
    // The same at the end of a segment, where every reader that gave up spinning is woken.
    void publishSegmentEnd(std::uint32_t lane, std::uint32_t blocks) noexcept;

    // Returns once `lane` holds at least `blocks` written blocks, with their contents visible to
    // the caller; the count it saw, at least `blocks`.
    std::uint32_t waitFor(std::uint32_t lane, std::uint32_t blocks) noexcept {
        const std::uint32_t seen = slots_[lane].written.load(std::memory_order_acquire);
        return seen >= blocks ? seen : waitLonger(lane, blocks);
    }

    // Nanoseconds readers spent waiting here, summed over readers, since the counters were made.
    std::uint64_t waitedNanoseconds() const noexcept {
        return waited_.load(std::memory_order_relaxed);
    }
    // How many times a reader found a block not yet written, since the counters were made.
    std::uint64_t waits() const noexcept { return waits_.load(std::memory_order_relaxed); }

  private:
    void wake(std::uint32_t lane) noexcept;
    std::uint32_t waitLonger(std::uint32_t lane, std::uint32_t blocks) noexcept;

    // One cache line per lane: a lane's filler writes its own counter alone, and looks at the
    // count of readers asleep on it, which changes only when one gives up spinning.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> written{0};
        std::atomic<std::uint32_t> sleepers{0};
    };
    std::unique_ptr<Slot[]> slots_;
    std::uint32_t lanes_ = 0;
    alignas(64) std::atomic<std::uint64_t> waited_{0}, waits_{0};
};

}  // namespace stamp::argon2

#endif
