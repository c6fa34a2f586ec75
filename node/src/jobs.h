// Work the addon runs off the JavaScript thread: searches (mint, measureRate) on threads of their
// own, stopped and waited for when their Node environment goes away; verify on Node's pool.
#ifndef STAMP_NODE_JOBS_H
#define STAMP_NODE_JOBS_H

#include <napi.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "errors.h"

namespace stamp_node {

// A search's stop switch, and whether its thread is done with everything Node gave it.
struct Job {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;

    void finish() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
    }
    void stopAndWait() {
        stop.request_stop();
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished; });
    }
};

// The searches still running in one Node environment (the main thread or a worker), touched on
// its JavaScript thread only. When the environment goes away (a worker terminated), its
// searches are stopped and waited for, so none goes on burning processors for nobody.
struct Registry {
    std::set<std::shared_ptr<Job>> jobs;
};

inline void onTeardown(void* arg) {
    auto* registry = static_cast<Registry*>(arg);
    for (const auto& job : registry->jobs) job->stopAndWait();
    registry->jobs.clear();
}

inline Registry& registryOf(Napi::Env env) { return *env.GetInstanceData<Registry>(); }

// Starts `work(job, tsfn)` on a new thread, with `onEvent` callable from it through `tsfn`, and
// returns JavaScript's abort() for it. `work` must make its last call through `tsfn` before it
// returns; the thread then releases `tsfn` and marks the job finished.
template <class Work>
Napi::Value startJob(Napi::Env env, Napi::Function onEvent, const char* name, Work work) {
    auto job = std::make_shared<Job>();
    auto tsfn = Napi::ThreadSafeFunction::New(env, onEvent, name, 0, 1);
    try {
        std::thread([job, tsfn, work = std::move(work)]() mutable {
            work(*job, tsfn);
            tsfn.Release();
            job->finish();
        }).detach();
    } catch (const std::system_error& e) {
        tsfn.Release();
        throw makeError(env, e.code());
    }
    registryOf(env).jobs.insert(job);

    // abort() holds the job; a search that has finished ignores it.
    auto* held = new std::shared_ptr<Job>(job);
    auto abort = Napi::Function::New(
        env,
        [](const Napi::CallbackInfo& info) {
            static_cast<std::shared_ptr<Job>*>(info.Data())->get()->stop.request_stop();
        },
        "abort", held);
    abort.AddFinalizer([](Napi::Env, std::shared_ptr<Job>* p) { delete p; }, held);
    return abort;
}

// Called on the JavaScript thread with a search's outcome: the job leaves the registry.
inline void forget(Napi::Env env, const Job& job) {
    auto& jobs = registryOf(env).jobs;
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->get() == &job) {
            jobs.erase(it);
            return;
        }
    }
}

// mint(difficulty, resource, threads, maxMemory, timeoutMs, progress, onEvent) -> abort()
Napi::Value Mint(const Napi::CallbackInfo& info);
// searches(threads, maxMemory, difficulty) -> the 64 MiB arrays a mint takes
Napi::Value Searches(const Napi::CallbackInfo& info);
// measureRate(threads, maxMemory, sampleMs, onEvent) -> abort()
Napi::Value MeasureRate(const Napi::CallbackInfo& info);
// verify(stamp, resource, difficulty) -> Promise<clock>
Napi::Value Verify(const Napi::CallbackInfo& info);

}  // namespace stamp_node

#endif
