// The Node-API face of the stamp library. Each call copies its arguments, does its work on
// another thread and hands the result back on the JavaScript thread. Argument checking, the
// Promises and AbortSignal live in index.js; this file trusts the types index.js gives it.
//
//   verify(stamp, resource, difficulty) -> Promise<clock>      on Node's thread pool
//   mint(difficulty, resource, threads, timeoutMs, progress, onEvent) -> abort()
//   measureRate(threads, sampleMs, onEvent) -> abort()         on a thread of their own
//   new Verifier(options); check(stamp, resource, onDone); close()
//
// A search runs on a thread of its own rather than on Node's four-thread pool, which it would
// hold for as long as it runs (file system and DNS calls wait behind it). A Verifier's checks
// do too: each may wait up to maxWait for one of the Verifier's derivation slots, and waiting
// in the pool's queue would not count against maxWait.
#include <errno.h>
#include <napi.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "challenges.h"
#include "stamp.h"

namespace {

// ---- Errors -----------------------------------------------------------------------------------

// The name JavaScript sees as `code` for a library error, and whether it is a system error (which
// also carries `errno`, as Node's own system errors do): the library's own spelling
// (stamp::codeName), which every binding uses; the POSIX symbols of system errors are the ones
// Node's system errors carry, with ENOTSUP for Linux's EOPNOTSUPP too, as Node says.
struct CodeName {
    std::string name;
    bool system = false;
};

CodeName codeName(const std::error_code& err) {
    const bool system =
        err.category() == std::generic_category() || err.category() == std::system_category();
    if (system && err.value() == ENOTSUP) return {"ENOTSUP", true};
    const std::string_view name = stamp::codeName(err);
    if (!name.empty()) return {std::string(name), system};
    std::string other(err.category().name());
    other += ':';
    other += std::to_string(err.value());
    return {other, false};
}

Napi::Error makeError(Napi::Env env, const std::error_code& err) {
    Napi::Error error = Napi::Error::New(env, err.message());
    const CodeName code = codeName(err);
    error.Set("code", code.name);
    if (code.system) error.Set("errno", static_cast<double>(err.value()));
    return error;
}

// table() -> the library's table of codes, messages and limits (stamp::TableJson), parsed.
Napi::Value Table(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::string_view json = stamp::TableJson();
    if (json.empty())
        return makeError(env, std::make_error_code(std::errc::not_enough_memory)).Value();
    Napi::Object JSON = env.Global().Get("JSON").As<Napi::Object>();
    return JSON.Get("parse").As<Napi::Function>().Call(
        JSON, {Napi::String::New(env, json.data(), json.size())});
}

// errorNames() -> [[library name, code], ...]: every stamp::errc, then the system errors the
// library's calls document, each with the `code` a rejection carries for it, from the library's
// table. It is what the package's `codes` table is made of, so that table cannot differ from what
// the calls reject with.
Napi::Value ErrorNames(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const Napi::Value parsed = Table(info);
    if (parsed.IsNull() || !parsed.IsObject()) return parsed;
    const Napi::Object table = parsed.As<Napi::Object>();
    auto list = Napi::Array::New(env);
    auto add = [&](const Napi::Value& key, const Napi::Value& code) {
        auto pair = Napi::Array::New(env, 2);
        pair.Set(0u, key);
        pair.Set(1u, code);
        list.Set(list.Length(), pair);
    };
    const Napi::Array codes = table.Get("codes").As<Napi::Array>();
    for (std::uint32_t i = 0; i < codes.Length(); ++i) {
        const Napi::Object c = codes.Get(i).As<Napi::Object>();
        add(c.Get("name"), c.Get("name"));
    }
    const Napi::Array system = table.Get("system").As<Napi::Array>();
    for (std::uint32_t i = 0; i < system.Length(); ++i) {
        const Napi::Object c = system.Get(i).As<Napi::Object>();
        add(c.Get("errc"), c.Get("code"));
    }
    return list;
}

// A stamp's text, converted only as far as it could be a stamp: longer text is refused as
// malformed by the library whatever follows, so a 100 MB string costs no more than a short one.
// (A stamp is at most 121 characters; 256 bytes of UTF-8 hold any text of that many.)
std::string stampOf(const Napi::Value& value) {
    char text[257];
    std::size_t length = 0;
    napi_status status = napi_get_value_string_utf8(value.Env(), value, text, sizeof text, &length);
    NAPI_THROW_IF_FAILED(value.Env(), status, std::string());
    return {text, length};
}

std::string bytesOf(const Napi::Value& value) {
    const auto bytes = value.As<Napi::Uint8Array>();
    return {reinterpret_cast<const char*>(bytes.Data()), bytes.ByteLength()};
}

// ---- Searches on threads of their own ---------------------------------------------------------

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

void onTeardown(void* arg) {
    auto* registry = static_cast<Registry*>(arg);
    for (const auto& job : registry->jobs) job->stopAndWait();
    registry->jobs.clear();
}

Registry& registryOf(Napi::Env env) { return *env.GetInstanceData<Registry>(); }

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
void forget(Napi::Env env, const Job& job) {
    auto& jobs = registryOf(env).jobs;
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->get() == &job) {
            jobs.erase(it);
            return;
        }
    }
}

