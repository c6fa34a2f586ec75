// The Redis store's connections: a pool made on demand, and each request sent with retries, all
// within the operation's one deadline. Inside the library; built only with hiredis.
//
// One connection behind a mutex would queue every calling thread behind the slowest answer, so
// connections are pooled. Waiting for one of them has a bound of its own (half the timeout);
// connecting, the connection's set-up, the request and its whole reply fit within the timeout.
#ifndef STAMP_SERVER_REDIS_POOL_H
#define STAMP_SERVER_REDIS_POOL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/redis_connection.h"

namespace stamp::detail {

class RedisPool {
  public:
    // Readies a new connection by the deadline (SELECT, the store's checks); false with `why`
    // set, and `refused` when Redis answered and trying again cannot help.
    using Setup =
        std::function<bool(RedisConnection&, RedisClock::time_point, std::string&, bool&)>;
    // Connects to where the requests go now, by the deadline; null with `why` set.
    using Dial =
        std::function<std::unique_ptr<RedisConnection>(RedisClock::time_point, std::string&)>;

    RedisPool(Dial dial, std::chrono::milliseconds timeout, Setup setup);

    // Sends `request` and reads one reply into each of `replies` by the deadline, on a pooled
    // connection or new ones: a connection that fails is dropped and the request sent again on
    // a new one while time is left. `sent` tells whether any byte of it left (it may have run).
    bool execute(const std::string& request, std::span<RedisReply> replies, std::string& why,
                 bool& sent);

    // Room for `concurrency` more callers at once: twice that many connections in all, at least
    // kMinConnections, at most kMaxConnections.
    void reserve(unsigned concurrency) noexcept;

    // Closes the idle connections and retires those in use (closed when given back; a request
    // on one whose answer comes after this fails): the server behind them is no longer the one
    // to write to.
    void dropAll() noexcept;

    // Around fork(): the pool's lock taken before, released after; in the child, the connections
    // it inherited are closed unused (they are the parent's: a write on one would mix the two
    // processes' requests) and the places of those in use by the parent's threads freed.
    void lockForFork() noexcept;
    void unlockAfterFork() noexcept;
    void dropInherited() noexcept;

    static constexpr unsigned kMinConnections = 8, kMaxConnections = 256;

  private:
    unsigned currentGeneration() noexcept;
    bool take(RedisClock::time_point deadline, std::unique_ptr<RedisConnection>& c,
              unsigned& generation);
    void give(std::unique_ptr<RedisConnection> c, unsigned generation) noexcept;

    const Dial dial_;
    const std::chrono::milliseconds timeout_;
    const Setup setup_;

    std::mutex mutex_;
    // Replaced in a child: the parent's waiters are not there to be woken.
    std::unique_ptr<std::condition_variable> freed_;
    std::vector<std::unique_ptr<RedisConnection>> idle_;  // all of the current generation
    unsigned open_ = 0;  // connections idle or in use, and places held for one being made
    unsigned maxOpen_ = kMinConnections;
    unsigned long long reserved_ = 0;
    unsigned generation_ = 0;  // of the connections made since the last dropAll()
};

}  // namespace stamp::detail

#endif
