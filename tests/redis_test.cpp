// The Redis spent store against a real redis-server, started by each test on a Unix socket in a
// directory of its own and stopped at the end (tests/redis_server.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stamp.h"
#include "tests/fault_proxy.h"
#include "tests/redis_server.h"
#include "tests/verifier_util.h"

namespace stamp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "k7" for ("k", 7). (Built by appending: GCC 12 warns falsely of `"k" + std::to_string(i)`.)
std::string named(const char* prefix, long long i) {
    std::string out = prefix;
    out += std::to_string(i);
    return out;
}

// `n` stamps for "test" minted now, side by side.
std::vector<std::string> mintNow(std::size_t n) {
    std::vector<std::string> out(n);
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (std::size_t i; (i = next++) < n;) out[i] = PoW(0, "test").first;
            });
    }
    return out;
}

// Sleeps into the next second of the wall clock: a stamp minted then has a clock after anything
// that happened before the call.
void nextSecond() {
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);
}

std::shared_ptr<SpentStore> storeAt(const std::string& url,
                                    std::chrono::milliseconds timeout = 200ms) {
    auto [store, err] = RedisSpentStore(url, timeout);
    EXPECT_FALSE(err) << err.message();
    return store;
}

std::unique_ptr<Verifier> verifierOn(std::shared_ptr<SpentStore> store, std::int64_t maxSkew = 60) {
    VerifierOptions o;
    o.difficulty = 0;
    o.concurrency = 2;
    o.maxSkew = std::chrono::seconds(maxSkew);
    o.spent = std::move(store);
    return std::make_unique<Verifier>(o);
}

class Redis : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
        server_ = std::make_unique<RedisServer>();
    }
    std::unique_ptr<RedisServer> server_;

    std::unique_ptr<Verifier> verifier() { return verifierOn(storeAt(server_->url())); }
};

TEST(RedisUrl, OnlyTheKnownFormsAreTaken) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    const std::error_code bad = std::make_error_code(std::errc::invalid_argument);
    const char* malformed[] = {
        "",
        "redis://",
        "redis://127.0.0.1",  // no default port
        "redis://127.0.0.1:",
        "redis://:6379",
        "redis://127.0.0.1:0",
        "redis://127.0.0.1:65536",
        "redis://127.0.0.1:+80",
        "redis://127.0.0.1:080",
        "redis://127.0.0.1:6379/",
        "redis://127.0.0.1:6379/01",
        "redis://127.0.0.1:6379/1/2",
        "redis://127.0.0.1:6379?db=1",
        "redis://user:pw@127.0.0.1:6379",
        "redis://local host:6379",
        "redis://[::1:6379",
        "redis://[]:6379",
        "REDIS://127.0.0.1:6379",
        "rediss://127.0.0.1:6379",
        "redis://127.0.0.1:6379?replicas=0",
        "redis://127.0.0.1:6379/0?replicas=65",
        "redis://127.0.0.1:6379?replicas=1&db=2",
        "redis://127.0.0.1:6379?replicas=",
        "unix:?replicas=1",
        "redis-sentinel://",
        "redis-sentinel://127.0.0.1:26379",
        "redis-sentinel://127.0.0.1:26379/",
        "redis-sentinel://127.0.0.1:26379,/stamp",
        "redis-sentinel://127.0.0.1:26379/st amp",
        "redis-sentinel://127.0.0.1:26379/stamp/0",
        "redis://127.0.0.1:6379,127.0.0.1:6380",
        "redis-cluster://",
        "redis-cluster://127.0.0.1",
        "redis-cluster://127.0.0.1:7000/0",
        "redis-cluster://127.0.0.1:7000,",
        "redis-cluster://127.0.0.1:7000/stamp",
        "unix:",
        "unix",
    };
    for (const char* url : malformed) {
        auto [store, err] = RedisSpentStore(url);
        EXPECT_EQ(err, bad) << '"' << url << '"';
        EXPECT_EQ(store, nullptr) << url;
    }
    EXPECT_EQ(RedisSpentStore("unix:/x", 0ms).second, bad);

    // Well formed, with nothing listening: made all the same (a service may start before its
    // Redis), refusing until it answers, and saying where and why.
    struct Down {
        const char* url;
        const char* cause;
    } down[] = {
        {"redis://127.0.0.1:1", "Connection refused"},
        {"redis://[::1]:1/3", "connect: "},
        {"unix:/nonexistent/redis.sock", "No such file or directory"},
        {"redis://127.0.0.1:1/2?replicas=2", "Connection refused"},
        {"unix:/nonexistent/redis.sock?replicas=1", "No such file or directory"},
        {"redis-sentinel://127.0.0.1:1,[::1]:1/stamp", "sentinel 127.0.0.1:1: connect: "},
        {"redis-cluster://127.0.0.1:1,[::1]:1?replicas=1", "no slot map: connect: "},
    };
    for (const auto& d : down) {
        auto [store, err] = RedisSpentStore(d.url);
        ASSERT_FALSE(err) << d.url << ": " << err.message();
        ASSERT_NE(store, nullptr);
        const StoreStatus status = store->status();
        EXPECT_EQ(status.error, errc::store_unavailable) << d.url;
        EXPECT_EQ(status.detail.rfind("redis " + std::string(d.url) + ": ", 0), 0u)
            << status.detail;
        EXPECT_NE(status.detail.find(d.cause), std::string::npos) << status.detail;
        EXPECT_EQ(store->lookup("k"), errc::store_unavailable) << d.url;
    }
}

