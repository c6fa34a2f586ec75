#include "argon2/argon2id.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "argon2/bytes.h"
#include "argon2/progress.h"
#include "argon2/steps.h"
#include "argon2/workers.h"
#include "posix/platform.h"

namespace stamp::argon2 {
namespace {

constexpr std::uint64_t kMaxInput = 0xffffffffULL;
constexpr std::uint32_t kMaxLanes = 0xffffffU;
constexpr std::size_t kHugePage = 2u << 20;

// m' of the RFC: the memory size rounded down to a multiple of 4p blocks.
std::uint32_t blockCountFor(std::uint32_t memoryKiB, std::uint32_t lanes) noexcept {
    return memoryKiB / (kSlices * lanes) * (kSlices * lanes);
}

void fromBytes(Block& b, const std::uint8_t* bytes) noexcept {
    for (std::size_t k = 0; k < kBlockWords; ++k) b.v[k] = load64le(bytes + 8 * k);
}

void toBytes(std::uint8_t* bytes, const Block& b) noexcept {
    for (std::size_t k = 0; k < kBlockWords; ++k) store64le(bytes + 8 * k, b.v[k]);
}

void update32(Blake2b& h, std::uint64_t v) noexcept {
    std::uint8_t le[4];
    store32le(le, static_cast<std::uint32_t>(v));
    h.update(le);
}

}  // namespace

namespace detail {

void initialHash(std::uint8_t (&h0)[kInitialHashBytes], const Params& p,
                 std::size_t tagBytes) noexcept {
    Blake2b h(kInitialHashBytes);
    update32(h, p.lanes);
    update32(h, tagBytes);
    update32(h, p.memoryKiB);
    update32(h, p.passes);
    update32(h, kVersion);
    update32(h, kTypeArgon2id);
    for (Bytes input : {p.password, p.salt, p.secret, p.associatedData}) {
        update32(h, input.size());
        h.update(input);
    }
    h.final(h0);
}

void firstBlock(Block& out, const std::uint8_t (&h0)[kInitialHashBytes], std::uint32_t column,
                std::uint32_t lane) noexcept {
    std::uint8_t laneIndex[4], columnIndex[4], bytes[kBlockBytes];
    store32le(laneIndex, lane);
    store32le(columnIndex, column);
    blake2bLong(bytes, {Bytes(h0), Bytes(columnIndex), Bytes(laneIndex)});
    fromBytes(out, bytes);
    wipe(bytes, sizeof bytes);
}

void finalHash(MutableBytes tag, const Block* memory, std::uint32_t laneLength,
               std::uint32_t lanes) noexcept {
    Block last = memory[laneLength - 1];
    for (std::uint32_t lane = 1; lane < lanes; ++lane) {
        const Block& b = memory[static_cast<std::size_t>(lane) * laneLength + laneLength - 1];
        for (std::size_t k = 0; k < kBlockWords; ++k) last.v[k] ^= b.v[k];
    }
    std::uint8_t bytes[kBlockBytes];
    toBytes(bytes, last);
    blake2bLong(tag, {Bytes(bytes)});
}

}  // namespace detail

std::error_code validate(const Params& p, std::size_t tagBytes) noexcept {
    if (p.password.size() > kMaxInput || p.salt.size() > kMaxInput || p.secret.size() > kMaxInput ||
        p.associatedData.size() > kMaxInput || tagBytes > kMaxInput)
        return std::make_error_code(std::errc::value_too_large);
    if (tagBytes < 4 || p.passes < 1 || p.lanes < 1 || p.lanes > kMaxLanes ||
        p.memoryKiB < 8ULL * p.lanes)
        return std::make_error_code(std::errc::invalid_argument);
    return {};
}

Context::Context(std::uint32_t memoryKiB, std::uint32_t lanes, Options options) noexcept
    : memoryKiB_(memoryKiB), lanes_(lanes) {
    if (lanes < 1 || lanes > kMaxLanes || memoryKiB < 8ULL * lanes) {
        error_ = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    kernel_ = options.kernel ? options.kernel : &bestKernel();
    if (!kernel_->runsHere()) {
        error_ = std::make_error_code(std::errc::not_supported);
        return;
    }
    blockCount_ = blockCountFor(memoryKiB, lanes);
    laneLength_ = static_cast<std::uint32_t>(blockCount_ / lanes);

    // Reserve one huge page more than needed so the array can start on a 2 MiB boundary, where
    // transparent huge pages can back it; where they are off, ordinary pages serve the same.
    const std::size_t bytes = blockCount_ * kBlockBytes;
    const bool huge = bytes >= kHugePage;
    mappingBytes_ = huge ? bytes + kHugePage : bytes;
    void* map =
        ::mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        mappingBytes_ = 0;
        error_ = std::make_error_code(std::errc::not_enough_memory);
        return;
    }
    mapping_ = map;
    auto start = reinterpret_cast<std::uintptr_t>(map);
    if (huge) {
        start = (start + kHugePage - 1) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE  // Linux's; elsewhere the kernel decides alone
        ::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
#endif
    }
    blocks_ = reinterpret_cast<Block*>(start);

    unsigned threads = options.threads ? options.threads : posix::usableProcessors();
    threads = std::min<unsigned>(threads, lanes);
    // With fewer threads than lanes, some thread fills two lanes of a slice anyway; filling them
    // together, block by block in turn, hides each one's reference fetch behind the other's
    // compression.
    if (threads < lanes) lanesTogether_ = 2;
    const std::uint32_t groups = groupsPerSlice();
    if (threads > 1) team_.reset(new (std::nothrow) Team(threads, kSlices * groups, groups));
    if (team_ && team_->size() > 1) {
        progress_.reset(new (std::nothrow) LaneProgress(lanes));
        if (progress_ && progress_->lanes() != lanes) progress_.reset();
    }
}

Context::~Context() {
    team_.reset();
    if (mapping_) ::munmap(mapping_, mappingBytes_);
}

unsigned Context::threads() const noexcept { return team_ ? team_->size() : 1; }

std::uint64_t Context::laneWaitNanoseconds() const noexcept {
    return progress_ ? progress_->waitedNanoseconds() : 0;
}

std::uint64_t Context::laneWaits() const noexcept { return progress_ ? progress_->waits() : 0; }

// What the items of one pass share.
struct Context::Pass {
    const Context* context;
    const Params* params;
    const std::uint8_t (*h0)[detail::kInitialHashBytes];
    std::uint32_t index;     // of the pass, from 0
    LaneProgress* progress;  // where the slices run without barriers (see derive)
};

std::uint32_t Context::groupsPerSlice() const noexcept {
    return (lanes_ + lanesTogether_ - 1) / lanesTogether_;
}

// One item of a pass: the segments of one slice in one group of lanes, slice after slice.
void Context::fillItem(void* opaque, std::uint32_t item) noexcept {
    const Pass& pass = *static_cast<const Pass*>(opaque);
    const Context& c = *pass.context;
    const std::uint32_t groups = c.groupsPerSlice();
    const std::uint32_t slice = item / groups;
    const std::uint32_t firstLane = item % groups * c.lanesTogether_;
    const std::uint32_t together = std::min(c.lanesTogether_, c.lanes_ - firstLane);
    if (pass.index == 0 && slice == 0) {
        for (std::uint32_t lane = firstLane; lane < firstLane + together; ++lane) {
            Block* const lane0 = c.blocks_ + static_cast<std::size_t>(lane) * c.laneLength_;
            detail::firstBlock(lane0[0], *pass.h0, 0, lane);
            detail::firstBlock(lane0[1], *pass.h0, 1, lane);
        }
    }
    const Segment s{c.blocks_,    c.laneLength_,       c.laneLength_ / kSlices,
                    c.lanes_,     pass.params->passes, pass.index,
                    slice,        firstLane,           together,
                    pass.progress};
    c.kernel_->fillSegment(s);
}

std::error_code Context::derive(const Params& params, MutableBytes tag) noexcept {
    if (error_) return error_;
    if (auto err = validate(params, tag.size())) return err;
    if (params.memoryKiB != memoryKiB_ || params.lanes != lanes_)
        return std::make_error_code(std::errc::invalid_argument);

    std::uint8_t h0[detail::kInitialHashBytes];
    detail::initialHash(h0, params, tag.size());
    // Within a pass, the segments of one slice may reference any lane's earlier slices. In the
    // first pass those are never written again, so a segment may start while others of the slice
    // before it are still at work, and wait only for each block it reads (argon2/progress.h). A
    // later pass overwrites the blocks of the pass before, which a segment of the slice before
    // may still read: there each slice starts once the one before it is complete in every lane.
    const std::uint32_t items = kSlices * groupsPerSlice();
    for (std::uint32_t pass = 0; pass < params.passes; ++pass) {
        LaneProgress* const progress = pass == 0 ? progress_.get() : nullptr;
        Pass state{this, &params, &h0, pass, progress};
        if (team_) {
            if (progress) progress->reset();
            team_->run(fillItem, &state, progress == nullptr);
        } else {
            for (std::uint32_t item = 0; item < items; ++item) fillItem(&state, item);
        }
    }

    wipe(h0, sizeof h0);
    detail::finalHash(tag, blocks_, laneLength_, lanes_);
    return {};
}

std::error_code argon2id(const Params& params, MutableBytes tag, Options options) noexcept {
    if (auto err = validate(params, tag.size())) return err;
    Context context(params.memoryKiB, params.lanes, options);
    return context.derive(params, tag);
}

}  // namespace stamp::argon2