// Calls a JavaScript function from a thread-safe function's callback, where a thrown exception
// must become a pending JavaScript one rather than leave through Node's C code.
void callSafely(Napi::Function fn, std::initializer_list<napi_value> args) {
    try {
        fn.Call(args);
    } catch (const Napi::Error& e) {
        e.ThrowAsJavaScriptException();
    }
}

napi_value errorOrNull(Napi::Env env, const std::error_code& err) {
    return err ? makeError(env, err).Value() : env.Null();
}

constexpr double kProgressEvent = 0;
constexpr double kDoneEvent = 1;

// mint(difficulty, resource, threads, maxMemory, timeoutMs (< 0: none), progress (bool), onEvent)
// onEvent(0, attempts, elapsedSeconds, attemptsPerSecond, expectedAttempts) a few times a second,
// then onEvent(1, error or null, stamp) once.
Napi::Value Mint(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const auto difficulty = static_cast<std::uint64_t>(info[0].As<Napi::Number>().Int64Value());
    std::string resource = bytesOf(info[1]);
    const unsigned threads = info[2].As<Napi::Number>().Uint32Value();
    const auto maxMemory = static_cast<std::size_t>(info[3].As<Napi::Number>().Int64Value());
    const double timeoutMs = info[4].As<Napi::Number>().DoubleValue();
    const bool progress = info[5].ToBoolean();

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs >= 0) {
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double, std::milli>(timeoutMs));
    }
    auto work = [difficulty, resource = std::move(resource), threads, maxMemory, deadline,
                 progress](Job& job, Napi::ThreadSafeFunction& tsfn) {
        stamp::MintOptions options;
        options.threads = threads;
        options.maxMemory = maxMemory;
        options.stop = job.stop.get_token();
        options.deadline = deadline;
        if (progress) {
            options.onProgress = [&tsfn](const stamp::Progress& p) {
                auto* copy = new stamp::Progress(p);
                auto deliver = [](Napi::Env env, Napi::Function fn, stamp::Progress* p) {
                    std::unique_ptr<stamp::Progress> owned(p);
                    if (!env) return;
                    callSafely(fn, {Napi::Number::New(env, kProgressEvent),
                                    Napi::Number::New(env, static_cast<double>(p->attempts)),
                                    Napi::Number::New(env, p->elapsed.count()),
                                    Napi::Number::New(env, p->attemptsPerSecond),
                                    Napi::Number::New(env, p->expectedAttempts)});
                };
                if (tsfn.NonBlockingCall(copy, deliver) != napi_ok) delete copy;
            };
        }
        using Outcome = std::pair<std::string, std::error_code>;
        auto* outcome = new Outcome(stamp::Mint(difficulty, resource, options));
        auto deliver = [&job](Napi::Env env, Napi::Function fn, Outcome* o) {
            std::unique_ptr<Outcome> owned(o);
            if (!env) return;
            forget(env, job);
            callSafely(fn, {Napi::Number::New(env, kDoneEvent), errorOrNull(env, o->second),
                            Napi::String::New(env, o->first)});
        };
        if (tsfn.BlockingCall(outcome, deliver) != napi_ok) delete outcome;
    };
    return startJob(env, info[6].As<Napi::Function>(), "stamp.mint", std::move(work));
}

// searches(threads, maxMemory, difficulty) -> how many searches, each with a 64 MiB array, Mint
// runs for these options here: what a mint takes from the process's memory budget.
Napi::Value Searches(const Napi::CallbackInfo& info) {
    stamp::MintOptions options;
    options.threads = info[0].As<Napi::Number>().Uint32Value();
    options.maxMemory = static_cast<std::size_t>(info[1].As<Napi::Number>().Int64Value());
    const auto difficulty = static_cast<std::uint64_t>(info[2].As<Napi::Number>().Int64Value());
    return Napi::Number::New(info.Env(), stamp::PlanMint(options, difficulty).searches);
}

