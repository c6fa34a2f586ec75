// One pthread_atfork registration for the process: the generation it counts, and the objects it
// tells.
#include "server/at_fork.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace stamp::detail {
namespace {

struct Registry {
    std::mutex mutex;  // held from prepare to the end of fork(), so no object comes or goes
    std::vector<ForkAware*> objects;
};

std::atomic<std::uint64_t> generation{0};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: a fork may come during exit
    return *r;
}

void prepare() {
    Registry& r = registry();
    r.mutex.lock();
    for (ForkAware* o : r.objects) o->prepareFork();
}

void parent() {
    Registry& r = registry();
    for (auto it = r.objects.rbegin(); it != r.objects.rend(); ++it) (*it)->parentAfterFork();
    r.mutex.unlock();
}

void child() {
    generation.fetch_add(1, std::memory_order_relaxed);
    Registry& r = registry();
    for (auto it = r.objects.rbegin(); it != r.objects.rend(); ++it) (*it)->childAfterFork();
    r.mutex.unlock();
}

void registerOnce() noexcept {
    static const int registered = ::pthread_atfork(prepare, parent, child);
    (void)registered;  // fails only without memory: then children are not told
}

}  // namespace

std::uint64_t processGeneration() noexcept {
    registerOnce();
    return generation.load(std::memory_order_relaxed);
}

AtFork::AtFork(ForkAware& object) : object_(object) {
    registerOnce();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.objects.push_back(&object_);
}

AtFork::~AtFork() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.objects.erase(std::remove(r.objects.begin(), r.objects.end(), &object_), r.objects.end());
}

}  // namespace stamp::detail
