#include "mint/pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "posix/platform.h"
#include "posix/posix.h"

namespace stamp::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
    std::unique_ptr<argon2::Context> context;
    unsigned workers = 0;
    Clock::time_point since;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable changed;          // for the releasing thread
    std::vector<Idle> idle;                   // under mutex; the last given back last
    std::vector<argon2::Context*> inherited;  // under mutex: a parent's, never used again
    std::chrono::milliseconds keep{1000};     // under mutex
    bool releasing = false;                   // under mutex: the releasing thread runs
    std::size_t made = 0;                     // under mutex
};

void lockInParent() noexcept;
void unlockInParent() noexcept;
void resetInChild() noexcept;

// Never destroyed: the releasing thread may still wait on it when the process exits, and nothing
// needs to be given back to a process that is ending.
Pool& pool() noexcept {
    static Pool* const instance = [] {
        auto* p = new Pool;
        ::pthread_atfork(lockInParent, unlockInParent, resetInChild);
        return p;
    }();
    return *instance;
}

void lockInParent() noexcept { pool().mutex.lock(); }
void unlockInParent() noexcept { pool().mutex.unlock(); }

void resetInChild() noexcept {
    Pool& p = pool();
    // The idle contexts' lane workers stayed in the parent: keep their memory out of reach (it
    // is the parent's copy, and still counts as the child's) rather than destroy teams whose
    // threads are not here to be joined.
    for (Idle& i : p.idle) p.inherited.push_back(i.context.release());
    p.idle.clear();
    p.releasing = false;
    p.mutex.unlock();
}

unsigned resolve(unsigned workers) noexcept {
    return workers != 0 ? workers : std::min<unsigned>(kLanes, posix::usableProcessors());
}

// The releasing thread: sleeps until the oldest idle context has waited the keep-warm time,
// releases it and whatever else is due, and ends once nothing is idle.
void releaseWhenDue() noexcept {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    while (!p.idle.empty()) {
        const Clock::time_point due = p.idle.front().since + p.keep;
        if (Clock::now() < due) {
            p.changed.wait_until(lock, due);
            continue;
        }
        std::unique_ptr<argon2::Context> expired = std::move(p.idle.front().context);
        p.idle.erase(p.idle.begin());
        lock.unlock();
        expired.reset();  // joins its lane workers: not under the lock
        lock.lock();
    }
    p.releasing = false;
}

void giveBack(std::unique_ptr<argon2::Context> context, unsigned workers) noexcept {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    if (p.keep <= std::chrono::milliseconds::zero()) {
        lock.unlock();
        return;  // released here, as the context goes out of scope
    }
    try {
        p.idle.push_back({std::move(context), workers, Clock::now()});
    } catch (const std::bad_alloc&) {
        lock.unlock();
        return;
    }
    if (!p.releasing) {
        std::thread thread = posix::startThreadWithoutSignals(releaseWhenDue);
        if (thread.joinable()) {
            thread.detach();
            p.releasing = true;
        } else {
            // No thread to release it later: release it now rather than keep it for good.
            context = std::move(p.idle.back().context);
            p.idle.pop_back();
            lock.unlock();
            return;
        }
    }
}

}  // namespace

Lease::Lease(unsigned workers) noexcept : workers_(resolve(workers)) {
    Pool& p = pool();
    std::unique_ptr<argon2::Context> other;  // an idle one of another shape, released first
    {
        std::lock_guard lock(p.mutex);
        // The one given back last is the likeliest to be still in the processor's caches.
        for (auto i = p.idle.rbegin(); i != p.idle.rend(); ++i) {
            if (i->workers != workers_) continue;
            context_ = std::move(i->context);
            p.idle.erase(std::next(i).base());
            return;
        }
        if (!p.idle.empty()) {
            other = std::move(p.idle.front().context);
            p.idle.erase(p.idle.begin());
        }
        ++p.made;
    }
    other.reset();
    context_.reset(new (std::nothrow)
                       argon2::Context(kMemoryKiB, kLanes, argon2::Options{workers_, nullptr}));
    if (!context_) {
        error_ = std::make_error_code(std::errc::not_enough_memory);
    } else if (auto err = context_->error()) {
        error_ = err;
        context_.reset();
    }
}

Lease::~Lease() {
    if (context_) giveBack(std::move(context_), workers_);
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (context_) giveBack(std::move(context_), workers_);
        context_ = std::move(other.context_);
        workers_ = other.workers_;
        error_ = other.error_;
    }
    return *this;
}

std::chrono::milliseconds setKeepWarm(std::chrono::milliseconds idle) noexcept {
    Pool& p = pool();
    std::vector<Idle> released;
    std::chrono::milliseconds old;
    {
        std::lock_guard lock(p.mutex);
        old = std::exchange(p.keep, idle);
        if (idle <= std::chrono::milliseconds::zero()) released.swap(p.idle);
    }
    p.changed.notify_all();  // the releasing thread looks at the new time
    return old;              // `released` goes here, outside the lock
}

std::size_t contextsMade() noexcept {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.made;
}

std::size_t idleContexts() noexcept {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.idle.size();
}

}  // namespace stamp::detail
