// A Redis Cluster of the caller's own: 3 primaries, each with `replicas` replicas, redis-server
// processes on private TCP ports (each with its cluster bus port), joined by redis-cli and
// stopped at the end. What the Redis store's cluster tests and benchmarks run against; no test
// framework here.
#ifndef STAMP_TESTS_REDIS_CLUSTER_H
#define STAMP_TESTS_REDIS_CLUSTER_H

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/redis_server.h"

namespace stamp::testing {

inline bool portFree(int port) { return bindLoopback(port) != 0; }

// A port whose cluster bus port (10000 above) is free too.
inline int clusterPort() {
    for (;;) {
        const int p = freePort();
        if (p + 10000 <= 65535 && portFree(p + 10000)) return p;
        const int low = 20000 + (p % 20000);
        if (portFree(low) && portFree(low + 10000)) return low;
    }
}

class Cluster {
  public:
    // `replicas` of each of the 3 primaries.
    explicit Cluster(int replicas = 1) {
        std::string create = "redis-cli --cluster create";
        for (int i = 0; i < 3 * (1 + replicas); ++i) {
            const int port = clusterPort();
            ports_.push_back(port);
            std::vector<std::string> options = tcpOptions(port);
            options.insert(options.end(), {"--cluster-enabled", "yes", "--cluster-node-timeout",
                                           "3000", "--cluster-require-full-coverage", "no"});
            nodes_.push_back(std::make_unique<RedisServer>(std::move(options), false));
            create += " 127.0.0.1:" + std::to_string(port);
        }
        (void)output(create + " --cluster-replicas " + std::to_string(replicas) +
                     " --cluster-yes >/dev/null 2>&1");
        waitForOk();
    }

    std::string url() const {
        return "redis-cluster://127.0.0.1:" + std::to_string(ports_[0]) +
               ",127.0.0.1:" + std::to_string(ports_.back());
    }
    RedisServer& node(std::size_t i) { return *nodes_[i]; }
    int port(std::size_t i) const { return ports_[i]; }
    std::string id(std::size_t i) { return node(i).cli("CLUSTER MYID"); }

    // The node serving `slot` as a primary, and one of its replicas.
    std::size_t primaryOf(int slot) {
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (node(i).cli("ROLE").rfind("master", 0) == 0 && serves(i, slot)) return i;
        throw std::runtime_error("no primary for slot " + std::to_string(slot));
    }
    std::size_t replicaOf(std::size_t primary) {
        const std::string want = "slave " + id(primary);
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (i != primary && myself(i).find(want) != std::string::npos) return i;
        throw std::runtime_error("no replica of node " + std::to_string(primary));
    }

    // Until every live node says the cluster is whole and they agree on who serves what.
    void waitForOk() {
        for (int tries = 0; tries < 1000; ++tries) {
            bool ok = true;
            for (auto& n : nodes_)
                ok = ok && n->pid() > 0 &&
                     n->cli("CLUSTER INFO").find("cluster_state:ok") != std::string::npos;
            if (ok) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the cluster did not come up");
    }

    // Until every primary's replicas have its data and follow it.
    void waitForReplicas() {
        for (int tries = 0; tries < 1000; ++tries) {
            bool ok = true;
            for (auto& n : nodes_) {
                const std::string info = n->cli("INFO replication");
                ok = ok && (info.find("role:master") == std::string::npos ||
                            info.find("connected_slaves:0") != std::string::npos ||
                            (info.find("state=online") != std::string::npos &&
                             info.find("state=wait_bgsave") == std::string::npos &&
                             info.find("state=send_bulk") == std::string::npos));
            }
            if (ok) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the replicas did not catch up");
    }

  private:
    std::string myself(std::size_t i) {
        std::istringstream lines(node(i).cli("CLUSTER NODES"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("myself") != std::string::npos) return line;
        return {};
    }
    bool serves(std::size_t i, int slot) {
        std::istringstream words(myself(i));
        std::string w;
        for (int field = 0; words >> w; ++field) {
            if (field < 8 || w.starts_with('[')) continue;
            const std::size_t dash = w.find('-');
            const int first = std::stoi(w.substr(0, dash));
            const int last = dash == w.npos ? first : std::stoi(w.substr(dash + 1));
            if (slot >= first && slot <= last) return true;
        }
        return false;
    }

    std::vector<int> ports_;
    std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace stamp::testing

#endif
