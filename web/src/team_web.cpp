// The lane team of the browser build. A page that is not cross-origin isolated has no shared
// memory, so a module instance has one thread: the team is its caller alone and runs the items in
// order, which is the order their stages require. (argon2::Context makes a team only for more
// than one thread; this keeps the one it never makes linkable.) Nor does anything wait for another
// lane's blocks: the counters of argon2/progress.h come with a team of several, so these are never
// called either.
#include "argon2/progress.h"
#include "argon2/workers.h"

namespace stamp::argon2 {

Team::Team(unsigned, std::uint32_t items, std::uint32_t stageWidth) noexcept
    : items_(items), stageWidth_(stageWidth < 1 ? 1 : stageWidth) {}

Team::~Team() = default;

void Team::run(ItemFunction doItem, void* context, bool) noexcept {
    for (std::uint32_t item = 0; item < items_; ++item) doItem(context, item);
}

LaneProgress::LaneProgress(std::uint32_t) noexcept {}
void LaneProgress::reset() noexcept {}
void LaneProgress::publishSegmentEnd(std::uint32_t, std::uint32_t) noexcept {}
void LaneProgress::wake(std::uint32_t) noexcept {}
std::uint32_t LaneProgress::waitLonger(std::uint32_t, std::uint32_t blocks) noexcept {
    return blocks;
}

}  // namespace stamp::argon2
