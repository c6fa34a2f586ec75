// Mint and MeasureRate: PoW's attempts, several side by side.
//
// Each search is a thread of ours with an argon2::Context of its own (a 64 MiB array and its lane
// workers) making attempts exactly as PoW does: the clock, a fresh nonce, one derivation. The
// calling thread starts the searches and then only coordinates: it sleeps on a condition variable
// until a search finds a stamp or fails, the stop token fires, the deadline passes or progress is
// due. The first stamp found wins; the other searches see the flag before their next attempt, so
// they end within about one attempt's time and are joined before Mint returns.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "argon2/argon2id.h"
#include "core/format.h"
#include "core/work.h"
#include "mint/plan.h"
#include "mint/pool.h"
#include "posix/platform.h"
#include "random/random.h"
#include "stamp.h"

namespace stamp {

using namespace detail;

namespace {

constexpr std::size_t kArrayBytes = std::size_t{kMemoryKiB} * 1024;

// Beyond eight searches the arrays' traffic, 64 MiB written and read per attempt, is what runs
// out, not processors. Measured on a 15-processor AMD EPYC virtual machine (about 31 GB/s), one
// attempt alone with one lane worker: 65/s; PoW (one search, four workers): 170-190/s. Side by
// side, attempts per second:
//   15 processors: 8 x 1 worker 427, 15 x 1 540-560, 8 x 2 500-525, 7 x 2 490-527, 4 x 4 483.
//   4 processors:  4 x 1 240-253, 2 x 2 222, 1 x 4 (PoW) 182-190.
//   2 processors:  2 x 1 130, 1 x 2 (PoW) 112, 2 x 2 128.
// Single-worker searches get the most from each processor (no waiting at the slice boundaries),
// so up to eight processors every processor runs one; past eight, the eight searches share the
// processors out, two or more workers each: 8 x 2 on 15 processors is within 5 % of 15 x 1 with
// half the memory (measured again with other work on the machine: 8 x 2 418/s, 15 x 1
// 440/s, 12 x 1 430/s, 10 x 1 384/s against PoW's 168/s). bench/mint_bench, Mint against PoW in
// alternating rounds of one run: 2.47x on 15 processors, 1.36x on 4, 1.13x on 2 (load ~9);
// 2.05x, 1.75x and 1.19x at load ~25.
constexpr unsigned kMaxSearches = 8;

}  // namespace

SearchPlan PlanMint(const MintOptions& options, std::uint64_t difficulty) noexcept {
    return detail::planMint(options, posix::usableProcessors(), difficulty);
}

unsigned detail::workersPerSearch(unsigned searches, unsigned processors) noexcept {
    // Every processor gets work, and no search has more workers than lanes.
    searches = std::max(searches, 1u);
    return std::clamp((processors + searches - 1) / searches, 1u, kLanes);
}

SearchPlan detail::planMint(const MintOptions& options, unsigned usable,
                            std::uint64_t difficulty) noexcept {
    SearchPlan plan;
    plan.usable = usable;
    plan.processors = options.threads == 0 ? plan.usable : std::min(options.threads, plan.usable);
    // No more searches than a quarter of the attempts a stamp needs on average: one for
    // difficulty 0, whose first attempt always succeeds (with PoW's lane workers, so it takes
    // PoW's time), four for 1; beyond, the rule. A search that is not needed would only add its
    // start and the end of its last attempt to the call.
    unsigned enough = kMaxSearches;
    if (difficulty < 2) enough = difficulty == 0 ? 1 : 4;
    plan.searches = std::min({plan.processors, kMaxSearches, enough});
    if (options.maxMemory != 0) {
        const std::size_t arrays = std::max<std::size_t>(1, options.maxMemory / kArrayBytes);
        plan.searches = static_cast<unsigned>(std::min<std::size_t>(plan.searches, arrays));
    }
    plan.workers = workersPerSearch(plan.searches, plan.processors);
    plan.routine = argon2::bestKernel().name;
    return plan;
}

namespace {

using Clock = std::chrono::steady_clock;

// What the searches and the coordinator share for one call of Mint or MeasureRate.
struct Call {
    // Raised once the call is decided: the searches stop before their next attempt.
    std::atomic<bool> over{false};
    std::atomic<std::uint64_t> attempts{0};

    std::mutex mutex;
    std::condition_variable_any changed;
    bool decided = false;  // under mutex: `stamp` or `error` holds the outcome
    std::string stamp;
    std::error_code error;

