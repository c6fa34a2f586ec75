// Where the time of one attempt goes (m=65536 KiB, t=1, p=4), on the library's own Context:
//   attempt_split [ATTEMPTS [THREADS [ROUTINE]]]     defaults 200, 4 and the best routine
// The Context runs the chosen routine through a wrapper that stamps the start and end of every
// segment and the worker that filled it; nothing inside a segment is touched, so the blocks are
// filled by the routine's own loop. Printed, as the median and range over the attempts:
//   - the attempt, the segments (busy time per worker), the time before a worker's first segment
//     (waking, H0, the first blocks), the gaps between two segments of a worker (the slice ends),
//     the time after its last one (waiting for the slowest lane), and the waits inside segments
//     for blocks of other lanes;
//   - the wait share: slice-end gaps and waits inside segments over workers x attempt;
//   - the time per block of each slice, and slices 2-3 (references from the data) against
//     slices 0-1 (references from address blocks).
// Pin it (taskset -c 0-3) and compare figures from one run: the machine's load moves them all.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "argon2/argon2id.h"
#include "argon2/block.h"
#include "bench/median.h"

namespace {

namespace a2 = stamp::argon2;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kSegmentLength = kMemoryKiB / kLanes / a2::kSlices;

const a2::Kernel* inner = nullptr;

// What the wrapper saw of one segment of the attempt under way.
struct Mark {
    Clock::time_point start, end;
    int worker = -1;
};
std::array<std::array<Mark, kLanes>, a2::kSlices> marks;

std::atomic<int> workersSeen{0};
int workerSlot() {
    thread_local const int slot = workersSeen.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

void compressTimed(a2::Block& out, const a2::Block& prev, const a2::Block& ref,
                   bool xorInto) noexcept {
    inner->compress(out, prev, ref, xorInto);
}

void fillSegmentTimed(const a2::Segment& s) noexcept {
    const auto start = Clock::now();
    inner->fillSegment(s);
    const auto end = Clock::now();
    // One item fills s.lanesTogether lanes: the marks go to its first.
    marks[s.slice][s.lane] = {start, end, workerSlot()};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Series {
    const char* name;
    std::vector<double> values;
    void print() const {
        if (values.empty()) return;
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        std::printf("  %-52s %8.3f  [%.3f .. %.3f]\n", name, stamp::bench::median(values), *lo,
                    *hi);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int attempts = argc > 1 ? std::atoi(argv[1]) : 200;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
    inner = argc > 3 ? a2::findKernel(argv[3]) : &a2::bestKernel();
    if (!inner || !inner->runsHere()) {
        std::fprintf(stderr, "attempt_split: no routine %s runs here\n", argc > 3 ? argv[3] : "");
        return 2;
    }
    const a2::Kernel timed{inner->name, inner->runsHere, compressTimed, fillSegmentTimed};
    a2::Context context(kMemoryKiB, kLanes, {threads, &timed});
    if (context.error()) {
        std::fprintf(stderr, "attempt_split: %s\n", context.error().message().c_str());
        return 1;
    }

    std::uint8_t nonce[16] = {}, tag[32];
    const std::uint8_t salt[12] = {0x4d, 0x2a, 0x8e, 0x67, 0, 0, 0, 0, 't', 'e', 's', 't'};
    a2::Params p;
    p.password = a2::Bytes(nonce, sizeof nonce);
    p.salt = a2::Bytes(salt, sizeof salt);
    p.passes = 1;
    p.memoryKiB = kMemoryKiB;
    p.lanes = kLanes;

    Series attempt{"attempt, ms", {}}, busy{"segments, ms per worker", {}},
        before{"before the first segment, ms per worker", {}},
        gaps{"between segments (slice ends), ms per worker", {}},
        after{"after the last segment, ms per worker", {}},
        inside{"waits inside segments for other lanes, ms per worker", {}},
        waitCount{"waits inside segments, count", {}},
        share{"wait share at slice ends, % of workers x attempt", {}};
    std::array<Series, a2::kSlices> perBlock{{{"slice 0, ns per block", {}},
                                              {"slice 1, ns per block", {}},
                                              {"slice 2, ns per block", {}},
                                              {"slice 3, ns per block", {}}}};
    Series ratio{"slices 2-3 / slices 0-1, per block", {}};

    for (int i = -10; i < attempts; ++i) {  // ten untimed first: warm threads and pages
        std::memcpy(nonce, &i, sizeof i);
        for (auto& slice : marks) slice.fill({});
        const std::uint64_t waitedBefore = context.laneWaitNanoseconds();
        const std::uint64_t waitsBefore = context.laneWaits();
        const auto start = Clock::now();
        if (context.derive(p, a2::MutableBytes(tag, sizeof tag))) return 1;
        const auto end = Clock::now();
        if (i < 0) continue;
        waitCount.values.push_back(static_cast<double>(context.laneWaits() - waitsBefore));
        const double waitedMs = static_cast<double>(context.laneWaitNanoseconds() - waitedBefore) /
                                1e6 / context.threads();

        // Each worker's segments in the order it filled them.
        std::vector<std::vector<Mark>> byWorker;
        for (const auto& slice : marks)
            for (const Mark& m : slice) {
                if (m.worker < 0) continue;
                if (byWorker.size() <= static_cast<std::size_t>(m.worker))
                    byWorker.resize(m.worker + 1);
                byWorker[m.worker].push_back(m);
            }
        double busyMs = 0, beforeMs = 0, gapMs = 0, afterMs = 0;
        unsigned workers = 0;
        for (auto& w : byWorker) {
            if (w.empty()) continue;
            ++workers;
            std::sort(w.begin(), w.end(),
                      [](const Mark& a, const Mark& b) { return a.start < b.start; });
            beforeMs += ms(w.front().start - start);
            afterMs += ms(end - w.back().end);
            for (std::size_t k = 0; k < w.size(); ++k) {
                busyMs += ms(w[k].end - w[k].start);
                if (k > 0) gapMs += ms(w[k].start - w[k - 1].end);
            }
        }
        const double attemptMs = ms(end - start);
        attempt.values.push_back(attemptMs);
        busy.values.push_back(busyMs / workers);
        before.values.push_back(beforeMs / workers);
        gaps.values.push_back(gapMs / workers);
        after.values.push_back(afterMs / workers);
        inside.values.push_back(waitedMs);
        share.values.push_back(100 * (gapMs / workers + waitedMs) / attemptMs);

        std::array<double, a2::kSlices> sliceNs{};
        for (std::uint32_t s = 0; s < a2::kSlices; ++s) {
            std::vector<double> lanes;
            const double blocks = s == 0 ? kSegmentLength - 2 : kSegmentLength;
            for (const Mark& m : marks[s])
                if (m.worker >= 0) {
                    // A worker that fills two lanes together counts both lanes' blocks.
                    const double together = context.threads() < kLanes ? 2 : 1;
                    lanes.push_back(ms(m.end - m.start) * 1e6 / (blocks * together));
                }
            sliceNs[s] = stamp::bench::median(lanes);
            perBlock[s].values.push_back(sliceNs[s]);
        }
        ratio.values.push_back((sliceNs[2] + sliceNs[3]) / (sliceNs[0] + sliceNs[1]));
    }

    std::printf("attempt_split: routine %s, %u lane workers, %d attempts; median [min .. max]\n",
                std::string(inner->name).c_str(), context.threads(), attempts);
    for (const Series* s : {&attempt, &busy, &before, &gaps, &after, &inside, &waitCount, &share})
        s->print();
    for (const Series& s : perBlock) s.print();
    ratio.print();
    return 0;
}
