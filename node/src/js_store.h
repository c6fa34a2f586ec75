// A Verifier's spent store kept by JavaScript: a store object of the user's, called through
// index.js.
#ifndef STAMP_NODE_JS_STORE_H
#define STAMP_NODE_JS_STORE_H

#include <napi.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "stamp.h"

namespace stamp_node {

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

}  // namespace stamp_node

#endif