// measureRate(threads, maxMemory, sampleMs, onEvent): onEvent(1, error or null,
// attemptsPerSecond) once.
Napi::Value MeasureRate(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const unsigned threads = info[0].As<Napi::Number>().Uint32Value();
    const auto maxMemory = static_cast<std::size_t>(info[1].As<Napi::Number>().Int64Value());
    const auto sample = std::chrono::milliseconds(info[2].As<Napi::Number>().Int64Value());
    auto work = [threads, maxMemory, sample](Job& job, Napi::ThreadSafeFunction& tsfn) {
        stamp::MintOptions options;
        options.threads = threads;
        options.maxMemory = maxMemory;
        options.stop = job.stop.get_token();
        using Outcome = std::pair<double, std::error_code>;
        auto* outcome = new Outcome(stamp::MeasureRate(options, sample));
        auto deliver = [&job](Napi::Env env, Napi::Function fn, Outcome* o) {
            std::unique_ptr<Outcome> owned(o);
            if (!env) return;
            forget(env, job);
            callSafely(fn, {Napi::Number::New(env, kDoneEvent), errorOrNull(env, o->second),
                            Napi::Number::New(env, o->first)});
        };
        if (tsfn.BlockingCall(outcome, deliver) != napi_ok) delete outcome;
    };
    return startJob(env, info[3].As<Napi::Function>(), "stamp.measureRate", std::move(work));
}

// ---- verify -----------------------------------------------------------------------------------

// One derivation at most, so it runs on Node's thread pool, which also bounds how many 64 MiB
// arrays a burst of calls can hold at once (four, by default).
class VerifyWork final : public Napi::AsyncWorker {
  public:
    VerifyWork(Napi::Env env, std::string stamp, std::string resource, std::uint64_t difficulty)
        : Napi::AsyncWorker(env, "stamp.verify"),
          deferred_(Napi::Promise::Deferred::New(env)),
          stamp_(std::move(stamp)),
          resource_(std::move(resource)),
          difficulty_(difficulty) {}

    Napi::Promise promise() const { return deferred_.Promise(); }

    void Execute() override {
        std::tie(clock_, err_) = stamp::Verify(stamp_, resource_, difficulty_);
    }

    void OnOK() override {
        if (err_) {
            deferred_.Reject(makeError(Env(), err_).Value());
        } else {
            deferred_.Resolve(Napi::Number::New(Env(), static_cast<double>(clock_)));
        }
    }

  private:
    Napi::Promise::Deferred deferred_;
    std::string stamp_;
    std::string resource_;
    std::uint64_t difficulty_;
    std::int64_t clock_ = 0;
    std::error_code err_;
};

// verify(stamp, resource, difficulty) -> Promise<number>
Napi::Value Verify(const Napi::CallbackInfo& info) {
    auto* work =
        new VerifyWork(info.Env(), stampOf(info[0]), bytesOf(info[1]),
                       static_cast<std::uint64_t>(info[2].As<Napi::Number>().Int64Value()));
    work->Queue();  // the worker deletes itself once it has settled the promise
    return work->promise();
}

// ---- Verifier ---------------------------------------------------------------------------------

// A spent store that is a JavaScript object's: lookup(key) and spend(key, expiry), each a
// Promise of a boolean. A check's thread asks the JavaScript thread to make the call and waits
// for the Promise to settle; the JavaScript thread never waits. index.js turns each outcome into
// one of the numbers below, so a store that throws, rejects or answers something else than a
// boolean makes the check store_unavailable; so does one that has not settled in kStoreWait.
class JsStore final : public stamp::SpentStore {
  public:
    static constexpr int kNo = 0;           // lookup: not spent; spend: recorded
    static constexpr int kYes = 1;          // lookup: spent; spend: spent already
    static constexpr int kUnavailable = 2;  // it threw, rejected or said something else
    static constexpr auto kStoreWait = std::chrono::seconds(5);

