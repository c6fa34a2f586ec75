// The Redis store on a real Redis Cluster: three primaries and three replicas, redis-server
// processes of the test's own on private ports (tests/redis_server.h), joined by redis-cli.
// Keys are spent directly on the store, each named with a hash tag where the test needs it on a
// given shard; `since` is when it was "minted".

#include "tests/redis_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stamp.h"

#if STAMP_TEST_CLUSTER
#include "server/redis_cluster.h"

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void nextSecond() {
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);
}

// "k7" for ("k", 7). (Built by appending: GCC 12 warns falsely of `named("k", i)`.)
std::string named(const char* prefix, long long i) {
    std::string out = prefix;
    out += std::to_string(i);
    return out;
}

// A key of the store's whose slot is that of `tag`.
std::string keyOn(const std::string& tag, long long i) {
    std::string out = "{" + tag + "}";
    out += std::to_string(i);
    return out;
}
int slotOf(const std::string& tag) { return detail::keySlot("stamp:spent:{" + tag + "}"); }

constexpr std::int64_t kExpiry = 4'000'000'000;

std::shared_ptr<SpentStore> clusterStore(const std::string& url,
                                         std::chrono::milliseconds timeout = 500ms) {
    auto [store, err] = RedisSpentStore(url, timeout);
    EXPECT_FALSE(err) << err.message();
    return store;
}

// Spends `key` minted at `since`, retrying while the store cannot tell (a node down, the
// cluster settling) for up to `patience`; the first other answer.
std::error_code spendSoon(SpentStore& store, const std::string& key, std::int64_t since,
                          std::chrono::milliseconds patience = 10s) {
    const auto until = Clock::now() + patience;
    std::error_code err;
    do {
        err = store.spendWork(key, {since, kExpiry});
        if (err != errc::store_unavailable) return err;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
    return err;
}

TEST(RedisCluster, RoutesBySlotAndAcceptsEachSpendOnce) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    Cluster cluster;
    // Our slots are Redis's, hash tags included.
    for (const char* key : {"", "a", "stamp:spent:1:2:abc", "{user1000}.following", "foo{}{bar}",
                            "foo{{bar}}zap", "{}x", "x{y", "\xff\x01{\xfe}"}) {
        const std::string quoted = std::string("'") + key + "'";
        EXPECT_EQ(cluster.node(0).cli("CLUSTER KEYSLOT " + quoted),
                  std::to_string(detail::keySlot(key)))
            << key;
    }

    auto store = clusterStore(cluster.url());
    const StoreStatus first = store->status();  // the markers written: a loss for the past
    EXPECT_FALSE(first.error) << first.detail;
    EXPECT_NE(first.detail.find(" 3 primaries"), std::string::npos) << first.detail;
    nextSecond();
    const std::int64_t since = unixNow();

    // Keys over every shard, from several threads: each accepted once, replays refused by this
    // store and by another one.
    constexpr int kKeys = 300;
    std::atomic<int> accepted{0}, replays{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < kKeys; i += 4) {
                    const std::string key = named("k", i);
                    accepted += !store->spendWork(key, {since, kExpiry});
                    replays += !store->spendWork(key, {since, kExpiry});
                }
            });
    }
    EXPECT_EQ(accepted, kKeys);
    EXPECT_EQ(replays, 0);
    auto other = clusterStore(cluster.url());
    int shards[3] = {};
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = named("k", i);
        ASSERT_EQ(other->lookupWork(key, {since, kExpiry}), errc::replayed) << key;
        ASSERT_EQ(other->spendWork(key, {since, kExpiry}), errc::replayed) << key;
        const int slot = detail::keySlot("stamp:spent:" + key);
        ++shards[slot * 3 / detail::kClusterSlots];
    }
    for (int n : shards) EXPECT_GT(n, kKeys / 6);  // every shard took its share

    // A slot being migrated: keys not on the source any more are looked for where it is
    // imported (ASK), before, during and after MIGRATE; then the slot is the target's (MOVED).
    const std::string tag = "moving";
    const int slot = slotOf(tag);
    const std::size_t src = cluster.primaryOf(slot);
    const std::size_t dst =
        cluster.primaryOf((slot + detail::kClusterSlots / 3) % detail::kClusterSlots);
    ASSERT_NE(src, dst);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(store->spendWork(keyOn(tag, i), {since, kExpiry}));
    const std::string s = std::to_string(slot);
    ASSERT_EQ(cluster.node(dst).cli("CLUSTER SETSLOT " + s + " IMPORTING " + cluster.id(src)),
              "OK");
    ASSERT_EQ(cluster.node(src).cli("CLUSTER SETSLOT " + s + " MIGRATING " + cluster.id(dst)),
              "OK");
    for (int i = 5; i < 10; ++i)  // absent from the source: written where it is imported
        ASSERT_FALSE(store->spendWork(keyOn(tag, i), {since, kExpiry})) << i;
    EXPECT_EQ(cluster.node(dst).cli("CLUSTER COUNTKEYSINSLOT " + s), "5");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(store->spendWork(keyOn(tag, i), {since, kExpiry}), errc::replayed) << i;
    std::string keys;
    for (int i = 0; i < 5; ++i) keys += " 'stamp:spent:" + keyOn(tag, i) + "'";
    ASSERT_EQ(cluster.node(src).cli("MIGRATE 127.0.0.1 " + std::to_string(cluster.port(dst)) +
                                    " '' 0 5000 KEYS" + keys),
              "OK");
    for (int i = 0; i < 10; ++i)  // a fresh store: nothing cached
        ASSERT_EQ(other->spendWork(keyOn(tag, i), {since, kExpiry}), errc::replayed) << i;
    for (std::size_t n = 0; n < 6; ++n)
        (void)cluster.node(n).cli("CLUSTER SETSLOT " + s + " NODE " + cluster.id(dst));
    auto late = clusterStore(cluster.url());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(late->spendWork(keyOn(tag, i), {since, kExpiry}), errc::replayed) << i;
        EXPECT_EQ(other->spendWork(keyOn(tag, i), {since, kExpiry}), errc::replayed) << i;
    }
    EXPECT_FALSE(store->spendWork(keyOn(tag, 10), {since, kExpiry}));  // MOVED, followed
    EXPECT_EQ(cluster.node(dst).cli("CLUSTER COUNTKEYSINSLOT " + s), "11");
    EXPECT_EQ(cluster.node(src).cli("CLUSTER COUNTKEYSINSLOT " + s), "0");

    // Asked to, each spend counts once its shard's replica holds it.
    cluster.waitForReplicas();
    auto held = clusterStore(cluster.url() + "?replicas=1");
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(spendSoon(*held, named("held", i), since)) << i;
}

