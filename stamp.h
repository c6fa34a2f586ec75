// stamp: memory-hard proof-of-work stamps.
//
// A stamp is one line of ASCII text, "difficulty:clock:nonce:digest", showing that an Argon2id
// derivation (version 0x13, t=1, m=65536 KiB, p=4, 32-byte tag) was computed, on average
// 16^difficulty times, for a resource string. The password is the 16-byte nonce; the salt is the
// clock reading as 8 bytes little-endian followed by the resource's bytes. The resource itself is
// not part of the stamp: whoever checks a stamp must know it.
#ifndef STAMP_STAMP_H
#define STAMP_STAMP_H

#if !defined(__cplusplus) || \
    (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#error \
    "stamp.h needs C++20 or later: compile with -std=c++20 (CMake: the stamp::stamp target sets it)"
#endif

// The version of this header; stamp::Version() gives the library's, which should be the same.
// CMakeLists.txt's project version is the same (tests/errors_test.cpp holds them to each other).
#define STAMP_VERSION_MAJOR 0
#define STAMP_VERSION_MINOR 1
#define STAMP_VERSION_PATCH 0
#define STAMP_VERSION_STRING "0.1.0"
#define STAMP_VERSION_NUMBER \
    (STAMP_VERSION_MAJOR * 10000 + STAMP_VERSION_MINOR * 100 + STAMP_VERSION_PATCH)

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace stamp {

// ---- Version and limits -----------------------------------------------------------------------

// The library's version, "MAJOR.MINOR.PATCH", as it was built (STAMP_VERSION_STRING of its
// stamp.h).
[[nodiscard]] std::string_view Version() noexcept;

// The limits of the format and the work, for a caller's own checks (stamp::limits::kMaxDifficulty).
namespace limits {
inline constexpr std::uint64_t kMaxDifficulty = 64;  // a digest has 64 hexadecimal characters
// The longest stamp: "64", a clock of 20 characters ("-9223372036854775808"), the 32-character
// nonce, the 64-character digest and three colons. Longer text is malformed without being read.
inline constexpr std::size_t kMaxStampBytes = 121;
// The longest resource: an Argon2 salt holds 2^32 - 1 bytes, 8 of them the stamp's clock.
inline constexpr std::uint64_t kMaxResourceBytes = 0xffffffffULL - 8;
// The working array of one derivation (m = 65536 KiB): what each search, each slot of a Verifier
// and each Verify call holds while it runs.
inline constexpr std::size_t kWorkBytes = std::size_t{64} << 20;
// The length of every challenge (Challenges::kChars).
inline constexpr std::size_t kChallengeChars = 76;
// The shortest key Challenges take.
inline constexpr std::size_t kMinKeyBytes = 32;
// Checks a binding's Verifier (Node's, either backend) holds queued or under way; one more is
// refused errc::busy at once, so that a flood cannot grow the queue without end.
inline constexpr unsigned kMaxInFlight = 1024;
}  // namespace limits

// The table every binding takes its codes, messages and limits from, as one line of JSON:
//   {"codes":[{"value":1,"name":"malformed","message":"malformed stamp"},...],
//    "system":[{"errc":"invalid_argument","code":"EINVAL"},...],
//    "limits":{"maxDifficulty":64,"maxStampBytes":121,...}}
// `codes` are the errc values below with name() and their messages, `system` the std::errc
// values the calls here document with their codeName(). Empty only when memory ran out.
[[nodiscard]] std::string_view TableJson() noexcept;

// Mints a stamp for `resource` whose digest, in lower-case hexadecimal, begins with `difficulty`
// "0" characters. Attempts run until one succeeds; each reads the clock, draws a fresh nonce and
// derives one digest.
//
//   difficulty  0 to 64: leading "0" hex digits demanded of the digest.
//   resource    raw bytes of any content (NUL and non-UTF-8 included), at most 2^32 - 9 bytes.
//
// Returns the stamp and no error, or an empty string and:
//   std::errc::invalid_argument    difficulty above 64 (it could never be met; nothing derived);
//   std::errc::value_too_large     resource too long for an Argon2id salt;
//   std::errc::not_enough_memory   the 64 MiB working array (or room for the salt or the stamp)
//                                  could not be had;
//   the random source's own error, unchanged, if the kernel's random source failed.
//
// Cost: blocks the caller for 16^difficulty attempts on average; one attempt fills 64 MiB (a few
// to tens of milliseconds with up to four threads). Safe to call from several threads at once:
// calls share nothing.
[[nodiscard]] std::pair<std::string, std::error_code> PoW(std::uint64_t difficulty,
                                                          std::string_view resource) noexcept;

// ---- The random source's warning --------------------------------------------------------------

// Called at most once per process, on a thread of its own, when the process's first draw of
// random bytes (a nonce) has waited 60 seconds for the kernel's random pool to be initialised, as
// can happen early in boot; the draw goes on waiting. `message` is "blocked for 60 seconds
// waiting to read random data from the kernel".
using RandomBlockedHook = void (*)(std::string_view message) noexcept;

// Sets what that warning does and returns the hook it replaces. The default writes
// "stamp: " + message + "\n" to standard error, as the stamp command shows it; nullptr silences
// it. The hook in place when the minute is up is the one called. Safe to call from any thread.
RandomBlockedHook SetRandomBlockedHook(RandomBlockedHook hook) noexcept;

// ---- Verify -----------------------------------------------------------------------------------

// Why Verify rejected a stamp. Errors of the category named "stamp"; compare with `==`, e.g.
// `err == stamp::errc::malformed`.
enum class errc {
    malformed = 1,        // not "difficulty:clock:nonce:digest" in the form PoW writes
    below_required = 2,   // the stamp's difficulty is below the one required of it
    prefix_missing = 3,   // the digest lacks the "0" characters its own difficulty claims
    digest_mismatch = 4,  // the derivation does not give the digest: forged, altered, or
                          // minted for another resource
    // Refusals of a Verifier (below):
    stale = 5,              // its clock is older than now - maxAge
    from_future = 6,        // its clock is more than maxSkew ahead of now
    replayed = 7,           // the same work was already spent
    busy = 8,               // no derivation slot came free within maxWait; try again later
    store_unavailable = 9,  // the spent store could not answer; the stamp was not accepted
    rate_limited = 10,      // this client sent a forged stamp lately, so its checks are served
                            // only from spare capacity, and there was none; try later
    spend_unknown = 11,     // the store cannot tell whether the stamp was spent already (its
                            // answer was lost past the timeout, or the store lost data since
                            // the stamp's clock): it may have been used; mint a new one
    // Refusals of Challenges::check (and of a Verifier given challenges):
    challenge_invalid = 12,  // not a challenge these keys issued: forged, altered, or truncated
    challenge_expired = 13,  // a challenge these keys issued, past its expiry
};

const std::error_category& category() noexcept;
std::error_code make_error_code(errc e) noexcept;

// The enumerator's own name, as every binding spells the error's code: "malformed",
// "below_required", ..., "spend_unknown", "challenge_invalid", "challenge_expired"; empty for
// a value that is none of them.
[[nodiscard]] std::string_view name(errc e) noexcept;

// The code a binding gives an error: name() for this library's errors; for the generic and
// system categories, the errno symbol ("EINVAL", "EOVERFLOW", "ENOMEM", "ETIMEDOUT", "ECANCELED",
// "ENOTSUP", "EAGAIN", "EIO", ...), or "E" and the number for a value without one (a view of a
// buffer of the calling thread's, good until its next call). Empty for no error and for any
// other category.
[[nodiscard]] std::string_view codeName(const std::error_code& err) noexcept;

// Checks a stamp that someone sends: that it is a stamp PoW could have minted for `resource`
// with at least `difficulty` "0" characters leading its digest.
//
//   stamp       the stamp's text alone, without a line end (strip it before calling).
//   resource    the bytes the stamp must have been minted for, exactly as given to PoW.
//   difficulty  the least difficulty accepted. A stamp of higher difficulty is accepted too; any
//               stamp is rejected when it is above 64.
//
// Returns the stamp's clock reading (seconds since the Unix epoch, as PoW read it; apply your own
// freshness window) and no error, or 0 and:
//   errc::malformed                 any other spelling than PoW's: signs, leading zeros, spaces,
//                                   line ends, upper-case hex, wrong lengths or field counts, a
//                                   difficulty above 64, a clock outside signed 64 bits;
//   errc::below_required            well formed, but its difficulty is below `difficulty`;
//   errc::prefix_missing            its digest does not start with as many "0" as it claims;
//   errc::digest_mismatch           the derivation gives another digest;
//   std::errc::value_too_large      `resource` is longer than any stamp can be minted for;
//   std::errc::not_enough_memory    the 64 MiB working array (or the salt's copy of `resource`)
//                                   could not be had.
//
// Cost: text longer than any stamp (121 bytes) is malformed at once, without being read. The
// checks are made in that order, and all but the last cost well under a microsecond,
// take no memory and start no thread, so a stranger's junk is cheap to refuse. A stamp that passes
// them costs one derivation: 64 MiB (from the warm pool, SetKeepWarm, when it has an array idle)
// and a few to tens of milliseconds with up to four threads. The digest is compared in constant
// time. Safe to call from several threads at once.
[[nodiscard]] std::pair<std::int64_t, std::error_code> Verify(std::string_view stamp,
                                                              std::string_view resource,
                                                              std::uint64_t difficulty) noexcept;

// The checks Verify makes before the derivation, alone and in the same order: errc::malformed,
// errc::below_required, errc::prefix_missing, or no error when only the derivation (and, for a
// Verifier, freshness and the spent store) is left to judge. Under a microsecond, no memory, no
// thread: for a server that refuses junk before it queues a check.
[[nodiscard]] std::error_code Precheck(std::string_view stamp, std::uint64_t difficulty) noexcept;

// ---- Mint -------------------------------------------------------------------------------------

// How a Mint search is going; handed to MintOptions::onProgress.
struct Progress {
    std::uint64_t attempts = 0;               // derivations finished so far, by every search
    std::chrono::duration<double> elapsed{};  // since the search began
    double attemptsPerSecond = 0;             // attempts / elapsed
    double expectedAttempts = 0;              // 16^difficulty, the mean number a search needs
    // Every attempt has the same chance, whatever came before, so expectedAttempts /
    // attemptsPerSecond is the expected time left at any moment of the search.
};

struct MintOptions {
    // Processors the search may keep busy; 0 means every processor this thread may run on (its
    // affinity mask), and more than that counts as that many.
    unsigned threads = 0;
    // Bytes of 64 MiB working arrays held at once; 0 means no cap. One always runs, so a cap below
    // 64 MiB means one.
    std::size_t maxMemory = 0;
    // A requested stop ends the search with std::errc::operation_canceled within about one
    // attempt's time (the attempts in flight are finished, not cut short). A stop requested
    // before the call ends it before anything is allocated.
    std::stop_token stop;
    // Past this instant the search ends with std::errc::timed_out, within about one attempt's
    // time; already past at the call, before anything is allocated.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Called on the calling thread (never on the search's threads), about every `progressEvery`
    // (at least 1 ms) while the search runs, first after one interval; not at all once a stamp is
    // found. The searches go on meanwhile; a slow callback only delays the next call and the
    // reaction to stop or deadline. It must not throw (Mint is noexcept); it may request `stop`.
    std::function<void(const Progress&)> onProgress;
    std::chrono::milliseconds progressEvery{250};
};

// Mints a stamp of exactly PoW's form for `resource` (same limits on difficulty and resource),
// with several attempts side by side: every attempt still reads the clock, draws its own nonce
// and derives one digest, so the stamp cannot be told from PoW's. The first stamp found wins;
// the other searches end within about one attempt and are joined before Mint returns.
//
// How many searches run, each on its own 64 MiB array, and with how many lane workers, follows
// from `threads` and `maxMemory` by a rule measured on the machines we run on (mint/mint.cpp): up
// to 8 processors, one single-worker search per processor (the most attempts per processor);
// beyond, 8 searches sharing the processors (memory bandwidth, not processors, runs out past that),
// at most 4 workers each; `maxMemory` caps the searches and gives each more workers instead.
// PlanMint tells the layout; bench/mint_bench measures it against PoW (figures in the README).
//
// Returns the stamp and no error, or an empty string and:
//   std::errc::invalid_argument    difficulty above 64 (nothing derived);
//   std::errc::value_too_large     resource too long for an Argon2id salt;
//   std::errc::not_enough_memory   not even one 64 MiB array could be had (with some but fewer
//                                  than the rule asks for, it searches with those);
//   std::errc::resource_unavailable_try_again  the system would not start one search thread;
//   the random source's own error, unchanged, if the kernel's random source failed;
//   std::errc::operation_canceled  `options.stop` was requested;
//   std::errc::timed_out           `options.deadline` passed.
//
// Cost: 16^difficulty attempts on average, shared among the searches; memory: 64 MiB per search
// (at most 8 x 64 = 512 MiB by default) and its threads, from the warm pool (SetKeepWarm) when it
// has them. Safe to call from several threads at once: each call has arrays of its own while it
// runs (so mind maxMemory). At difficulty 0 one search runs, at 1 at most four (PlanMint).
[[nodiscard]] std::pair<std::string, std::error_code> Mint(
    std::uint64_t difficulty, std::string_view resource, const MintOptions& options = {}) noexcept;

// How Mint lays out its search here for `options` (threads and maxMemory) and `difficulty` (the
// default: a long search, as MeasureRate's and `stamptool bench`'s), as `stamptool bench` reports
// it. Cheap: it reads the processors this thread may run on and starts nothing.
struct SearchPlan {
    unsigned searches = 1;    // searches side by side, each with a 64 MiB array of its own
    unsigned workers = 1;     // lane workers of each search
    unsigned processors = 1;  // the processors it is laid out for: threads, at most `usable`
    unsigned usable = 1;      // the processors this thread may run on (its affinity mask)
    // The block routine every derivation here uses, the fastest this processor runs: "avx512",
    // "avx2", "ssse3", "neon" or "portable" (the names of argon2/kernels.cpp's registry).
    std::string_view routine;
};
[[nodiscard]] SearchPlan PlanMint(const MintOptions& options = {},
                                  std::uint64_t difficulty = 64) noexcept;

// Attempts per second of Mint's search with these `options` (threads, maxMemory, stop) on this
// machine, so that a caller can tell a user how long a difficulty will take: 16^difficulty /
// rate seconds on average. Runs that very search, at a difficulty no attempt meets, for `sample`
// (at least 5 ms); the first fifth is start-up and left out of the count. onProgress,
// progressEvery are not used. Errors as Mint's (not invalid_argument or value_too_large):
// std::errc::operation_canceled when `stop` is requested, std::errc::timed_out when
// `options.deadline` comes before the sample ends. Cost: `sample` of every processor the
// options allow, and Mint's memory.
[[nodiscard]] std::pair<double, std::error_code> MeasureRate(
    const MintOptions& options = {},
    std::chrono::milliseconds sample = std::chrono::milliseconds{2000}) noexcept;

// ---- Warm contexts ---------------------------------------------------------------------------

// Mint's searches and Verify take their 64 MiB working arrays, with the arrays' lane workers, from
// a pool the process keeps, so that a call soon after another starts at once instead of mapping
// and touching fresh memory and starting threads. An array idle for the keep-warm time (1 s
// unless set) is released by a thread of the library's, which ends once none is left. The pool
// holds no more arrays than the calls in flight at once needed. Sets that time and returns the
// one it replaces; zero or less releases every array when its call ends (and the idle ones now).
// Safe to call from any thread. (PoW and each Verifier keep arrays of their own.)
std::chrono::milliseconds SetKeepWarm(std::chrono::milliseconds idle) noexcept;
// ---- Challenges -------------------------------------------------------------------------------

// Signed challenges: a server hands one to a page, the page mints a stamp for it (the challenge
// alone, or the challenge, ":" and the form's canonical text), and the server checks both. The
// server keeps no state for the challenges it issued; the spent store keeps a solved one from
// being used twice. A page can start its work as soon as it has a challenge, before the user is
// done with the form.
//
// A challenge is 76 characters of base64url (A-Z a-z 0-9 - _, no ":"), encoding 57 bytes: a
// version byte (2), its expiry (Unix seconds, 8 bytes little-endian), the difficulty it demands
// (one byte, 0 to 64), 15 random bytes, and a 32-byte keyed BLAKE2b (RFC 7693) of those 25 bytes.
// The difficulty is signed with the rest, so a page cannot lower it. Version 1 (expiry, then 16
// random bytes, no difficulty) is still accepted, as demanding no difficulty of its own. A key
// longer than BLAKE2b's 64 bytes is first hashed to 64 bytes with unkeyed BLAKE2b-512.
class Challenges {
  public:
    // `key` at least 32 bytes, kept secret and shared by every server of a farm; `lifetime` above
    // 0: how long an issued challenge is good for. `now` is the clock in Unix seconds (null: the
    // wall clock); it must not throw.
    //
    // Rotation: `previousKey`, when not empty (then also at least 32 bytes), is the key this one
    // replaces. `rotationWindow` (negative counts as 0) is how long the rotation takes to reach
    // every server of the farm. For that long after this call challenges are still issued with
    // `previousKey`, since a server not yet rotated knows no other; then with `key`, which by
    // then every server accepts. Challenges `previousKey` signed are accepted for one lifetime
    // after the newest any server may have issued: until this call + 2 x rotationWindow +
    // lifetime. So a rolling rotation that reaches every server within rotationWindow refuses
    // nobody. With a window of 0 (one server, or all rotated at once) `key` signs at once and the
    // previous key's challenges are accepted for one lifetime.
    //
    // Returns the object and no error, or null and:
    //   std::errc::invalid_argument    a key under 32 bytes, or lifetime <= 0;
    //   std::errc::not_enough_memory   no room for the object.
    [[nodiscard]] static std::pair<std::shared_ptr<const Challenges>, std::error_code> make(
        std::span<const std::uint8_t> key, std::chrono::seconds lifetime,
        std::span<const std::uint8_t> previousKey = {}, std::function<std::int64_t()> now = {},
        std::chrono::seconds rotationWindow = std::chrono::seconds{0}) noexcept;

    // A new challenge, good until now + lifetime, demanding `difficulty` (0 to 64) of the stamp
    // minted for it: a Verifier given these challenges requires at least that much, its own
    // `difficulty` being the floor (0: the Verifier's alone). Signed with the current key (or the
    // previous one within the rotation window). Returns it and no error, or an empty string and:
    //   std::errc::invalid_argument    difficulty above 64;
    //   std::errc::not_enough_memory;
    //   the random source's error.
    // Cost: one draw of 15 random bytes and one BLAKE2b.
    [[nodiscard]] std::pair<std::string, std::error_code> issue(
        std::uint64_t difficulty = 0) const noexcept;

    // No error for a challenge these keys issued that has not expired (the clock is before its
    // expiry), else:
    //   errc::challenge_invalid   anything else: wrong length, a character outside base64url,
    //                             another version, a MAC that does not match the key (or the
    //                             previous key within its grace), a difficulty above 64;
    //   errc::challenge_expired   its MAC matches, but its expiry has passed.
    // The MAC is checked before the expiry, so an altered expiry is invalid, never expired. Cost:
    // under two microseconds, no memory, no lock; every input of the right length takes the
    // same work (both MACs are computed when there is a previous key, and compared in constant
    // time), so the timing tells nothing about the key. Safe to call from any number of threads.
    [[nodiscard]] std::error_code check(std::string_view challenge) const noexcept;

    // As check, with the difficulty the challenge was issued with when it passes (0 for a
    // version-1 challenge or one issued with none); 0 and check's error otherwise.
    [[nodiscard]] std::pair<std::uint64_t, std::error_code> difficultyOf(
        std::string_view challenge) const noexcept;

    // The length of every challenge.
    static constexpr std::size_t kChars = 76;

    ~Challenges();
    Challenges(const Challenges&) = delete;
    Challenges& operator=(const Challenges&) = delete;

  private:
    Challenges() noexcept;
    struct Keys;
    std::unique_ptr<Keys> keys_;
};

// ---- Verifier ---------------------------------------------------------------------------------

// What a Verifier knows of a stamp's work when it asks a store about it.
struct SpentWork {
    // The stamp's clock (Unix seconds): a store that knows it lost entries at some time T cannot
    // vouch for a stamp with since < T, which may have been spent before. (One dated up to
    // maxSkew ahead could have been spent just before T too: a narrow window, left open so that
    // honest stamps minted after a loss are served at once.)
    std::int64_t since = std::numeric_limits<std::int64_t>::min();
    // As spend's: the stamp stays spent until then (clock + maxAge + maxSkew + 1).
    std::int64_t expiry = std::numeric_limits<std::int64_t>::max();
    // The Verifier's one reading of its clock (Unix seconds, never running back) for this check:
    // freshness was judged against it, and a store judges liveness and expiry against it too, so
    // that no second reading can disagree with the first. The minimum: no reading was given (the
    // store reads its own clock).
    std::int64_t now = std::numeric_limits<std::int64_t>::min();
};

// Whether a store answers, and why not: what SpentStore::status() reports.
struct StoreStatus {
    std::error_code error;  // none when it answers; errc::store_unavailable when it does not
    std::string detail;     // one line: where the store is (never a secret) and the cause
};

// Remembers which stamps were spent, so that each is accepted once. Keys are short ASCII texts
// (at most 128 bytes) the Verifier makes from a stamp's work; an expiry is in Unix seconds, and
// an entry is live while the store's clock reads less than its expiry. Implementations must be
// safe for any number of threads at once and must not throw.
class SpentStore {
  public:
    virtual ~SpentStore() = default;
    // No error when `key` is not spent, errc::replayed when it is, errc::store_unavailable when
    // the store cannot tell.
    [[nodiscard]] virtual std::error_code lookup(std::string_view key) noexcept = 0;
    // Records `key` as spent until `expiry`, atomically: of two callers with the same key, the
    // second gets errc::replayed. errc::store_unavailable when it could not be recorded.
    [[nodiscard]] virtual std::error_code spend(std::string_view key,
                                                std::int64_t expiry) noexcept = 0;

    // What the Verifier calls: the same, told the stamp's work, so that a store that may have lost
    // entries can refuse (errc::spend_unknown) the stamps it cannot vouch for, and a store that
    // caches can keep an answer until the stamp's expiry. A spend whose outcome the store could
    // not learn (the command sent, its answer lost past the deadline) is errc::spend_unknown too.
    // The defaults call the two above, so a store written for them keeps working unchanged.
    [[nodiscard]] virtual std::error_code lookupWork(std::string_view key,
                                                     const SpentWork& work) noexcept {
        (void)work;
        return lookup(key);
    }
    [[nodiscard]] virtual std::error_code spendWork(std::string_view key,
                                                    const SpentWork& work) noexcept {
        return spend(key, work.expiry);
    }
    // Told by each Verifier made with this store how many derivations it runs at once, so that a
    // store with a pool of connections can size it. The default does nothing.
    virtual void reserve(unsigned concurrency) noexcept { (void)concurrency; }
    // Whether the store answers now, and why not; may take up to the store's timeout. The default
    // (a store in memory) always answers.
    [[nodiscard]] virtual StoreStatus status() noexcept { return {}; }
};

// The in-memory store, for one process: a Verifier without a store of its own makes one. Entries
// go once expired; holding `maxEntries` live entries, it answers errc::store_unavailable to spend
// rather than forget one (which would let that stamp be replayed). Sharded, with a small lock per
// shard held for a hash-map operation only. Cost: a look-up or a spend takes a microsecond or two
// (a BLAKE2b of the key and one hash-map operation; a spend also drops up to two of its shard's
// expired entries, which are filed by their expiry second: expiry costs what expired, never a
// scan); an entry takes about 90 bytes (1'000'000 entries, the default: about 90 MB at most).
// `now` is its clock in Unix seconds (null: the wall clock); entries are judged against its
// highest reading, so that no step of the clock makes the store forget an entry before its expiry
// by that clock. The wall clock is one for every store and Verifier of the process; give a store
// made with a `now` of your own to a Verifier with the same clock (a Verifier's own store reads
// its clock). lookupWork and spendWork judge by the Verifier's one reading for the check
// (SpentWork::now) instead of reading the clock again.
//
// One process only: in a process forked after the store was made (a pre-fork server's workers)
// every look-up and spend is errc::store_unavailable, and status() says so, since a spend in one
// process would be unknown to the others (each would accept the same stamp once). Make the
// store, or the Verifier whose own store it is, in each worker after the fork, or share a
// RedisSpentStore. (A Verifier made before a fork with such a store derives in the child on
// slots of its own, the parent's lane workers not being there, its record of clients afresh.)
// Null only when memory ran out.
[[nodiscard]] std::shared_ptr<SpentStore> MemorySpentStore(std::size_t maxEntries = 1'000'000);
[[nodiscard]] std::shared_ptr<SpentStore> MemorySpentStore(std::size_t maxEntries,
                                                           std::function<std::int64_t()> now);

// A store in Redis (7.0 or later), shared by the servers of a farm so that a stamp spent on one
// is refused by all. `url` is one of
//   "redis://HOST:PORT[/DB]"   HOST a name, an IPv4 address or an IPv6 one in brackets; DB
//                              selected with SELECT, 0 when absent;
//   "unix:PATH"                a Unix socket;
//   "redis-sentinel://HOST:PORT[,HOST:PORT...]/NAME"
//                              the primary NAME (letters, digits, '.', '-', '_') where the
//                              sentinels (up to 16, each asked: the answer of the latest
//                              configuration epoch wins) say it is, asked again at each new
//                              connection, so that the store follows a failover; a new server
//                              seen retires every connection to the one before. Give it
//                              ?replicas=1: a primary demoted before its replicas copied its last
//                              spends loses them, and a store that meets the promoted one first
//                              cannot know (with it, 0 replays through a kill -9 and a manual
//                              failover in the tests; serving resumes once the new primary has a
//                              replica again);
//   "redis-cluster://HOST:PORT[,HOST:PORT...]"
//                              a Redis Cluster, its slot map (CLUSTER SLOTS) learnt from any of
//                              these nodes (up to 16) or a node it named: each key goes to the
//                              primary of its hash slot; a MOVED or a node out of reach learns
//                              the map again, an ASK sends the one command after ASKING, all
//                              within the timeout. Each primary has its own loss marker
//                              ("stamp:marker:{TAG}", TAG hashed to one of its slots) and its
//                              own watch: a loss on one shard refuses only the stamps minted
//                              before it whose keys live there; a replica promoted for a
//                              shard's slots is a loss on that shard;
// any of them followed by "?replicas=N" (1 to 64): a spend counts once N replicas hold it
// (`WAIT N`, half the timeout at most): one that fewer replicas took in time is
// errc::spend_unknown. Without it, a spend the primary took and a replica had not yet copied is
// lost if that replica is promoted (the loss rule below then refuses what it could concern).
// Whatever the URL, a server that is a replica (INFO's role) is never written to: the store
// refuses to serve until the address, or the sentinels, give a primary again.
// Keys are "stamp:spent:" followed by the Verifier's key; a spend is one
// `SET key TOKEN NX GET EX seconds`, a look-up one `EXISTS key`. The seconds are what is left of
// the stamp's window by the Verifier's reading of its clock (SpentWork::now; the store's own
// reading when none is given), so a Redis whose clock runs ahead of the servers' keeps each key
// all the same.
//
// Exactly once: every spend carries a token of its own, and a spend whose connection failed is
// sent again, within the timeout, with the same token; finding its own token is an acceptance, so
// a retry never turns a stamp's first check into errc::replayed. A spend sent whose answer never
// came within the timeout is errc::spend_unknown (it may have run in Redis). A process forked
// after the store was made (a pre-fork server's workers) draws tokens of its own and opens
// connections of its own: it never writes on its parent's, and no two workers take each other's
// spends for their own.
//
// Deadlines: every operation (connecting, SELECT and the checks below included, the command and
// its whole reply) ends within `timeout` (200 ms when not given), whatever a peer sends or
// trickles: a stuck, absent or unreachable Redis gives errc::store_unavailable then. The wait for
// one of the pooled connections has its own, shorter bound (half the timeout); the pool holds
// 8 connections, or twice the concurrency of the Verifiers using the store when that is more
// (at most 256). A failed connection is dropped and the next operation connects again, so checks
// succeed again once Redis is back. Writes never raise SIGPIPE. A host name is resolved at each
// connect (not within the timeout); give an address to keep that out.
//
// Redis must not lose spent keys, or replays would be accepted; the store watches what it can.
// A loss is a moment T after which Redis may lack keys written before: from then on the store
// answers errc::spend_unknown for every stamp minted before T (SpentWork::since < T), until those
// stamps are stale, and serves stamps minted after T at once. It writes T into the marker key
// "stamp:marker" (written when absent, never expiring), so that the farm's other servers and
// those started later learn it. A loss is:
//   - the marker absent (a FLUSHALL, a restart without persistence) or replaced: when a store
//     first meets a Redis, too, as it cannot tell a new Redis from one that lost its data. The
//     cost for a new deployment: stamps minted before its first check are refused once, as
//     spend_unknown (the client mints another); a server that calls status() as it starts
//     writes the marker then, so that only stamps minted before its start are;
//   - another server behind the address: a new run id or replication id (a restart, a replica
//     promoted in a failover, whose copy may lack the last spends the old primary took). A
//     restart of a Redis that kept its data is one too: stamps minted before it and checked after
//     are refused once;
//   - an eviction. The policy (`maxmemory-policy`, with `maxmemory`, from INFO, or CONFIG GET
//     where INFO is renamed away) is read at every new connection and at least every 250 ms while
//     serving: unless it is `noeviction` (every key has a TTL, so any other policy may evict
//     spent stamps), or when neither command tells, every operation is errc::store_unavailable
//     within that time, status() says why, and its return to noeviction is a loss. So is any rise
//     of INFO's `evicted_keys` (or any eviction since Redis started, at a store's first sight).
// Run Redis with `maxmemory-policy noeviction` and, to survive a restart, `appendonly yes`.
// status() names the server (its run id and replication id), the policy, and the last loss with
// its cause.
//
// Replays are answered locally: keys this process learnt are spent are kept (a bounded cache,
// each until its expiry), so that one stamp resent many times costs Redis one round trip.
//
// Returns the store, without waiting for Redis (status() says whether it answers), or null and:
//   std::errc::not_supported      the library was built without hiredis (STAMP_WITH_REDIS=OFF);
//   std::errc::invalid_argument   `url` is not one of the forms above (a port outside 1-65535,
//                                 a user or password, anything after DB but ?replicas=N, a
//                                 redis-cluster:// URL...), or timeout <= 0;
//   std::errc::not_enough_memory  no memory for the store.
// A timeout of any size is taken (milliseconds::max() waits as long as a clock can count).
[[nodiscard]] std::pair<std::shared_ptr<SpentStore>, std::error_code> RedisSpentStore(
    std::string_view url);
[[nodiscard]] std::pair<std::shared_ptr<SpentStore>, std::error_code> RedisSpentStore(
    std::string_view url, std::chrono::milliseconds timeout);

struct VerifierOptions {
    // The least difficulty accepted (as Verify's `difficulty`).
    std::uint64_t difficulty = 2;
    // A stamp whose clock is older than now - maxAge is stale. Negative counts as 0; any size is
    // taken (seconds::max(): never stale).
    std::chrono::seconds maxAge{600};
    // A clock up to this far ahead of now is still accepted. Negative counts as 0.
    std::chrono::seconds maxSkew{60};
    // Derivations running at once, each on a 64 MiB working array with its lane workers, made by
    // the first check that needs it and kept for the Verifier's life. 0: as many as Mint runs
    // searches (PlanMint().searches: the usable processors, at most 8, past which memory
    // bandwidth rather than processors runs out), so that a full Verifier checks about as many
    // stamps per second as Mint makes attempts. The usable processors are shared out as Mint
    // shares them: each derivation gets ceil(processors / concurrency) lane workers, 1 to 4 (8
    // slots on 15 processors: 2 each).
    unsigned concurrency = 0;
    // How long a check may wait for a free derivation before answering errc::busy. Waiting checks
    // are served in arrival order (within the fair order of Verifier::check's `client`). A check
    // that, by the queue ahead of it and the measured time of a derivation here, would not get
    // one within maxWait is told busy at once, in microseconds, rather than after waiting: under
    // overload the queue holds no more than about maxWait's work and the excess costs nothing.
    // That is decided once, at arrival: a check let in keeps its place (should the machine slow
    // down badly, it is told busy at 2 x maxWait at the latest). Negative counts as 0 (never
    // wait for a slot); milliseconds::max() waits as long as it takes (no check is told busy).
    // For a server bound by latency, set maxWait to the budget less one derivation under load
    // (bench/verifier_bench load prints both; tens of milliseconds on a server's processors):
    // an accepted check then answers within the budget, and past capacity the rest hear busy at
    // once. The default 1 s suits callers that would rather wait than retry.
    std::chrono::milliseconds maxWait{1000};
    // A client (check's `client`) whose stamp failed the derivation is penalised for this long:
    // its checks are served only from spare capacity (Verifier::check), and told
    // errc::rate_limited when there is none. Each further forgery (sent within maxPenalty of the
    // last penalty's end) doubles it, up to maxPenalty. 0 turns the penalty off, and with it the
    // fair order between clients (every check is then served in arrival order alone).
    std::chrono::milliseconds penalty{1000};
    std::chrono::milliseconds maxPenalty{std::chrono::minutes{10}};
    // Where spent stamps are remembered; null: MemorySpentStore() of its own, on `now`'s clock.
    std::shared_ptr<SpentStore> spent{};
    // The time in Unix seconds; null: the wall clock (one for the process, never running back).
    // Called from any thread; must not throw.
    // Freshness and expiry are judged against the highest reading seen, never a lower one: a
    // step of the clock backwards cannot make a spent stamp fresh and forgotten again (a step
    // forwards makes stamps stale until the clock catches up; slew the clock, do not step it).
    std::function<std::int64_t()> now{};
    // When set, every resource must begin with a challenge these issued: the resource is the
    // challenge alone, or the challenge, ":" and the rest (say, a form's canonical text). It is
    // checked before anything else, and refused with errc::challenge_invalid or
    // errc::challenge_expired (under two microseconds, no memory). A stamp must then meet the
    // challenge's difficulty (Challenges::issue) when that is above `difficulty`, which stays the
    // floor: below it, errc::below_required.
    std::shared_ptr<const Challenges> challenges{};
};

// The check a server keeps for its lifetime: one per process (or per resource policy), with
// `check` called for each request from any number of threads at once. Memory stays at
// `concurrency` x 64 MiB plus small change, whatever the number of calling threads: a call
// waiting for a slot holds nothing.
class Verifier {
  public:
    // Never fails here; should memory for its state run out, every check says not_enough_memory.
    explicit Verifier(VerifierOptions options = {}) noexcept;
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // Checks `stamp` (the text alone, without a line end) for `resource`, and spends it. Returns
    // the stamp's clock and no error when it is accepted, or 0 and the first refusal, in this
    // order (each step's cost in brackets):
    //   errc::challenge_invalid,     with options.challenges: the resource does not begin with a
    //   errc::challenge_expired      live challenge they issued [under two microseconds];
    //   errc::malformed              longer than any stamp (121 bytes) [constant, whatever the
    //                                length], or not in PoW's spelling [under a microsecond];
    //   errc::below_required         its difficulty is below options.difficulty (or, with
    //                                challenges, the challenge's when that is higher);
    //   errc::prefix_missing         its digest lacks the "0"s its difficulty claims;
    //   errc::stale                  its clock is older than now - maxAge;
    //   errc::from_future            its clock is more than maxSkew ahead of now;
    //   std::errc::value_too_large   `resource` is longer than any stamp can be minted for;
    //   errc::replayed               the store holds its work already (the same clock, nonce and
    //                                digest under any difficulty label) [one look-up: memory,
    //                                under a microsecond; Redis, one round trip];
    //   errc::store_unavailable      the store could not answer [at most its timeout];
    //   errc::spend_unknown          the store lost data since the stamp could have been spent;
    //   errc::busy                   no derivation slot would come free within maxWait [at once
    //                                when the queue says so, at arrival]: the server is at
    //                                capacity, answer "try again later" (HTTP 503);
    //   errc::rate_limited           the same, for a `client` serving a penalty (below), which
    //                                is served only from spare capacity; or it was waiting, and
    //                                a check with a better claim took its place (HTTP 429);
    //   std::errc::not_enough_memory a slot's 64 MiB (or the salt's copy of `resource`) could
    //                                not be had;
    //   errc::digest_mismatch        the derivation gives another digest [one derivation on a
    //                                reused context: a few to tens of milliseconds];
    //   errc::replayed               another check spent the same work meanwhile (of two copies
    //                                checked at once, exactly one is accepted);
    //   errc::store_unavailable      the store could not record it [one spend]: refused, since
    //                                a stamp is never let through unrecorded;
    //   errc::spend_unknown          the spend was sent and its answer lost: it may have been
    //                                recorded, so the client should mint a new stamp.
    // Only a stamp that verified is recorded, until clock + maxAge + maxSkew + 1.
    //
    // `client` names who sent the stamp (an address, an account; empty: no one in particular,
    // never penalised). One client key is often many users (everyone behind a proxy or a NAT),
    // so a key has no cap on its checks at once, only an order (and maxWait, as everyone). A freed
    // derivation slot
    // goes to the first waiting check of, in turn: a client not penalised with fewer than 2
    // derivations running (1 with under 4 slots; or no client); any client not penalised; a
    // penalised client with none running; any penalised client. So one key's many checks queue
    // behind each other within maxWait, its cap biting only while other clients wait, and a busy
    // answer for its own excess leaves room for other clients' checks; 64 stamps at once from one
    // key on an idle default Verifier are all accepted.
    //
    // A client whose stamp fails the derivation (errc::digest_mismatch) is penalised (penalty,
    // doubled for each forgery in a row): its checks are served from spare capacity only, after
    // every check not penalised, and they are the first shed: told errc::rate_limited at once
    // when they would not be served within maxWait, or, while waiting, when a check not
    // penalised comes and there is no longer room for both. A penalised client is never refused
    // while a slot is free, so a genuine user who shares a forger's address is served whenever
    // there is room, and a forger never takes a derivation that anyone else was waiting for.
    // Worst case for a check not penalised: it waits for the derivations running when it came
    // (a penalised one among them takes at most one derivation's time) and for the checks not
    // penalised ahead of it; for a user on a forger's key: behind the forger's own waiting
    // checks too, while its key is penalised.
    //
    // The record of clients is of fixed size (16,384 entries, under 1 MB) and is made of checks
    // let in: busy answers and other refusals make no entry, a client's entry goes when its last
    // check ends unless it holds a penalty, and a penalty is pushed out only by a newer penalty
    // in a full bucket of four (never by a check of a client not penalised, which is then served
    // uncounted). A flood of new client keys cannot wipe the penalties; but a forger's first
    // forgery under each new key still costs a derivation and text is free to send: keep a
    // per-client rate limit in front (by address, at the proxy).
    [[nodiscard]] std::pair<std::int64_t, std::error_code> check(
        std::string_view stamp, std::string_view resource, std::string_view client = {}) noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Keyed hash -------------------------------------------------------------------------------

// BLAKE2b (RFC 7693) of `message` with a 32-byte digest in its keyed mode, the MAC that Challenges
// signs with, for servers that sign tokens of their own (a pass cookie, say). A `key` longer than
// BLAKE2b's 64 bytes is first hashed to 64 bytes with unkeyed BLAKE2b-512; an empty key is plain
// BLAKE2b-256. Never fails; takes no memory.
[[nodiscard]] std::array<std::uint8_t, 32> KeyedHash(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) noexcept;

}  // namespace stamp

template <>
struct std::is_error_code_enum<stamp::errc> : std::true_type {};

#endif