    // `call(op, key, expiry, done)` is index.js's: op 0 looks up, 1 spends; done(outcome).
    JsStore(Napi::Env env, Napi::Function call)
        : tsfn_(Napi::ThreadSafeFunction::New(env, call, "stamp.Verifier.store", 0, 1)),
          guard_(std::make_shared<Guard>()) {
        tsfn_.Unref(env);  // an idle Verifier does not keep the process alive; a check does
        // The thread-safe function goes with the environment (a worker terminated), while this
        // store may live on in a check's thread: from then on it is not touched. Added after the
        // function, so run before its own clean-up.
        auto* held = new std::shared_ptr<Guard>(guard_);
        napi_add_env_cleanup_hook(
            env,
            [](void* arg) {
                auto* guard = static_cast<std::shared_ptr<Guard>*>(arg);
                {
                    std::lock_guard lock((*guard)->mutex);
                    (*guard)->gone = true;
                    for (const auto& r : (*guard)->waiting) settle(*r, kUnavailable);
                }
                delete guard;
            },
            held);
    }
    ~JsStore() override {
        std::lock_guard lock(guard_->mutex);
        if (!guard_->gone) tsfn_.Release();
    }

    std::error_code lookup(std::string_view key) noexcept override {
        switch (ask(0, key, 0)) {
            case kNo:
                return {};
            case kYes:
                return stamp::errc::replayed;
        }
        return stamp::errc::store_unavailable;
    }

    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        switch (ask(1, key, expiry)) {
            case kNo:
                return {};
            case kYes:
                return stamp::errc::replayed;
        }
        return stamp::errc::store_unavailable;
    }

  private:
    struct Request;
    struct Guard {
        std::mutex mutex;
        bool gone = false;  // the environment went away
        // Calls waiting for their Promise: answered kUnavailable when the environment goes, so
        // that its checks, which it waits for, end at once.
        std::set<std::shared_ptr<Request>> waiting;
    };

    // One call's question and answer; held by the waiting thread and by `done`, whichever
    // lets go last.
    struct Request {
        int op = 0;
        std::string key;
        std::int64_t expiry = 0;
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<int> outcome;
    };

    int ask(int op, std::string_view key, std::int64_t expiry) noexcept {
        try {
            auto request = std::make_shared<Request>();
            request->op = op;
            request->key = std::string(key);
            request->expiry = expiry;
            auto* held = new std::shared_ptr<Request>(request);
            auto deliver = [](Napi::Env env, Napi::Function call, std::shared_ptr<Request>* held) {
                if (!env) {
                    settle(**held, kUnavailable);
                    delete held;
                    return;
                }
                const std::shared_ptr<Request>& r = *held;
                auto done = Napi::Function::New(
                    env,
                    [](const Napi::CallbackInfo& info) {
                        auto* r = static_cast<std::shared_ptr<Request>*>(info.Data());
                        settle(**r, info[0].IsNumber() ? info[0].As<Napi::Number>().Int32Value()
                                                       : kUnavailable);
                    },
                    "done", held);
                done.AddFinalizer([](Napi::Env, std::shared_ptr<Request>* p) { delete p; }, held);
                try {
                    call.Call({Napi::Number::New(env, r->op), Napi::String::New(env, r->key),
                               Napi::Number::New(env, static_cast<double>(r->expiry)), done});
                } catch (const Napi::Error&) {
                    settle(*r, kUnavailable);  // index.js catches; this is the last resort
                }
            };
            {
                // Queued without waiting (the queue has no bound), so the guard is held briefly.
                std::lock_guard guard(guard_->mutex);
                if (guard_->gone || tsfn_.BlockingCall(held, deliver) != napi_ok) {
                    delete held;
                    return kUnavailable;
                }
                guard_->waiting.insert(request);
            }
            int outcome = kUnavailable;
            {
                std::unique_lock lock(request->mutex);
                if (request->settled.wait_for(lock, kStoreWait,
                                              [&] { return request->outcome.has_value(); }))
                    outcome = *request->outcome;
            }
            std::lock_guard guard(guard_->mutex);
            guard_->waiting.erase(request);
            return outcome;
        } catch (...) {
            return kUnavailable;
        }
    }

    static void settle(Request& r, int outcome) {
        {
            std::lock_guard lock(r.mutex);
            if (r.outcome) return;
            r.outcome = outcome;
        }
        r.settled.notify_all();
    }

    Napi::ThreadSafeFunction tsfn_;
    std::shared_ptr<Guard> guard_;
};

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
        bool started = false;
        if (idle_ < queue_.size() + 1 && threads_ < size_) {
            try {
                std::thread([self = shared_from_this()] { self->run(); }).detach();
                ++threads_;
                started = true;
            } catch (const std::system_error&) {
                if (threads_ == 0) return false;
            }
        }
        const bool behind = queue_.size() + 1 > idle_ + (started ? 1 : 0);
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
    bool closing_ = false;
};