    // The first outcome wins; later ones are dropped.
    void decide(std::string found, std::error_code err) noexcept {
        {
            std::lock_guard lock(mutex);
            if (!decided) {
                decided = true;
                stamp = std::move(found);
                error = err;
            }
            over.store(true, std::memory_order_relaxed);
        }
        changed.notify_all();
    }
};

struct Searcher {
    Lease context;  // from the warm pool, given back when the call ends
    std::string salt;
    std::thread thread;
};

// One search's loop: PoW's attempt, again and again, until one wins or the call is over.
void runSearch(Call& shared, Searcher& me, std::uint64_t difficulty) noexcept {
    std::string stamp;
    while (!shared.over.load(std::memory_order_relaxed)) {
        if (auto err = attempt(*me.context, me.salt, difficulty, stamp))
            return shared.decide({}, err);
        shared.attempts.fetch_add(1, std::memory_order_relaxed);
        if (!stamp.empty()) return shared.decide(std::move(stamp), {});
    }
}

// Makes the contexts on the calling thread, so that a shortage is known before anything starts:
// as many as the shape asks for and memory allows, at least one or the error of the first.
std::error_code makeSearchers(const SearchPlan& shape, const std::string& salt,
                              std::vector<Searcher>& out) noexcept {
    try {
        out.reserve(shape.searches);
        for (unsigned i = 0; i < shape.searches; ++i) {
            Lease context(shape.workers);
            if (auto err = context.error()) {
                if (out.empty()) return err;
                break;  // fewer searches than asked for: the memory is not there
            }
            out.push_back({std::move(context), salt, {}});
        }
    } catch (const std::bad_alloc&) {
        if (out.empty()) return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
}

// Runs the searches and coordinates them on the calling thread until the call is decided, then
// stops and joins them. Returns the outcome; `attempts` and `elapsed` say how far it got.
std::pair<std::string, std::error_code> coordinate(std::uint64_t difficulty,
                                                   std::string_view resource,
                                                   const MintOptions& options,
                                                   std::optional<Clock::time_point> deadline,
                                                   std::uint64_t* attemptsOut = nullptr,
                                                   double* secondsOut = nullptr) noexcept {
    if (difficulty > kMaxDifficulty) return {{}, std::make_error_code(std::errc::invalid_argument)};
    std::string salt;
    if (auto err = makeSalt(resource, salt)) return {{}, err};
    if (options.stop.stop_requested())
        return {{}, std::make_error_code(std::errc::operation_canceled)};
    if (deadline && Clock::now() >= *deadline)
        return {{}, std::make_error_code(std::errc::timed_out)};

    std::vector<Searcher> searchers;
    if (auto err = makeSearchers(PlanMint(options, difficulty), salt, searchers)) return {{}, err};

    Call shared;
    const Clock::time_point start = Clock::now();
    for (Searcher& s : searchers) {
        try {
            s.thread = std::thread(runSearch, std::ref(shared), std::ref(s), difficulty);
        } catch (const std::system_error& e) {
            if (&s == &searchers.front()) return {{}, e.code()};
            break;  // the system gives no more threads: search with those that started
        }
    }

    const auto every = std::max(options.progressEvery, std::chrono::milliseconds{1});
    Clock::time_point nextProgress = start + every;
    std::unique_lock lock(shared.mutex);
    while (!shared.decided) {
        std::optional<Clock::time_point> wake;
        if (options.onProgress) wake = nextProgress;
        if (deadline && (!wake || *deadline < *wake)) wake = deadline;
        const auto decidedOrStopped = [&] { return shared.decided; };
        if (wake) {
            shared.changed.wait_until(lock, options.stop, *wake, decidedOrStopped);
        } else {
            shared.changed.wait(lock, options.stop, decidedOrStopped);
        }
        if (shared.decided) break;
        const Clock::time_point now = Clock::now();
        if (options.stop.stop_requested()) {
            shared.decided = true;
            shared.error = std::make_error_code(std::errc::operation_canceled);
        } else if (deadline && now >= *deadline) {
            shared.decided = true;
            shared.error = std::make_error_code(std::errc::timed_out);
        } else if (options.onProgress && now >= nextProgress) {
            Progress progress;
            progress.attempts = shared.attempts.load(std::memory_order_relaxed);
            progress.elapsed = now - start;
            progress.attemptsPerSecond =
                static_cast<double>(progress.attempts) / progress.elapsed.count();
            progress.expectedAttempts = std::pow(16.0, static_cast<double>(difficulty));
            // Called without the lock, so a search that finds a stamp meanwhile is not held up.
            lock.unlock();
            options.onProgress(progress);
            lock.lock();
            nextProgress = std::max(nextProgress + every, Clock::now());
        }
    }
    shared.over.store(true, std::memory_order_relaxed);
    std::pair<std::string, std::error_code> outcome{std::move(shared.stamp), shared.error};
    lock.unlock();

    for (Searcher& s : searchers)
        if (s.thread.joinable()) s.thread.join();
    if (attemptsOut) *attemptsOut = shared.attempts.load(std::memory_order_relaxed);
    if (secondsOut) *secondsOut = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

}  // namespace

std::pair<std::string, std::error_code> Mint(std::uint64_t difficulty, std::string_view resource,
                                             const MintOptions& options) noexcept {
    return coordinate(difficulty, resource, options, options.deadline);
}

std::chrono::milliseconds SetKeepWarm(std::chrono::milliseconds idle) noexcept {
    return setKeepWarm(idle);
}

std::pair<double, std::error_code> MeasureRate(const MintOptions& options,
                                               std::chrono::milliseconds sample) noexcept {
    // Mint's own search, at a difficulty no attempt meets, for `sample`. The first fifth is
    // start-up (arrays touched for the first time, threads coming up to speed) and is left out:
    // the rate is counted from the first progress point, at a fifth, to the end.
    sample = std::max(sample, std::chrono::milliseconds{5});
    MintOptions measured;
    measured.threads = options.threads;
    measured.maxMemory = options.maxMemory;
    measured.stop = options.stop;
    measured.progressEvery = sample / 5;
    std::optional<Progress> warm;
    measured.onProgress = [&warm](const Progress& p) {
        if (!warm) warm = p;
    };
    const Clock::time_point until = Clock::now() + sample;
    const bool deadlineFirst = options.deadline && *options.deadline < until;
    std::uint64_t attempts = 0;
    double seconds = 0;
    auto [stamp, err] = coordinate(kMaxDifficulty, "rate", measured,
                                   deadlineFirst ? options.deadline : until, &attempts, &seconds);
    if (err == std::errc::timed_out && !deadlineFirst) err = {};
    if (err) return {0, err};
    if (!warm || seconds <= warm->elapsed.count()) return {0, {}};
    return {static_cast<double>(attempts - warm->attempts) / (seconds - warm->elapsed.count()), {}};
}

}  // namespace stamp
