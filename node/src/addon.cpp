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
//
// Each concern in a file of its own: errors.{h,cpp} (errors and the values JavaScript hands in),
// jobs.{h,cpp} (searches and verify off the JavaScript thread), js_store.h (a store of the
// user's), check_pool.h (a Verifier's threads), verifier.{h,cpp} (the Verifier),
// challenges.{h,cpp} (Challenges).
#include <napi.h>

#include <string>

#include "challenges.h"
#include "errors.h"
#include "jobs.h"
#include "stamp.h"
#include "verifier.h"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    auto* registry = new stamp_node::Registry;
    env.SetInstanceData(registry);  // deleted with the environment
    napi_add_env_cleanup_hook(env, stamp_node::onTeardown, registry);
    exports.Set("verify", Napi::Function::New(env, stamp_node::Verify, "verify"));
    exports.Set("mint", Napi::Function::New(env, stamp_node::Mint, "mint"));
    exports.Set("measureRate", Napi::Function::New(env, stamp_node::MeasureRate, "measureRate"));
    exports.Set("Verifier", stamp_node::defineVerifier(env));
    exports.Set("searches", Napi::Function::New(env, stamp_node::Searches, "searches"));
    exports.Set("errorNames", Napi::Function::New(env, stamp_node::ErrorNames, "errorNames"));
    exports.Set("table", Napi::Function::New(env, stamp_node::Table, "table"));
    exports.Set("version", std::string(stamp::Version()));
    stamp_node::registerChallenges(env, exports);
    return exports;
}

}  // namespace

NODE_API_MODULE(stamp, Init)