TEST_F(Redis, TwoVerifiersOfAFarmRefuseEachOthersReplays) {
    auto a = verifier(), b = verifier();
    EXPECT_EQ(checkWithOracle(*a, minted(0)), std::error_code());
    EXPECT_EQ(b->check(minted(0), "test").second, errc::replayed);
    EXPECT_EQ(checkWithOracle(*b, minted(1)), std::error_code());
    EXPECT_EQ(a->check(minted(1), "test").second, errc::replayed);
    EXPECT_EQ(a->check(relabel(minted(0), "0"), "test").second, errc::replayed);

    // Our keys, under our prefix, expiring when the stamp could no longer be fresh (a relative
    // expiry, from the Verifier's reading at the check's start).
    const std::string key = "stamp:spent:" + minted(0).substr(minted(0).find(':') + 1);
    EXPECT_EQ(server_->cli("EXISTS '" + key + "'"), "1");
    const std::int64_t want = clockOf(minted(0)) + 600 + 60 + 1;
    const std::int64_t expires = std::stoll(server_->cli("EXPIRETIME '" + key + "'"));
    EXPECT_GE(expires, want);
    EXPECT_LE(expires, want + 30);  // + the check's time (a slow sanitizer's)
}

// Every key has a TTL, so any eviction policy but noeviction may drop spent stamps under memory
// pressure, and with them the record that they were spent.
TEST(RedisPolicy, RefusesToServeUnlessNothingCanBeEvicted) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    struct Case {
        std::vector<std::string> options;
        bool served;
        const char* detail;
    } cases[] = {
        {{}, true, "noeviction"},
        {{"--maxmemory-policy", "allkeys-lru"}, false, "maxmemory-policy is allkeys-lru"},
        {{"--maxmemory-policy", "volatile-ttl"}, false, "maxmemory-policy is volatile-ttl"},
        // CONFIG renamed away, as managed services do: INFO tells the policy.
        {{"--rename-command", "CONFIG", ""}, true, "noeviction"},
        {{"--rename-command", "CONFIG", "", "--maxmemory-policy", "allkeys-random"},
         false,
         "allkeys-random"},
        // INFO renamed away: CONFIG GET tells it, here and at each later reading.
        {{"--rename-command", "INFO", ""}, true, "noeviction"},
        {{"--rename-command", "INFO", "", "--maxmemory-policy", "volatile-lru"},
         false,
         "maxmemory-policy is volatile-lru"},
        // Nothing tells it: refused, since nothing says the keys are safe.
        {{"--rename-command", "CONFIG", "", "--rename-command", "INFO", ""},
         false,
         "do not say whether Redis may evict"},
    };
    const auto fresh = mintNow(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string name;
        for (const auto& o : c.options) name += " " + o;
        RedisServer server(c.options);
        auto store = storeAt(server.url());
        const StoreStatus status = store->status();
        EXPECT_EQ(!status.error, c.served) << name << ": " << status.detail;
        EXPECT_NE(status.detail.find(c.detail), std::string::npos) << name << ": " << status.detail;
        auto v = verifierOn(store);
        const std::error_code want = c.served ? std::error_code() : errc::store_unavailable;
        EXPECT_EQ(v->check(fresh[i], "test").second, want) << name;
        if (!c.served && c.options[0] == "--maxmemory-policy") {
            // Put right while running: seen at once. Keys may have been evicted until then, so
            // stamps minted before are refused; those minted after are served.
            server.cli("CONFIG SET maxmemory-policy noeviction");
            EXPECT_EQ(v->check(fresh[i], "test").second, errc::spend_unknown) << name;
            nextSecond();
            EXPECT_EQ(checkWithOracle(*v, PoW(0, "test").first), std::error_code()) << name;
        }
    }
}

