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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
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

// The library's refusals by their names in stamp::errc, which is what JavaScript sees as `code`.
const char* stampErrorName(int value) noexcept {
    switch (static_cast<stamp::errc>(value)) {
        case stamp::errc::malformed:
            return "malformed";
        case stamp::errc::below_required:
            return "below_required";
        case stamp::errc::prefix_missing:
            return "prefix_missing";
        case stamp::errc::digest_mismatch:
            return "digest_mismatch";
        case stamp::errc::stale:
            return "stale";
        case stamp::errc::from_future:
            return "from_future";
        case stamp::errc::replayed:
            return "replayed";
        case stamp::errc::busy:
            return "busy";
        case stamp::errc::store_unavailable:
            return "store_unavailable";
        case stamp::errc::challenge_invalid:
            return "challenge_invalid";
        case stamp::errc::challenge_expired:
            return "challenge_expired";
    }
    return nullptr;
}

// System errors (out of memory, a failed random source, a timeout) get the errno names Node's
// own system errors carry: 'ENOMEM', 'EIO', 'ETIMEDOUT', 'ECANCELED'.
std::string errnoName(int value) {
    if (value == ENOTSUP) return "ENOTSUP";  // Linux's EOPNOTSUPP too; Node says ENOTSUP
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* name = ::strerrorname_np(value)) return name;
#endif
    char name[16];
    std::snprintf(name, sizeof name, "E%d", value);
    return name;
}

Napi::Error makeError(Napi::Env env, const std::error_code& err) {
    Napi::Error error = Napi::Error::New(env, err.message());
    if (err.category() == stamp::category() && stampErrorName(err.value())) {
        error.Set("code", stampErrorName(err.value()));
    } else if (err.category() == std::generic_category() ||
               err.category() == std::system_category()) {
        error.Set("code", errnoName(err.value()));
        error.Set("errno", static_cast<double>(err.value()));
    } else {
        error.Set("code", std::string(err.category().name()) + ":" + std::to_string(err.value()));
    }
    return error;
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

// mint(difficulty, resource, threads, timeoutMs (< 0: none), progress (bool), onEvent)
// onEvent(0, attempts, elapsedSeconds, attemptsPerSecond, expectedAttempts) a few times a second,
// then onEvent(1, error or null, stamp) once.
Napi::Value Mint(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const auto difficulty = static_cast<std::uint64_t>(info[0].As<Napi::Number>().Int64Value());
    std::string resource = bytesOf(info[1]);
    const unsigned threads = info[2].As<Napi::Number>().Uint32Value();
    const double timeoutMs = info[3].As<Napi::Number>().DoubleValue();
    const bool progress = info[4].ToBoolean();

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs >= 0) {
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double, std::milli>(timeoutMs));
    }
    auto work = [difficulty, resource = std::move(resource), threads, deadline, progress](
                    Job& job, Napi::ThreadSafeFunction& tsfn) {
        stamp::MintOptions options;
        options.threads = threads;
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
    return startJob(env, info[5].As<Napi::Function>(), "stamp.mint", std::move(work));
}

