// The lane team of the browser build. A page that is not cross-origin isolated has no shared
// memory, so a module instance has one thread: the team is its caller alone and runs the items in
// order, which is the order their stages require. (argon2::Context makes a team only for more
// than one thread; this keeps the one it never makes linkable.)
#include "argon2/workers.h"

namespace stamp::argon2 {

Team::Team(unsigned, std::uint32_t items, std::uint32_t stageWidth) noexcept
    : items_(items), stageWidth_(stageWidth < 1 ? 1 : stageWidth) {}

Team::~Team() = default;

void Team::run(ItemFunction doItem, void* context, bool) noexcept {
    for (std::uint32_t item = 0; item < items_; ++item) doItem(context, item);
}

}  // namespace stamp::argon2
