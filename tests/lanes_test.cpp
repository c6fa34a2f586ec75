// Lane workers that go ahead of each other within a pass, waiting only for the blocks they read:
// with lanes held up at random points, the digest must stay what the oracle says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "argon2/argon2id.h"
#include "argon2/fill.h"
#include "tests/oracle.h"

namespace stamp::testing {
namespace {

using argon2::Block;

// Holds the calling lane worker up now and then: mostly not at all, sometimes for a yield or a
// spin of some microseconds, rarely for a sleep long enough that the others run a slice ahead.
void maybeDelay() noexcept {
    thread_local std::minstd_rand rng(static_cast<unsigned>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ 20261226u));
    const unsigned roll = rng() % 1024;
    if (roll >= 48) return;
    if (roll < 2) {
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
    } else if (roll < 16) {
        std::this_thread::yield();
    } else {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 40);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

// The portable compression, with a random hold-up before each block, built into the shared
// segment fill like any routine.
struct Delayed {
    template <class Hook>
    static void compress(Block& out, const Block& prev, const Block& ref, bool xorInto,
                         Hook&& firstWordReady) noexcept {
        maybeDelay();
        argon2::portableKernel().compress(out, prev, ref, xorInto);
        firstWordReady(out);
    }
};

void compressDelayed(Block& out, const Block& prev, const Block& ref, bool xorInto) noexcept {
    argon2::detail::compressAlone<Delayed>(out, prev, ref, xorInto);
}
void fillSegmentDelayed(const argon2::Segment& s) noexcept {
    argon2::detail::fillSegment<Delayed>(s);
}

const argon2::Kernel kDelayed{"delayed", []() noexcept { return true; }, compressDelayed,
                              fillSegmentDelayed};

TEST(Lanes, DigestHoldsWithLanesDelayedAtRandom) {
    struct Shape {
        const char* name;
        std::uint32_t passes, memoryKiB, lanes;
        unsigned threads;
    } shapes[] = {
        {"the stamp's lanes, one worker each", 1, 2048, 4, 4},
        {"two workers for four lanes, filled in pairs", 1, 1024, 4, 2},
        {"three workers for four lanes", 1, 1024, 4, 3},
        {"odd lanes, a lane left over from the pairs", 1, 768, 5, 3},
        {"more pairs of lanes than workers", 1, 1024, 8, 3},
        {"several passes: barriers after the first", 3, 512, 4, 4},
    };
    const ByteVector salt = {0x4d, 0x2a, 0x8e, 0x67, 0, 0, 0, 0, 't', 'e', 's', 't'};
    std::uint64_t waited = 0;
    for (const Shape& shape : shapes) {
        argon2::Context context(shape.memoryKiB, shape.lanes, {shape.threads, &kDelayed});
        ASSERT_FALSE(context.error()) << shape.name;
        for (std::uint8_t round = 0; round < 4; ++round) {
            ByteVector password(16, static_cast<std::uint8_t>(0x30 + round));
            argon2::Params p{password, salt, {}, {}, shape.passes, shape.memoryKiB, shape.lanes};
            ByteVector tag(32);
            ASSERT_FALSE(context.derive(p, tag)) << shape.name;
            EXPECT_EQ(hex(tag), hex(oracleArgon2id(p, 32))) << shape.name << ", round " << +round;
        }
        waited += context.laneWaitNanoseconds();
    }
    // The hold-ups did make lanes wait for each other's blocks, so the waiting was exercised.
    EXPECT_GT(waited, 0u);
}

}  // namespace
}  // namespace stamp::testing
