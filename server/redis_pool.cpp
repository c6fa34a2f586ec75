// The pool of connections to one Redis, and the retry of a request on a new connection.
#if STAMP_HAVE_REDIS
#include "server/redis_pool.h"

#include <algorithm>
#include <new>

namespace stamp::detail {
namespace {

constexpr int kAttempts = 3;

}  // namespace

RedisPool::RedisPool(Dial dial, std::chrono::milliseconds timeout, Setup setup)
    : dial_(std::move(dial)),
      timeout_(timeout),
      setup_(std::move(setup)),
      freed_(std::make_unique<std::condition_variable>()) {
    idle_.reserve(kMaxConnections);
}

bool RedisPool::execute(const std::string& request, std::span<RedisReply> replies, std::string& why,
                        bool& sent) {
    const auto start = RedisClock::now();
    const auto deadline = after(start, timeout_);
    std::unique_ptr<RedisConnection> c;
    unsigned generation = 0;
    if (!take(std::min(deadline, after(start, timeout_ / 2)), c, generation)) {
        why = "no connection of the pool came free in time";
        return false;
    }
    bool refused = false;  // Redis answered, and trying again won't help
    for (int attempt = 0; attempt < kAttempts && !refused && RedisClock::now() < deadline;
         ++attempt) {
        if (!c) {
            c = dial_(deadline, why);
            if (c && !setup_(*c, deadline, why, refused)) c.reset();
            // Of the generation its own set-up found (a new server retires the others).
            if (c) generation = currentGeneration();
        }
        if (c) {
            std::size_t written = 0;
            c->startRequest();
            bool ok = c->send(request, deadline, why, written);
            sent |= written > 0;
            for (std::size_t i = 0; ok && i < replies.size(); ++i)
                ok = (replies[i] = c->receive(deadline, why)) != nullptr;
            if (ok && generation != currentGeneration()) {
                // The server behind the address changed while this was sent: the answer may be
                // the old one's, whose writes the new one may lack.
                why = "the server changed during the request";
                give(nullptr, generation);
                return false;
            }
            if (ok) {
                why.clear();
                give(std::move(c), generation);
                return true;
            }
            c.reset();  // unusable after an error: the next attempt connects again
        }
    }
    if (why.empty()) why = "timed out";
    give(nullptr, generation);
    return false;
}

void RedisPool::reserve(unsigned concurrency) noexcept {
    std::lock_guard lock(mutex_);
    reserved_ = std::min<unsigned long long>(reserved_ + concurrency, kMaxConnections);
    maxOpen_ = std::clamp<unsigned>(static_cast<unsigned>(2 * reserved_), kMinConnections,
                                    kMaxConnections);
}

bool RedisPool::take(RedisClock::time_point deadline, std::unique_ptr<RedisConnection>& c,
                     unsigned& generation) {
    std::unique_lock lock(mutex_);
    if (!freed_->wait_until(lock, deadline, [this] { return !idle_.empty() || open_ < maxOpen_; }))
        return false;
    if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
    } else {
        ++open_;
    }
    generation = generation_;
    return true;
}

void RedisPool::give(std::unique_ptr<RedisConnection> c, unsigned generation) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (c && generation == generation_ && idle_.size() < kMaxConnections) {
            idle_.push_back(std::move(c));  // within the reserved room
        } else {
            --open_;
        }
    }
    freed_->notify_one();
}

unsigned RedisPool::currentGeneration() noexcept {
    std::lock_guard lock(mutex_);
    return generation_;
}

void RedisPool::dropAll() noexcept {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        open_ -= static_cast<unsigned>(idle_.size());
        idle_.clear();  // keeping its room, for give()
    }
    freed_->notify_all();
}

void RedisPool::lockForFork() noexcept { mutex_.lock(); }

void RedisPool::unlockAfterFork() noexcept { mutex_.unlock(); }

void RedisPool::dropInherited() noexcept {
    // Closing our copy of a descriptor leaves the parent's connection as it was.
    idle_.clear();
    open_ = 0;
    // The parent's threads may have been waiting on it: its state names waiters the child does
    // not have, so it is left, unused, rather than destroyed.
    if (auto* fresh = new (std::nothrow) std::condition_variable) {
        (void)freed_.release();
        freed_.reset(fresh);
    }
}

}  // namespace stamp::detail

#endif  // STAMP_HAVE_REDIS