// measureRate(threads, sampleMs, onEvent): onEvent(1, error or null, attemptsPerSecond) once.
Napi::Value MeasureRate(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const unsigned threads = info[0].As<Napi::Number>().Uint32Value();
    const auto sample = std::chrono::milliseconds(info[1].As<Napi::Number>().Int64Value());
    auto work = [threads, sample](Job& job, Napi::ThreadSafeFunction& tsfn) {
        stamp::MintOptions options;
        options.threads = threads;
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
    return startJob(env, info[2].As<Napi::Function>(), "stamp.measureRate", std::move(work));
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
        new VerifyWork(info.Env(), info[0].As<Napi::String>().Utf8Value(), bytesOf(info[1]),
                       static_cast<std::uint64_t>(info[2].As<Napi::Number>().Int64Value()));
    work->Queue();  // the worker deletes itself once it has settled the promise
    return work->promise();
}

// ---- Verifier ---------------------------------------------------------------------------------

// What a check's thread holds: the C++ Verifier stays alive until the last check using it is
// done, whatever happens to the JavaScript object meanwhile (close(), garbage collection).
struct Shared {
    explicit Shared(stamp::VerifierOptions options) : verifier(std::move(options)) {}
    stamp::Verifier verifier;
    std::atomic<unsigned> inFlight{0};
};

// Checks past this many at once on one Verifier are refused as busy at once rather than each
// given a thread to wait on: the slots are what limits the work, and a flood must not turn into
// thousands of waiting threads.
constexpr unsigned kMaxInFlight = 1024;

class VerifierWrap final : public Napi::ObjectWrap<VerifierWrap> {
  public:
    static Napi::Function define(Napi::Env env) {
        return DefineClass(env, "Verifier",
                           {InstanceMethod<&VerifierWrap::check>("check"),
                            InstanceMethod<&VerifierWrap::close>("close")});
    }

    // new Verifier({difficulty, maxAge, maxSkew, concurrency, maxWait, redis}), all numbers
    // checked by index.js; redis a string or undefined.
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
        const Napi::Value redis = o.Get("redis");
        if (redis.IsString()) {
            auto [store, err] = stamp::RedisSpentStore(redis.As<Napi::String>().Utf8Value());
            if (err) throw makeError(env, err);
            options.spent = std::move(store);
        }
        shared_ = std::make_shared<Shared>(std::move(options));
    }

  private:
    // check(stamp, resource, onDone): onDone(error or null, clock) once, on this thread.
    Napi::Value check(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        if (!shared_) throw Napi::Error::New(env, "the Verifier is closed");
        std::string stamp = info[0].As<Napi::String>().Utf8Value();
        std::string resource = bytesOf(info[1]);
        auto onDone = info[2].As<Napi::Function>();

        using Outcome = std::pair<std::int64_t, std::error_code>;
        auto settleNow = [&](std::error_code err) {
            onDone.Call({makeError(env, err).Value(), Napi::Number::New(env, 0)});
            return env.Undefined();
        };
        if (shared_->inFlight.fetch_add(1) >= kMaxInFlight) {
            shared_->inFlight.fetch_sub(1);
            return settleNow(stamp::errc::busy);
        }
        auto tsfn = Napi::ThreadSafeFunction::New(env, onDone, "stamp.Verifier.check", 0, 1);
        try {
            std::thread([shared = shared_, tsfn, stamp = std::move(stamp),
                         resource = std::move(resource)]() mutable {
                auto* outcome = new Outcome(shared->verifier.check(stamp, resource));
                shared->inFlight.fetch_sub(1);
                auto deliver = [](Napi::Env env, Napi::Function fn, Outcome* o) {
                    std::unique_ptr<Outcome> owned(o);
                    if (!env) return;
                    callSafely(fn, {errorOrNull(env, o->second),
                                    Napi::Number::New(env, static_cast<double>(o->first))});
                };
                if (tsfn.BlockingCall(outcome, deliver) != napi_ok) delete outcome;
                tsfn.Release();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: as refused as a full house.
            tsfn.Release();
            shared_->inFlight.fetch_sub(1);
            return settleNow(stamp::errc::busy);
        }
        return env.Undefined();
    }

    // Lets go of the C++ Verifier; checks still running keep it until they are done.
    Napi::Value close(const Napi::CallbackInfo& info) {
        shared_.reset();
        return info.Env().Undefined();
    }

    std::shared_ptr<Shared> shared_;
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    auto* registry = new Registry;
    env.SetInstanceData(registry);  // deleted with the environment
    napi_add_env_cleanup_hook(env, onTeardown, registry);
    exports.Set("verify", Napi::Function::New(env, Verify, "verify"));
    exports.Set("mint", Napi::Function::New(env, Mint, "mint"));
    exports.Set("measureRate", Napi::Function::New(env, MeasureRate, "measureRate"));
    exports.Set("Verifier", VerifierWrap::define(env));
    stamp_node::registerChallenges(env, exports);
    return exports;
}

}  // namespace

NODE_API_MODULE(stamp, Init)