// The policy changed under a running store (and memory short enough to evict): within a second
// every operation is refused, status() says why; once noeviction is back, nothing spent before
// is accepted again, by this store or one started later, and new stamps are served.
TEST(RedisPolicy, AChangeWhileRunningFailsClosedWithinASecond) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    RedisServer server;
    auto store = storeAt(server.url());
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const SpentWork work{now - 10, now + 600};
    constexpr int kKeys = 300;
    auto key = [](int i) { return named("k", i); };
    for (int i = 0; i < kKeys; ++i) ASSERT_FALSE(store->spendWork(key(i), work)) << i;

    server.cli("CONFIG SET maxmemory-policy volatile-ttl");
    const auto changed = Clock::now();
    server.cli("CONFIG SET maxmemory 1");
    server.cli("SET pressure x");  // a write past maxmemory evicts
    std::error_code err;
    int probe = 0;
    while (Clock::now() - changed < 3s &&
           (err = store->lookupWork(named("probe", probe++), work)) != errc::store_unavailable)
        std::this_thread::sleep_for(10ms);
    const auto took = Clock::now() - changed;
    EXPECT_EQ(err, errc::store_unavailable);
    EXPECT_LT(took, 1s);
    std::printf("evicting policy refused %.0f ms after the change\n",
                std::chrono::duration<double, std::milli>(took).count());
    const StoreStatus refusing = store->status();
    EXPECT_EQ(refusing.error, errc::store_unavailable);
    EXPECT_NE(refusing.detail.find("maxmemory-policy is volatile-ttl"), std::string::npos)
        << refusing.detail;
    EXPECT_EQ(store->spendWork("new", {now + 100, now + 700}), errc::store_unavailable);
    EXPECT_LT(std::stoll(server.cli("DBSIZE")), kKeys);  // evicted indeed

    server.cli("CONFIG SET maxmemory 0");
    server.cli("CONFIG SET maxmemory-policy noeviction");
    auto later = storeAt(server.url());
    int accepted = 0;
    for (auto* s : {store.get(), later.get()})
        for (int i = 0; i < kKeys; ++i) {
            const std::error_code e = s->spendWork(key(i), work);
            accepted += !e;
            EXPECT_TRUE(e == errc::spend_unknown || e == errc::replayed) << e.message();
        }
    EXPECT_EQ(accepted, 0);
    std::printf("after a policy change: %d of %d replays accepted\n", accepted, 2 * kKeys);
    const StoreStatus status = store->status();
    EXPECT_FALSE(status.error) << status.detail;
    EXPECT_NE(status.detail.find("evict"), std::string::npos) << status.detail;
    const std::int64_t after = std::stoll(server.cli("TIME | head -1")) + 2;
    EXPECT_FALSE(store->spendWork("new", {after, after + 600}));
    EXPECT_EQ(later->spendWork("new", {after, after + 600}), errc::replayed);
}

// Keys expire by our clock's reading, not Redis's: with the Verifier's clock 300 s behind Redis's
// (as with a Redis 300 s ahead), each key still lives out the stamp's whole window.
TEST_F(Redis, ExpiryFollowsTheVerifiersClockNotRedis) {
    auto store = storeAt(server_->url());
    const std::int64_t redisNow = std::stoll(server_->cli("TIME | head -1"));
    const std::int64_t ours = redisNow - 300;
    constexpr int kKeys = 40;
    for (int i = 0; i < kKeys; ++i) {
        // maxAge 60, maxSkew 60: an EXAT by Redis's clock would have expired long ago.
        const SpentWork work{ours - 5, ours - 5 + 121, ours};
        ASSERT_FALSE(store->spendWork(named("k", i), work));
    }
    auto other = storeAt(server_->url());
    int accepted = 0;
    for (int i = 0; i < kKeys; ++i)
        accepted += !other->spendWork(named("k", i), {ours - 5, ours - 5 + 121, ours});
    EXPECT_EQ(accepted, 0);
    const std::int64_t ttl = std::stoll(server_->cli("TTL k0 | head -1"));
    const std::int64_t left = std::stoll(server_->cli("TTL stamp:spent:k0"));
    EXPECT_EQ(ttl, -2);  // no such key: ours are under our prefix
    EXPECT_GE(left, 114);
    EXPECT_LE(left, 116);
}

// Each run of the command is a process of its own: one started after the data went (with no
// store running to see it) finds no marker, takes that for a loss, and accepts no replay. The cost
// of the rule: on a new Redis, stamps minted before its first use are refused too.
TEST(RedisLoss, AProcessStartedAfterALossAcceptsNoReplay) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    auto run = [](const std::string& url, const std::string& stamp, std::string* out = nullptr) {
        const std::string line = std::string(STAMPTOOL_BINARY) + " check -d 0 --redis " + url +
                                 " test " + stamp + " 2>&1";
        FILE* p = ::popen(line.c_str(), "r");
        std::string text;
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p)) text += buf;
        const int status = p ? ::pclose(p) : -1;
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    RedisServer server;
    const auto stamps = mintNow(6);
    for (const auto& s : stamps) ASSERT_EQ(run(server.url(), s), 0) << s;
    server.cli("FLUSHALL");
    int accepted = 0;
    for (const auto& s : stamps) {
        std::string out;
        accepted += run(server.url(), s, &out) == 0;
        EXPECT_NE(out.find("spen"), std::string::npos) << out;
    }
    EXPECT_EQ(accepted, 0);
    nextSecond();
    EXPECT_EQ(run(server.url(), PoW(0, "test").first), 0);

    RedisServer fresh({}, false);
    const std::string early = PoW(0, "test").first;
    std::string out;
    EXPECT_EQ(run(fresh.url(), early, &out), 1) << out;
    nextSecond();
    EXPECT_EQ(run(fresh.url(), PoW(0, "test").first, &out), 0) << out;
}