// Twice the processors, 4 to 64: enough that checks waiting on the store leave threads for those
// that can derive, few enough that a flood costs no more than the queue's entries.
unsigned checkThreads() { return std::clamp(2 * std::thread::hardware_concurrency(), 4u, 64u); }

// What a check's task holds: the C++ Verifier stays alive until the last check using it is done,
// whatever happens to the JavaScript object meanwhile (close(), garbage collection).
struct Shared {
    explicit Shared(stamp::VerifierOptions options)
        : difficulty(options.difficulty),
          maxWait(options.maxWait),
          store(options.spent),
          verifier(std::move(options)),
          pool(std::make_shared<CheckPool>(checkThreads())) {}
    ~Shared() { pool->close(); }
    const std::uint64_t difficulty;
    const std::chrono::milliseconds maxWait;
    const std::shared_ptr<stamp::SpentStore> store;  // null: the Verifier's own, in memory
    stamp::Verifier verifier;
    std::shared_ptr<CheckPool> pool;
    std::atomic<unsigned> inFlight{0};
};

// Checks queued or running past this many on one Verifier are refused as busy at once: the
// slots are what limits the work, and a flood must not grow the queue without end.
constexpr unsigned kMaxInFlight = stamp::limits::kMaxInFlight;

class VerifierWrap final : public Napi::ObjectWrap<VerifierWrap> {
  public:
    static Napi::Function define(Napi::Env env) {
        return DefineClass(env, "Verifier",
                           {InstanceMethod<&VerifierWrap::check>("check"),
                            InstanceMethod<&VerifierWrap::status>("status"),
                            InstanceMethod<&VerifierWrap::close>("close")});
    }

    // new Verifier({difficulty, maxAge, maxSkew, concurrency, maxWait, redis, store}), all
    // numbers checked by index.js; redis a string or undefined; store index.js's function that
    // calls the user's store, or undefined.
    explicit VerifierWrap(const Napi::CallbackInfo& info) : Napi::ObjectWrap<VerifierWrap>(info) {
        Napi::Env env = info.Env();
        const auto o = info[0].As<Napi::Object>();
        auto number = [&](const char* key) { return o.Get(key).As<Napi::Number>().Int64Value(); };
        stamp::VerifierOptions options;
        options.difficulty = static_cast<std::uint64_t>(number("difficulty"));
        options.maxAge = std::chrono::seconds(number("maxAge"));
        options.maxSkew = std::chrono::seconds(number("maxSkew"));
        options.concurrency = static_cast<unsigned>(number("concurrency"));
        options.maxWait = std::chrono::milliseconds(number("maxWait"));
        options.challenges = stamp_node::challengesOf(o.Get("challenges"));
        challenges_ = options.challenges;
        const Napi::Value redis = o.Get("redis");
        const Napi::Value store = o.Get("store");
        if (store.IsFunction()) {
            options.spent = std::make_shared<JsStore>(env, store.As<Napi::Function>());
        } else if (redis.IsString()) {
            auto [store, err] = stamp::RedisSpentStore(redis.As<Napi::String>().Utf8Value());
            if (err) throw makeError(env, err);
            options.spent = std::move(store);
        }
        shared_ = std::make_shared<Shared>(std::move(options));
    }

