#include "jobs.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "stamp.h"

namespace stamp_node {

namespace {

constexpr double kProgressEvent = 0;
constexpr double kDoneEvent = 1;

// Hands a job's outcome (a value and an error) to onEvent(1, error or null, value), once, from
// the job's thread, and forgets the job.
template <typename T>
void deliverDone(Job& job, Napi::ThreadSafeFunction& tsfn, std::pair<T, std::error_code> result) {
    using Outcome = std::pair<T, std::error_code>;
    auto* outcome = new Outcome(std::move(result));
    auto deliver = [&job](Napi::Env env, Napi::Function fn, Outcome* o) {
        std::unique_ptr<Outcome> owned(o);
        if (!env) return;
        forget(env, job);
        callSafely(fn, {Napi::Number::New(env, kDoneEvent), errorOrNull(env, o->second),
                        Napi::Value::From(env, o->first)});
    };
    if (tsfn.BlockingCall(outcome, deliver) != napi_ok) delete outcome;
}

}  // namespace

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
        deliverDone(job, tsfn, stamp::Mint(difficulty, resource, options));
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
        deliverDone(job, tsfn, stamp::MeasureRate(options, sample));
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

}  // namespace stamp_node
