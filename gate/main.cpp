// stamp-gate: forward authentication by memory-hard stamps, for nginx's auth_request, Caddy's
// forward_auth and Traefik's ForwardAuth. See stamp-gate(8).
#include <cstdio>
#include <mutex>
#include <string>

#include "gate/config.h"
#include "gate/gate.h"
#include "gate/server.h"
#include "stamp.h"

#ifndef STAMP_GATE_ASSETS
// Used when the build does not define its own directory.
#define STAMP_GATE_ASSETS "/usr/share/stamp-gate/assets"
#endif

namespace {

constexpr const char* kUsage =
    "usage: stamp-gate [--listen ADDR:PORT] [--metrics ADDR:PORT] [--key-file PATH]\n"
    "                  [--config PATH] [--redis URL] [--trust-proxy CIDR]... [--assets DIR]\n"
    "                  [--threads N]\n"
    "The key comes from --key-file, or from STAMP_GATE_KEY; never from the command line.\n";

}  // namespace

int main(int argc, char** argv) {
    gate::Config config;
    // Set before parsing, so that --assets can replace it.
    config.assets = STAMP_GATE_ASSETS;
    bool help = false;
    if (auto err = gate::parseCommandLine(argc, argv, config, help)) {
        std::fprintf(stderr, "stamp-gate: %s\n%s", err->c_str(), kUsage);
        return 2;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // Made once, before the gate, and kept across reloads: a new memory store would forget which
    // stamps were spent.
    std::shared_ptr<stamp::SpentStore> store;
    if (config.redis.empty()) {
        store = stamp::MemorySpentStore();
    } else {
        auto [redis, err] = stamp::RedisSpentStore(config.redis);
        if (err) {
            std::fprintf(stderr, "stamp-gate: --redis %s: %s\n", config.redis.c_str(),
                         err.message().c_str());
            return 2;
        }
        store = redis;
    }
    gate::Gate gate(store);
    auto [settings, err] = gate::Gate::load(config, nullptr);
    if (!settings) {
        std::fprintf(stderr, "stamp-gate: %s\n", err.c_str());
        return 2;
    }
    gate.install(settings);
    if (!config.redis.empty()) {
        // A store that reports an error here is only logged and the gate still starts, whereas an
        // error from making the store ends the program.
        auto status = store->status();
        if (status.error)
            gate::logLine("warning", "store_unavailable", {{"detail", status.detail}});
    }

    // SIGHUP: the command line again, over the configuration file read anew, and the keys; the
    // listeners and the store stay as they were started.
    std::mutex reloading;
    // Returns an empty text on success, else the reason. install comes last, so a failed reload
    // leaves the running settings in place.
    auto reload = [&]() -> std::string {
        // One reload at a time: each takes the installed settings as its previous ones, and two at
        // once could start from the same.
        std::lock_guard lock(reloading);
        gate::Config next;
        next.assets = STAMP_GATE_ASSETS;
        bool ignored = false;
        if (auto e = gate::parseCommandLine(argc, argv, next, ignored)) return *e;
        // The temporary shared pointer lives until load returns, which keeps the previous settings
        // alive behind the raw pointer.
        auto [s, e] = gate::Gate::load(next, gate.settings().get());
        if (!s) return e;
        gate.install(s);
        return "";
    };
    // reload refers to main's local variables, so it must not be called after serve returns.
    return gate::serve(config, gate, reload);
}
