#include "verifier.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "challenges.h"
#include "check_pool.h"
#include "errors.h"
#include "jobs.h"
#include "js_store.h"
#include "stamp.h"

namespace stamp_node {

namespace {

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

    // new Verifier({difficulty, maxAge, maxSkew, concurrency, maxWait, penalty, maxPenalty,
    // redis, store, challenges}), all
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
        // Not given: the library's defaults.
        if (o.Get("penalty").IsNumber())
            options.penalty = std::chrono::milliseconds(number("penalty"));
        if (o.Get("maxPenalty").IsNumber())
            options.maxPenalty = std::chrono::milliseconds(number("maxPenalty"));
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

}  // namespace

Napi::Function defineVerifier(Napi::Env env) { return VerifierWrap::define(env); }

}  // namespace stamp_node