// A store made before fork() and used by the workers forked from it (as a pre-fork server does):
// each draws its own tokens and makes its own connections, so a stamp is accepted by one worker
// only, and the parent's connections are left to the parent.
TEST_F(Redis, ForkedWorkersAcceptEachSpendOnce) {
    FaultProxy proxy(server_->dir() + "/proxy.sock", server_->socketPath());
    auto store = storeAt(proxy.url());
    const SpentWork work{0, 4'000'000'000};
    ASSERT_FALSE(store->spendWork("before", work));  // the pool holds a connection, tokens drawn
    const auto connectionsBefore = proxy.connections();
    constexpr int kWorkers = 4, kKeys = 40;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char c;
            if (::read(go[0], &c, 1) != 1) _exit(2);
            std::string accepted;
            for (int i = 0; i < kKeys; ++i)
                accepted += store->spendWork(named("k", i), work) ? '0' : '1';
            _exit(::write(out[1], accepted.data(), accepted.size()) == kKeys ? 0 : 3);
        }
        ::close(out[1]);
        workers.emplace_back(pid, out[0]);
    }
    ASSERT_EQ(::write(go[1], "gggg", kWorkers), kWorkers);
    std::vector<int> acceptedBy(kKeys, 0);
    for (auto [pid, fd] : workers) {
        char buf[kKeys] = {};
        EXPECT_EQ(::read(fd, buf, kKeys), kKeys);
        for (int i = 0; i < kKeys; ++i) acceptedBy[static_cast<std::size_t>(i)] += buf[i] == '1';
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(fd);
    }
    ::close(go[0]);
    ::close(go[1]);
    int twice = 0;
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(acceptedBy[static_cast<std::size_t>(i)], 1) << "k" << i;
        twice += acceptedBy[static_cast<std::size_t>(i)] > 1;
    }
    std::printf("%d workers: %d of %d keys accepted by more than one\n", kWorkers, twice, kKeys);
    EXPECT_GE(proxy.connections(), connectionsBefore + kWorkers);
    // The parent's own connection was not written on by the children.
    EXPECT_EQ(store->spendWork("before", work), errc::replayed);
    EXPECT_EQ(store->lookupWork("k0", work), errc::replayed);
    EXPECT_FALSE(store->spendWork("after", work));
}

