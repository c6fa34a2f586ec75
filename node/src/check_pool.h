// The threads a Verifier's checks run on.
#ifndef STAMP_NODE_CHECK_POOL_H
#define STAMP_NODE_CHECK_POOL_H

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace stamp_node {

// The threads a Verifier's checks run on: a fixed number, started as checks need them and kept
// until the Verifier is let go, then ended once the checks queued for them are done. A check may
// wait on the store or for a derivation slot (up to maxWait), so there are more threads than
// slots, but a flood of checks waits in the queue, not in thousands of threads. Each thread holds
// the pool; nothing joins them, so the last reference may go on any thread.
class CheckPool : public std::enable_shared_from_this<CheckPool> {
  public:
    explicit CheckPool(unsigned threads) : size_(threads) {}

    // Queues `task`, called as task(behind) with behind true when it had to wait for a thread
    // busy with another task; false when no thread runs and none could be started.
    bool post(std::function<void(bool)> task) {
        std::unique_lock lock(mutex_);
        if (idle_ + starting_ < queue_.size() + 1 && threads_ < size_) {
            try {
                std::thread([self = shared_from_this()] { self->run(); }).detach();
                ++threads_;
                ++starting_;
            } catch (const std::system_error&) {
                if (threads_ == 0) return false;
            }
        }
        // Behind: more tasks queued than threads free or on their way to take one.
        const bool behind = queue_.size() + 1 > idle_ + starting_;
        queue_.push_back({std::move(task), behind});
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) break;  // closing, and nothing left to do
            {
                auto item = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                item.task(item.behind);
            }  // gone before the lock is taken again: it may hold the last reference to its owner
            lock.lock();
        }
        --threads_;
    }

    struct Item {
        std::function<void(bool)> task;
        bool behind = false;
    };
    const unsigned size_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> queue_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
    unsigned starting_ = 0;  // started, not yet waiting for a task
    bool closing_ = false;
};

// Twice the processors, 4 to 64: enough that checks waiting on the store leave threads for those
// that can derive, few enough that a flood costs no more than the queue's entries.
inline unsigned checkThreads() {
    return std::clamp(2 * std::thread::hardware_concurrency(), 4u, 64u);
}

}  // namespace stamp_node

#endif