// Each shard's loss is its own: a primary killed and its replica promoted, a manual failover, a
// primary back empty. Its stamps from before are refused (spend_unknown), the other shards'
// replays refused as ever and their genuine stamps served; new stamps are served on all.
TEST(RedisCluster, AShardsLossRefusesOnlyThatShardsStamps) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    Cluster cluster;
    auto store = clusterStore(cluster.url());
    ASSERT_FALSE(store->status().error);
    // One tag per shard.
    std::vector<std::string> tags;
    std::vector<std::size_t> primaries;
    for (int i = 0; tags.size() < 3; ++i) {
        const std::string tag = named("t", i);
        const std::size_t p = cluster.primaryOf(slotOf(tag));
        if (std::find(primaries.begin(), primaries.end(), p) == primaries.end()) {
            tags.push_back(tag);
            primaries.push_back(p);
        }
    }
    long long next = 0;
    struct Event {
        const char* name;
        std::function<void(std::size_t primary)> act;
    } events[] = {
        {"kill -9 of a primary, its replica taking over",
         [&](std::size_t p) {
             const std::size_t r = cluster.replicaOf(p);
             const auto start = Clock::now();
             cluster.node(p).kill();
             EXPECT_EQ(cluster.node(r).cli("CLUSTER FAILOVER TAKEOVER"), "OK");
             bool served = false;
             while (!served && Clock::now() - start < 15s)
                 served = !spendSoon(*store, keyOn(tags[0], next++), unixNow());
             EXPECT_TRUE(served);
             std::printf("a primary killed: first new stamp accepted after %lld ms\n",
                         static_cast<long long>((Clock::now() - start) / 1ms));
             cluster.node(p).start();  // back, as its old replica's replica
         }},
        {"manual CLUSTER FAILOVER",
         [&](std::size_t p) {
             EXPECT_EQ(cluster.node(cluster.replicaOf(p)).cli("CLUSTER FAILOVER"), "OK");
         }},
        {"a primary restarting empty",
         [&](std::size_t p) {
             cluster.node(p).kill();
             // Empty indeed: a node that was a replica kept the last copy it was sent.
             std::filesystem::remove(cluster.node(p).dir() + "/dump.rdb");
             cluster.node(p).start();
         }},
    };
    for (const Event& e : events) {
        SCOPED_TRACE(e.name);
        nextSecond();
        const std::int64_t before = unixNow();
        // Spent on every shard before the event, and some held back unspent.
        std::vector<std::vector<std::string>> spent(3), held(3);
        for (std::size_t s = 0; s < 3; ++s)
            for (int i = 0; i < 20; ++i) {
                spent[s].push_back(keyOn(tags[s], next++));
                ASSERT_FALSE(spendSoon(*store, spent[s].back(), before)) << spent[s].back();
                held[s].push_back(keyOn(tags[s], next++));
            }
        const std::size_t hit = cluster.primaryOf(slotOf(tags[0]));
        e.act(hit);
        cluster.waitForOk();
        auto fresh = clusterStore(cluster.url());
        int replaysAccepted = 0;
        for (SpentStore* st : {store.get(), fresh.get()})
            for (std::size_t s = 0; s < 3; ++s) {
                for (const auto& key : spent[s]) {
                    const std::error_code err = spendSoon(*st, key, before);
                    replaysAccepted += !err;
                    EXPECT_TRUE(err == errc::replayed || (s == 0 && err == errc::spend_unknown))
                        << key << ": " << err.message();
                }
            }
        EXPECT_EQ(replaysAccepted, 0) << store->status().detail << "\n" << fresh->status().detail;
        // Held back: refused on the shard hit only.
        for (std::size_t s = 0; s < 3; ++s)
            for (const auto& key : held[s])
                EXPECT_EQ(spendSoon(*store, key, before),
                          s == 0 ? std::error_code(errc::spend_unknown) : std::error_code())
                    << key;
        const StoreStatus status = store->status();
        EXPECT_FALSE(status.error) << status.detail;
        EXPECT_NE(status.detail.find("data lost before"), std::string::npos) << status.detail;
        nextSecond();
        for (std::size_t s = 0; s < 3; ++s) {
            const std::string key = keyOn(tags[s], next++);
            EXPECT_FALSE(spendSoon(*store, key, unixNow())) << key;
            EXPECT_EQ(fresh->spendWork(key, {unixNow(), kExpiry}), errc::replayed) << key;
        }
    }
}

}  // namespace
}  // namespace stamp::testing

#endif  // STAMP_TEST_CLUSTER