// A primary with a replica that lags, killed, and the replica promoted behind the same address:
// spends the primary took that never reached the replica are missing (here the replica is
// promoted first, so that the last spends surely miss it). Each store that saw the old primary
// finds a new run id and replication id and takes it for a loss; a store started later learns
// it from the marker. Nothing spent before is accepted again.
TEST(RedisFailover, APromotedReplicaIsALoss) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    const int primaryPort = freePort();
    RedisServer primary(tcpOptions(primaryPort));
    RedisServer replica(replicaOptions(primaryPort), false);
    replica.waitForPrimaryLink();
    FaultProxy proxy(primary.dir() + "/proxy.sock", primary.socketPath());
    auto spender = verifierOn(storeAt(proxy.url()), 0);
    auto watcherStore = storeAt(proxy.url());
    auto watcher = verifierOn(watcherStore, 0);  // sees the primary, spends nothing
    const auto stamps = mintNow(16);
    for (std::size_t i = 0; i < 8; ++i)
        ASSERT_EQ(checkWithOracle(*spender, stamps[i]), std::error_code());
    ASSERT_EQ(watcher->check(mintNow(1)[0], "test").second, std::error_code());
    EXPECT_EQ(primary.cli("WAIT 1 2000"), "1");
    // A replica takes no write, and is refused as one.
    const StoreStatus onReplica = storeAt(replica.url())->status();
    EXPECT_EQ(onReplica.error, errc::store_unavailable);
    EXPECT_NE(onReplica.detail.find("role:slave"), std::string::npos) << onReplica.detail;
    // Asked to, a spend counts once a replica holds it.
    auto held = storeAt(proxy.url() + "?replicas=1");
    EXPECT_FALSE(held->spendWork("held", {0, 4'000'000'000}));
    EXPECT_EQ(replica.cli("REPLICAOF NO ONE"), "OK");
    for (int i = 0;
         i < 200 && primary.cli("INFO replication").find("connected_slaves:0") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(10ms);
    const auto start = Clock::now();
    EXPECT_EQ(held->spendWork("unheld", {0, 4'000'000'000}), errc::spend_unknown);
    EXPECT_LT(Clock::now() - start,
              200ms + 250ms);  // within the timeout, room for a loaded machine
    for (std::size_t i = 8; i < 16; ++i)
        ASSERT_EQ(checkWithOracle(*spender, stamps[i]), std::error_code());
    primary.kill();
    proxy.retarget(replica.socketPath());
    EXPECT_EQ(replica.cli("EXISTS stamp:spent:" + stamps[15].substr(stamps[15].find(':') + 1)),
              "0");  // missing indeed

    std::size_t accepted = 0;
    for (const auto& s : stamps) accepted += !watcher->check(s, "test").second;
    auto late = verifierOn(storeAt(proxy.url()), 0);
    for (const auto& s : stamps) accepted += !late->check(s, "test").second;
    for (const auto& s : stamps) accepted += !spender->check(s, "test").second;
    EXPECT_EQ(accepted, 0u);
    std::printf("a promoted replica: %zu of %zu replays accepted\n", accepted, 3 * stamps.size());
    const StoreStatus status = watcherStore->status();
    EXPECT_FALSE(status.error) << status.detail;
    EXPECT_NE(status.detail.find("Redis changed under the store"), std::string::npos)
        << status.detail;

    nextSecond();
    const std::string fresh = PoW(0, "test").first;
    EXPECT_EQ(checkWithOracle(*watcher, fresh), std::error_code());
    EXPECT_EQ(late->check(fresh, "test").second, errc::replayed);
}

// Sentinel: a primary, two replicas and three sentinels, all of the test's own. The store finds
// the primary through the sentinels; the primary killed (kill -9), and then a manual failover
// (the primary demoted alive), it follows each promotion, takes the new primary for a loss,
// accepts no replay, and serves new stamps again.
TEST(RedisSentinel, FollowsAFailoverAndAcceptsNoReplay) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    const int primaryPort = freePort();
    const std::string port = std::to_string(primaryPort);
    RedisServer primary(tcpOptions(primaryPort));
    std::vector<std::unique_ptr<RedisServer>> replicas, sentinels;
    for (int i = 0; i < 2; ++i)
        replicas.push_back(std::make_unique<RedisServer>(replicaOptions(primaryPort), false));
    std::string url = "redis-sentinel://";
    const std::string config = "sentinel monitor stamp 127.0.0.1 " + port +
                               " 2\n"
                               "sentinel down-after-milliseconds stamp 400\n"
                               "sentinel failover-timeout stamp 4000\n";
    for (int i = 0; i < 3; ++i) {
        const int p = freePort();
        auto options = tcpOptions(p);
        options.push_back("--sentinel");
        sentinels.push_back(std::make_unique<RedisServer>(options, false, config));
        url += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(p);
    }
    // Each spend held by a replica too: a primary's copy alone can be lost when it is demoted
    // (its last writes never copied), and a store that meets the promoted one first cannot know.
    url += "/stamp?replicas=1";
    // Ready once both replicas follow and every sentinel knows the other two and both replicas.
    for (auto& r : replicas) r->waitForPrimaryLink();
    for (int i = 0; i < 1000; ++i) {
        bool ready = true;
        for (auto& s : sentinels) {
            const std::string m = s->cli("SENTINEL master stamp");
            ready &= m.find("num-other-sentinels\n2") != std::string::npos &&
                     m.find("num-slaves\n2") != std::string::npos;
        }
        if (ready) break;
        std::this_thread::sleep_for(20ms);
    }
    auto store = storeAt(url);
    auto v = verifierOn(store, 0);
    const StoreStatus before = store->status();
    EXPECT_FALSE(before.error) << before.detail;
    EXPECT_NE(before.detail.find("primary 127.0.0.1:" + port + " named by the sentinels"),
              std::string::npos)
        << before.detail;
    const auto stamps = mintNow(8);
    for (const auto& s : stamps) ASSERT_EQ(checkWithOracle(*v, s), std::error_code());
    (void)primary.cli("WAIT 2 5000");

    primary.kill();
    const auto killed = Clock::now();
    std::string fresh;
    std::error_code err = errc::store_unavailable;
    while (err && Clock::now() - killed < 30s) {
        fresh = PoW(0, "test").first;
        err = v->check(fresh, "test").second;
        EXPECT_TRUE(!err || err == errc::store_unavailable || err == errc::spend_unknown)
            << err.message();
        if (err) std::this_thread::sleep_for(50ms);
    }
    const double recovery = std::chrono::duration<double>(Clock::now() - killed).count();
    ASSERT_EQ(err, std::error_code()) << "no stamp accepted within 30 s of the primary's death";
    std::printf("sentinel failover: first new stamp accepted %.1f s after kill -9 of the primary\n",
                recovery);
    const StoreStatus after = store->status();
    EXPECT_FALSE(after.error) << after.detail;
    EXPECT_EQ(after.detail.find("primary 127.0.0.1:" + port + " "), std::string::npos)
        << after.detail;
    EXPECT_NE(after.detail.find("Redis changed under the store"), std::string::npos)
        << after.detail;

    auto late = verifierOn(storeAt(url), 0);
    std::size_t accepted = 0;
    for (const auto& s : stamps) accepted += !v->check(s, "test").second;
    for (const auto& s : stamps) accepted += !late->check(s, "test").second;
    accepted += !late->check(fresh, "test").second;
    EXPECT_EQ(accepted, 0u);
    std::printf("sentinel failover: %zu of %zu replays accepted\n", accepted,
                2 * stamps.size() + 1);

    // A manual failover: the primary is demoted, alive, and another promoted. Stamps are checked
    // all through it; none is accepted twice, and new ones are served on the new primary.
    const std::string promoted = after.detail.substr(after.detail.find("primary ") + 8, 15);
    std::vector<std::string> spent = {fresh};
    // Once the first failover is over (the sentinels say so until every replica follows).
    std::string answer;
    for (int i = 0; i < 600 && (answer = sentinels[0]->cli("SENTINEL FAILOVER stamp")) != "OK"; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(answer, "OK");
    const auto asked = Clock::now();
    bool moved = false;
    while (!moved && Clock::now() - asked < 30s) {
        const std::string s = PoW(0, "test").first;
        if (!v->check(s, "test").second) spent.push_back(s);
        const StoreStatus now = store->status();
        moved = !now.error && now.detail.find("primary " + promoted) == std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(moved) << "the store did not follow the manual failover";
    // Served again once the new primary has a replica to hold each spend.
    const auto followed = Clock::now();
    std::string last;
    for (err = errc::store_unavailable; err && Clock::now() - followed < 30s;) {
        last = PoW(0, "test").first;
        err = v->check(last, "test").second;
        if (err) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(err, std::error_code()) << "no stamp accepted within 30 s of the manual failover";
    std::printf("sentinel manual failover: served again %.1f s after it was asked for\n",
                std::chrono::duration<double>(Clock::now() - asked).count());
    spent.push_back(last);
    auto later = verifierOn(storeAt(url), 0);
    accepted = 0;
    for (const auto& s : spent) accepted += !later->check(s, "test").second;
    for (const auto& s : stamps) accepted += !later->check(s, "test").second;
    EXPECT_EQ(accepted, 0u);
    std::printf("sentinel manual failover: %zu served during it, %zu of %zu replays accepted\n",
                spent.size() - 2, accepted, spent.size() + stamps.size());
}

// Redis lost the spent keys: every stamp that could have been spent before is refused until it
// is stale, by this server, by another of the farm, and by one started after; stamps minted after
// the loss are served.
TEST(RedisLoss, NoStampFromBeforeALossIsAcceptedAgain) {
    if (!libraryHasRedis()) GTEST_SKIP() << "built without hiredis (STAMP_WITH_REDIS)";
    struct Case {
        const char* name;
        std::function<void(RedisServer&)> lose;
    } cases[] = {
        {"FLUSHALL", [](RedisServer& r) { r.cli("FLUSHALL"); }},
        {"FLUSHDB", [](RedisServer& r) { r.cli("FLUSHDB"); }},
        {"the marker deleted", [](RedisServer& r) { r.cli("DEL stamp:marker"); }},
        {"kill -9 and a restart without persistence",
         [](RedisServer& r) {
             r.kill();
             r.start();
         }},
        // The new marker is written by a server that never saw the old one, and knows of no loss:
        // the first server that did tells it the loss time.
        {"a restart, a new server connecting first",
         [](RedisServer& r) {
             r.kill();
             r.start();
             EXPECT_FALSE(storeAt(r.url())->status().error);
         }},
    };
    constexpr std::size_t kStamps = 6;
    for (const auto& c : cases) {
        RedisServer server;
        // maxSkew 0: a stamp minted after the loss could not have been accepted before it.
        auto a = verifierOn(storeAt(server.url()), 0), b = verifierOn(storeAt(server.url()), 0);
        const auto before = mintNow(kStamps + 1);
        for (std::size_t i = 0; i < kStamps; ++i)
            ASSERT_EQ(checkWithOracle(*a, before[i]), std::error_code()) << c.name;
        EXPECT_EQ(b->check(before[kStamps], "test").second, std::error_code()) << c.name;

        c.lose(server);
        std::size_t accepted = 0;
        for (auto* v : {a.get(), b.get()})
            for (const auto& s : before) {
                const std::error_code err = v->check(s, "test").second;
                accepted += !err;
                EXPECT_TRUE(err == errc::spend_unknown || err == errc::replayed)
                    << c.name << ": " << err.message();
            }
        // A server started after the loss learns it from the marker.
        auto late = verifierOn(storeAt(server.url()), 0);
        for (const auto& s : before) accepted += !late->check(s, "test").second;
        EXPECT_EQ(accepted, 0u) << c.name;
        std::printf("%s: %zu of %zu replays accepted\n", c.name, accepted, 3 * before.size());
        EXPECT_NE(server.cli("GET stamp:marker").find(' '), std::string::npos);

        nextSecond();
        const std::string after = PoW(0, "test").first;
        EXPECT_EQ(checkWithOracle(*b, after), std::error_code()) << c.name;
        EXPECT_EQ(a->check(after, "test").second, errc::replayed) << c.name;
        EXPECT_EQ(late->check(after, "test").second, errc::replayed) << c.name;
        auto status = storeAt(server.url())->status();
        EXPECT_FALSE(status.error) << status.detail;
    }
}

// The replies to a fifth of the commands are cut after the command ran: the store sends it again,
// and a spend that finds its own token is the acceptance it was.
TEST_F(Redis, CutRepliesNeverMakeAFirstCheckAReplay) {
    FaultProxy proxy(server_->dir() + "/proxy.sock", server_->socketPath());
    auto v = verifierOn(storeAt(proxy.url()));
    const auto stamps = mintNow(60);
    proxy.cut(0.2);
    std::size_t accepted = 0, replayed = 0, unknown = 0, unavailable = 0;
    std::vector<std::error_code> first;
    for (const auto& s : stamps) {
        const std::error_code err = checkWithOracle(*v, s);
        first.push_back(err);
        accepted += !err;
        replayed += err == errc::replayed;
        unknown += err == errc::spend_unknown;
        unavailable += err == errc::store_unavailable;
    }
    std::printf(
        "20%% of replies cut (%llu cuts): %zu accepted, %zu refused as replayed, %zu "
        "spend unknown, %zu store unavailable\n",
        static_cast<unsigned long long>(proxy.cuts()), accepted, replayed, unknown, unavailable);
    EXPECT_EQ(replayed, 0u);
    EXPECT_GT(proxy.cuts(), 10u);
    EXPECT_GE(accepted, stamps.size() * 9 / 10);
    // None is accepted twice, here or on another server, whatever was cut.
    auto other = verifierOn(storeAt(server_->url()));
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        if (first[i]) continue;
        EXPECT_NE(v->check(stamps[i], "test").second, std::error_code()) << stamps[i];
        EXPECT_EQ(other->check(stamps[i], "test").second, errc::replayed) << stamps[i];
    }
}

// A peer that trickles its replies a byte at a time, or stops answering, costs an operation at
// most the store's timeout, from the connection's set-up to the last byte.
TEST_F(Redis, ASlowOrSilentPeerCostsAnOperationAtMostTheTimeout) {
    constexpr auto kTimeout = 200ms;
    const SpentWork work{0, 4'000'000'000};
    struct Case {
        const char* name;
        std::function<void(FaultProxy&)> fault;
        bool fresh;  // a new store: the connection's own set-up meets the fault
        char op;     // 'l'ookup or 's'pend
        std::error_code expected;
    } cases[] = {
        {"trickled look-up", [](FaultProxy& p) { p.trickle(150ms); }, false, 'l',
         errc::store_unavailable},
        {"trickled set-up", [](FaultProxy& p) { p.trickle(150ms); }, true, 'l',
         errc::store_unavailable},
        {"silent look-up", [](FaultProxy& p) { p.silent(); }, false, 'l', errc::store_unavailable},
        {"silent set-up", [](FaultProxy& p) { p.silent(); }, true, 's', errc::store_unavailable},
        // Sent, and no answer: it may have run.
        {"silent spend", [](FaultProxy& p) { p.silent(); }, false, 's', errc::spend_unknown},
        {"trickled spend", [](FaultProxy& p) { p.trickle(150ms); }, false, 's',
         errc::spend_unknown},
        {"slow but in time", [](FaultProxy& p) { p.delay(50ms); }, false, 's', {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        FaultProxy proxy(server_->dir() + "/proxy.sock", server_->socketPath());
        auto store = storeAt(proxy.url(), kTimeout);
        if (!c.fresh) {
            ASSERT_FALSE(store->lookup("warm")) << c.name;
        }
        c.fault(proxy);
        const std::string key = named("k", n++);
        const auto start = Clock::now();
        const std::error_code err =
            c.op == 'l' ? store->lookupWork(key, work) : store->spendWork(key, work);
        const auto took = Clock::now() - start;
        EXPECT_EQ(err, c.expected) << c.name << ": " << err.message();
        EXPECT_LT(took, kTimeout + 250ms) << c.name;  // room for a loaded machine
    }

    // Whole checks, one after the other, with every reply trickled: each ends within twice the
    // timeout (a look-up and a spend), and no connection stays held.
    for (std::size_t i = 0; i < 4; ++i) (void)minted(i);  // minted before the clock starts
    FaultProxy proxy(server_->dir() + "/proxy.sock", server_->socketPath());
    auto v = verifierOn(storeAt(proxy.url(), kTimeout));
    proxy.trickle(150ms);
    Clock::duration longest{};
    for (int i = 0; i < 12; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(v->check(minted(static_cast<std::size_t>(i % 4)), "test").second,
                  errc::store_unavailable);
        longest = std::max(longest, Clock::now() - start);
    }
    std::printf("trickling peer: longest check %.0f ms (timeout %lld ms)\n",
                std::chrono::duration<double, std::milli>(longest).count(),
                static_cast<long long>(kTimeout.count()));
    EXPECT_LE(longest, 2 * kTimeout + 250ms);  // likewise
    proxy.pass();
    EXPECT_EQ(checkWithOracle(*v, mintNow(1)[0]), std::error_code());
}

// A stamp known to be spent is refused without Redis, until its expiry: a replay flood costs
// Redis nothing, and goes on being refused while Redis is stuck.
TEST_F(Redis, KnownReplaysAreRefusedWithoutRedis) {
    auto v = verifier();
    const std::string s = mintNow(1)[0];
    ASSERT_EQ(checkWithOracle(*v, s), std::error_code());
    server_->pause();
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(v->check(s, "test").second, errc::replayed);
    EXPECT_LT(Clock::now() - start, 150ms);
    // Not known here: Redis must answer, and cannot.
    EXPECT_EQ(v->check(minted(0), "test").second, errc::store_unavailable);
    server_->resume();
}

// A stuck Redis holds every pooled connection: the callers beyond the pool wait their own, shorter
// bound for one, and nobody waits more than the timeout; once Redis answers, all are served.
TEST_F(Redis, AStuckRedisCostsEachCallerAtMostTheTimeout) {
    auto store = storeAt(server_->url());
    ASSERT_FALSE(store->lookup("warm"));
    server_->pause();
    constexpr int kCallers = 32;
    auto key = [](int i) {
        std::string k = "k";
        k += std::to_string(i);
        return k;
    };
    std::error_code results[kCallers];
    Clock::duration took[kCallers];
    {
        std::latch start(kCallers);
        std::vector<std::jthread> threads;
        for (int i = 0; i < kCallers; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                const auto begin = Clock::now();
                results[i] = store->lookup(key(i));
                took[i] = Clock::now() - begin;
            });
    }
    server_->resume();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(results[i], errc::store_unavailable) << i;
        EXPECT_LT(took[i], 200ms + 150ms) << i;
    }
    for (int i = 0; i < kCallers; ++i) EXPECT_FALSE(store->lookup(key(i))) << i;
}

// Durations of any size saturate: a timeout that waits as long as a clock can count, a window
// that never goes stale (its keys' expiry as far as Redis takes one).
TEST_F(Redis, DurationsOfAnySizeAreTaken) {
    auto store = storeAt(server_->url(), std::chrono::milliseconds::max());
    VerifierOptions o;
    o.difficulty = 0;
    o.maxAge = std::chrono::seconds::max();
    o.maxSkew = std::chrono::seconds::max();
    o.maxWait = std::chrono::milliseconds::max();
    o.spent = store;
    Verifier v(o);
    const std::string s = mintNow(1)[0];
    EXPECT_EQ(checkWithOracle(v, s), std::error_code());
    EXPECT_EQ(v.check(s, "test").second, errc::replayed);
    const std::string key = "stamp:spent:" + s.substr(s.find(':') + 1);
    const std::int64_t expires = std::stoll(server_->cli("EXPIRETIME '" + key + "'"));
    EXPECT_GE(expires, 1'000'000'000'000'000 - 1);
    EXPECT_LE(expires, 1'000'000'000'000'000 + 30);  // + the check's time (a slow sanitizer's)
}

TEST_F(Redis, AGoneRedisRefusesPromptlyAndABackOneServesTheSameVerifier) {
    auto v = verifierOn(storeAt(server_->url()), 0);
    EXPECT_EQ(checkWithOracle(*v, minted(0)), std::error_code());

    auto timed = [&](const std::string& s) {
        const auto start = Clock::now();
        const std::error_code err = v->check(s, "test").second;
        return std::make_pair(err, Clock::now() - start);
    };
    // Stuck: the connection is there and nothing answers. The 200 ms timeout ends the wait.
    server_->pause();
    auto [stuck, stuckTime] = timed(minted(1));
    EXPECT_EQ(stuck, errc::store_unavailable);
    EXPECT_GE(stuckTime, 150ms);
    EXPECT_LT(stuckTime, 2s);
    server_->resume();

    // Gone: killed, its socket file left behind.
    server_->kill();
    for (int i = 0; i < 3; ++i) {
        auto [gone, goneTime] = timed(minted(1));
        EXPECT_EQ(gone, errc::store_unavailable);
        EXPECT_LT(goneTime, 2s);
    }

    // The same socket, an empty store: what was spent before may be lost, what is new is served.
    server_->start();
    EXPECT_EQ(v->check(minted(1), "test").second, errc::spend_unknown);
    nextSecond();
    const std::string fresh = PoW(0, "test").first;
    EXPECT_EQ(checkWithOracle(*v, fresh), std::error_code());
    EXPECT_EQ(v->check(fresh, "test").second, errc::replayed);
}

// hiredis writes with write(2): to a server that went away that raises SIGPIPE, which at its
// default disposition ends the process. A child with SIGPIPE at its default uses a pooled
// connection after the server is killed, and must live to report.
TEST_F(Redis, AServerThatWentAwayRaisesNoSigpipe) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        auto [store, err] = RedisSpentStore(server_->url());
        if (err || store->lookup("k") || store->spend("k", 4'000'000'000)) _exit(2);
        char c = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(3);
        for (int i = 0; i < 4; ++i) {
            if (store->spend("k2", 4'000'000'000) != errc::store_unavailable) _exit(4);
            if (store->lookup("k2") != errc::store_unavailable) _exit(5);
        }
        sigset_t pending;
        sigpending(&pending);
        _exit(sigismember(&pending, SIGPIPE) ? 6 : 0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    server_->kill();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace stamp::testing