  private:
    // check(stamp, resource, client (a string, empty for none), onDone): onDone(error or null,
    // clock) once, on this thread.
    Napi::Value check(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        if (!shared_) {
            Napi::Error closed = Napi::Error::New(env, "the Verifier is closed");
            closed.Set("code", "ERR_INVALID_STATE");
            throw closed;
        }
        std::string stamp = stampOf(info[0]);
        std::string resource = bytesOf(info[1]);
        std::string client = info[2].As<Napi::String>().Utf8Value();
        auto onDone = info[3].As<Napi::Function>();

        using Outcome = std::pair<std::int64_t, std::error_code>;
        auto settleNow = [&](std::error_code err) {
            onDone.Call({makeError(env, err).Value(), Napi::Number::New(env, 0)});
            return env.Undefined();
        };
        if (auto err = stamp_node::checkChallenge(challenges_.get(), resource))
            return settleNow(err);
        if (auto err = stamp::Precheck(stamp, shared_->difficulty)) return settleNow(err);
        if (shared_->inFlight.fetch_add(1) >= kMaxInFlight) {
            shared_->inFlight.fetch_sub(1);
            return settleNow(stamp::errc::busy);
        }
        auto tsfn = Napi::ThreadSafeFunction::New(env, onDone, "stamp.Verifier.check", 0, 1);
        const auto queued = std::chrono::steady_clock::now();
        // Registered as a search is: a Node environment that goes away (a worker terminated)
        // waits for its checks, since their thread-safe functions go with it.
        auto job = std::make_shared<Job>();
        auto task = [shared = shared_, tsfn, job, stamp = std::move(stamp),
                     resource = std::move(resource), client = std::move(client),
                     queued](bool behind) mutable {
            // Time queued behind other checks is time waiting for a slot: past maxWait, the
            // answer is busy.
            const bool late = behind && std::chrono::steady_clock::now() - queued > shared->maxWait;
            auto* outcome = late ? new Outcome(0, stamp::errc::busy)
                                 : new Outcome(shared->verifier.check(stamp, resource, client));
            shared->inFlight.fetch_sub(1);
            auto deliver = [job](Napi::Env env, Napi::Function fn, Outcome* o) {
                std::unique_ptr<Outcome> owned(o);
                if (!env) return;
                forget(env, *job);
                callSafely(fn, {errorOrNull(env, o->second),
                                Napi::Number::New(env, static_cast<double>(o->first))});
            };
            if (tsfn.BlockingCall(outcome, deliver) != napi_ok) delete outcome;
            tsfn.Release();
            job->finish();
        };
        if (!shared_->pool->post(std::move(task))) {
            // No thread to be had: as refused as a full house.
            tsfn.Release();
            shared_->inFlight.fetch_sub(1);
            return settleNow(stamp::errc::busy);
        }
        registryOf(env).jobs.insert(std::move(job));
        return env.Undefined();
    }

    // status(onDone): onDone(error or null, detail) once, on this thread: whether the spent store
    // answers now (asked on a check thread: it may take up to the store's timeout), and why not.
    Napi::Value status(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        auto onDone = info[0].As<Napi::Function>();
        using Outcome = stamp::StoreStatus;
        auto tsfn = Napi::ThreadSafeFunction::New(env, onDone, "stamp.Verifier.status", 0, 1);
        auto job = std::make_shared<Job>();  // as a check's
        auto task = [shared = shared_, tsfn, job](bool) mutable {
            auto* outcome =
                new Outcome(shared->store ? shared->store->status() : stamp::StoreStatus{});
            auto deliver = [job](Napi::Env env, Napi::Function fn, Outcome* o) {
                std::unique_ptr<Outcome> owned(o);
                if (!env) return;
                forget(env, *job);
                callSafely(fn, {errorOrNull(env, o->error), Napi::String::New(env, o->detail)});
            };
            if (tsfn.BlockingCall(outcome, deliver) != napi_ok) delete outcome;
            tsfn.Release();
            job->finish();
        };
        if (!shared_->pool->post(std::move(task))) {
            tsfn.Release();
            throw makeError(env, std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        registryOf(env).jobs.insert(std::move(job));
        return env.Undefined();
    }

    // Lets go of the C++ Verifier; checks still running keep it until they are done.
    Napi::Value close(const Napi::CallbackInfo& info) {
        shared_.reset();
        return info.Env().Undefined();
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const stamp::Challenges> challenges_;
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    auto* registry = new Registry;
    env.SetInstanceData(registry);  // deleted with the environment
    napi_add_env_cleanup_hook(env, onTeardown, registry);
    exports.Set("verify", Napi::Function::New(env, Verify, "verify"));
    exports.Set("mint", Napi::Function::New(env, Mint, "mint"));
    exports.Set("measureRate", Napi::Function::New(env, MeasureRate, "measureRate"));
    exports.Set("Verifier", VerifierWrap::define(env));
    exports.Set("searches", Napi::Function::New(env, Searches, "searches"));
    exports.Set("errorNames", Napi::Function::New(env, ErrorNames, "errorNames"));
    exports.Set("table", Napi::Function::New(env, Table, "table"));
    stamp_node::registerChallenges(env, exports);
    return exports;
}

}  // namespace

NODE_API_MODULE(stamp, Init)
