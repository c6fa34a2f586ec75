// fork() for objects that hold connections, locks or per-process secrets: a child must neither
// write on its parent's sockets nor reuse what must be drawn once per process. Inside the library.
#ifndef STAMP_SERVER_AT_FORK_H
#define STAMP_SERVER_AT_FORK_H

#include <cstdint>

namespace stamp::detail {

// Which process this is, for what was made before a fork() (threads, the spends the parent
// remembers) to tell: 0 in the process that first asked, one more in each child forked since
// (from any thread). Cheap: one relaxed load after the first call.
std::uint64_t processGeneration() noexcept;

// What an object does around each fork() of the process while it is registered.
class ForkAware {
  public:
    // Takes every lock the object has (fork() goes on once all are held, so the child inherits
    // none held by a thread it does not have).
    virtual void prepareFork() noexcept = 0;
    // In the parent: releases them.
    virtual void parentAfterFork() noexcept = 0;
    // In the child, its only thread: resets what the child must not share, then releases them.
    virtual void childAfterFork() noexcept = 0;

  protected:
    ~ForkAware() = default;
};

// Registers `object` for its own lifetime: make it the last member of the object it names, so
// that it is registered once the others are made and unregistered before they go.
class AtFork {
  public:
    explicit AtFork(ForkAware& object);
    ~AtFork();
    AtFork(const AtFork&) = delete;
    AtFork& operator=(const AtFork&) = delete;

  private:
    ForkAware& object_;
};

}  // namespace stamp::detail

#endif
