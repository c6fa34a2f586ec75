// Inside the library: the Verifier's decisions that need neither threads nor I/O, so that every
// backend (the native Verifier, and the browser's build, which has neither) makes the same ones.
// Nothing here reads a clock, draws random bytes, takes a lock or waits: the caller passes the
// time in, holds whatever lock guards the state, and does the waiting (core/work.cpp says why
// this layer stays free of <stop_token> and threads). Not installed; stamp.h is the API.
#ifndef STAMP_CORE_RULES_H
#define STAMP_CORE_RULES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/format.h"

namespace stamp::detail::rules {

inline constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept;

// ---- Freshness and the spent key ---------------------------------------------------------------

// How a stamp's clock stands against the check's one reading of the time, `now` (Unix seconds):
// numbered as stamp::errc numbers stale and from_future.
enum class Freshness { fresh = 0, stale = 5, from_future = 6 };
Freshness freshness(std::int64_t clock, std::int64_t now, std::int64_t maxAge,
                    std::int64_t maxSkew) noexcept;

// Until when a stamp's work stays spent: as long as it could be fresh here or, within maxSkew, on
// another server of the farm whose clock runs behind ours (live while now < expiry).
std::int64_t spentUntil(std::int64_t clock, std::int64_t maxAge, std::int64_t maxSkew) noexcept;

// The store's key for a stamp's work: its clock, nonce and digest, but not its difficulty label,
// which is no input of the derivation. "clock:nonce:digest" in the stamp's own spelling.
class SpentKey {
  public:
    explicit SpentKey(const Fields& fields) noexcept;
    std::string_view view() const noexcept { return {text_.data(), size_}; }

  private:
    std::array<char, kMaxStampBytes> text_{};
    std::size_t size_ = 0;
};

// ---- Who gets a derivation ---------------------------------------------------------------------
//
// Time here is a steady clock's, in nanoseconds, as the caller reads it.
using Nanos = std::int64_t;

// A check's place in the Gate, owned by the caller (say, on the waiting thread's stack) from
// arrive() until the Gate has given it up: done(), or a verdict other than run or wait, or
// leave() after its deadline.
struct Waiter {
    std::uint64_t client = 0;  // Gate::tagOf its client; 0 is no one in particular
    bool penalised = false;    // serving a penalty when it came: served after everyone else
    Nanos arrival = 0;
    Nanos deadline = 0;            // its last moment in the queue, far past its maxWait
    std::optional<unsigned> slot;  // set when a slot is given to it
    bool shed = false;             // set instead when a waiter with a better claim took its place
    Nanos began = 0;               // when it was given its slot
    double estimate = 0;           // its wait as told at arrival, in seconds
    bool telling = false;          // whether its wait teaches the estimate
    bool counted = false;          // whether its client has an entry counting it
    Waiter* prev = nullptr;        // in its queue
    Waiter* next = nullptr;
    Waiter* nextShed = nullptr;    // in the list of the shed, until the caller takes it
    Nanos penaltyUntil = 0;        // set by done() when its forgery penalised its client
    Waiter* clientPrev = nullptr;  // among its client's waiters
    Waiter* clientNext = nullptr;
};

struct GateOptions {
    unsigned slots = 1;
    Nanos maxWait = 0;  // kMaxInt64: never busy
    Nanos penalty = 0;  // 0: no penalties
    Nanos maxPenalty = 0;
    std::array<std::uint8_t, 16> key{};  // for the clients' tags, so no one can aim at an entry
};

// The derivation slots, the checks waiting for one, and what is known of each client.
//
// The rule. A free slot is taken at once; when none is, the check waits, or is told at once that
// it would not be served within maxWait. A freed slot goes, of the waiters, to:
//   1. the first to come of those not serving a penalty whose client has fewer than 2
//      derivations running (1 with fewer than 4 slots; a check naming no client always has
//      fewer);
//   2. else the first to come of those not serving a penalty;
//   3. else the first to come of the penalised (at arrival, or since: a forgery of its own
//      ended while it waited) whose client has no derivation running;
//   4. else the first penalised to come.
// So one client's many checks queue behind each other, its cap biting only when another client
// waits; and a penalised client (one whose stamp failed the derivation lately) is served
// only from spare capacity: when no other check waits. Its checks are never refused while a
// slot is free, so a genuine user sharing a forger's address (a proxy, a NAT) is served whenever
// there is room, and the forger takes no derivation anyone else was waiting for.
//
// Admission is decided once, at arrival, by the waiters that would be served before the check
// and the running average of a slot's time. For a check not penalised: every waiter without a
// client, the first 2 (or 1) waiting of each other client (the fair order lets it overtake the
// rest) and all of its own client's; for a penalised one: everyone, and no more penalised checks
// wait than there are slots (spare capacity is a slot free soon). A check that would not be served
// within maxWait is told so at once, in microseconds: busy when a check not penalised would not
// be (the server, or that client's own queue, is full), rate_limited when only the penalty keeps
// it out. An admitted check is not refused later for the estimate's sake; a far deadline
// (2 x maxWait) catches the rare one the estimate misjudged badly. The exceptions are the
// penalised: a waiting check turns penalised when a forgery of its client's ends, and penalised
// waiters are shed, from the last, when they would no longer be served in time behind the
// others, so that a forger's flood never fills the queue ahead of anyone.
//
// Worst case for a check not penalised: it waits for the slots running when it came (penalised
// checks included: at most one derivation each) and for the checks not penalised ahead of it.
//
// Clients: a fixed table (4096 buckets of 4 entries, about 400 KB, found by a keyed hash). An
// entry is made only for a check that was let in (a slot or a place in the queue), and lives
// while that client has checks let in or a penalty to remember; refusals and busy answers make
// none. When a bucket is full, an unpenalised client's check is served without an entry, and a
// new penalty replaces the entry whose remembered penalty ends first, never one with checks in.
// A flood of new client keys cannot push out a penalised client: its checks that are let in
// leave their entries when they end.
//
// Penalty: a client whose stamp fails the derivation is penalised for `penalty`, doubled for
// each further failure sent within maxPenalty of the last penalty's end, up to maxPenalty.
// done() says until when (Waiter::penaltyUntil), so that a caller may keep a copy of the
// penalties to refuse, without its lock, a penalised check while fullForPenalised().
class Gate {
  public:
    explicit Gate(const GateOptions& options);

    // The client's tag in the table: 0 for no client, and for every client when penalties are
    // off (then no client is counted or held back).
    std::uint64_t tagOf(std::string_view client) const noexcept;

    enum class Verdict { run, wait, busy, rate_limited };
    // A check comes: `w.client` set. run: `w.slot` is its; wait: it must wait, until `w.slot` or
    // `w.shed` is set or `w.deadline` passes (then leave()); busy and rate_limited: refused, and
    // the Gate holds nothing of it. Waiters it shed are in takeShed().
    Verdict arrive(Waiter& w, Nanos now) noexcept;
    // A waiter whose deadline passed without a slot leaves the queue, refused: busy, or
    // rate_limited when it was penalised.
    Verdict leave(Waiter& w, Nanos now) noexcept;
    // A check that had a slot is done: `forged` when its stamp failed the derivation, `measured`
    // when its derivation was like any other (not the first on a new context). Returns the waiter
    // the slot was given to, if any, to be woken.
    Waiter* done(Waiter& w, bool forged, bool measured, Nanos now) noexcept;
    // Waiters shed since the last call, linked by nextShed, to be woken (each sees `shed`).
    Waiter* takeShed() noexcept;

    std::size_t waiting() const noexcept { return normal_.size() + penalised_.size(); }
    // Whether a check would be told busy now, whoever sent it: every slot taken and no room in the
    // queue even for a check not penalised. Changed only by arrive, leave and done, so a caller
    // may keep a copy of it, updated after each, to answer busy without taking its lock.
    bool full() const noexcept;
    // The same for a penalised client's check: told rate_limited (or busy) now.
    bool fullForPenalised() const noexcept;
    unsigned slots() const noexcept { return static_cast<unsigned>(given_.size()); }

  private:
    struct Entry {
        std::uint64_t tag = 0;
        Nanos until = 0;  // penalised while now < until
        std::uint32_t strikes = 0;
        std::uint32_t running = 0, queued = 0;
        std::uint32_t queuedNormal = 0;  // of which not penalised
        Waiter* waiting = nullptr;       // its queued checks, linked by clientNext
    };
    static constexpr std::size_t kBuckets = 4096, kWays = 4;

    class Queue {
      public:
        void push(Waiter& w) noexcept;
        void remove(Waiter& w) noexcept;
        Waiter* head() const noexcept { return head_; }
        Waiter* tail() const noexcept { return tail_; }
        std::size_t size() const noexcept { return size_; }

      private:
        Waiter* head_ = nullptr;
        Waiter* tail_ = nullptr;
        std::size_t size_ = 0;
    };

    Entry* find(std::uint64_t tag) const noexcept;
    Entry* make(std::uint64_t tag, bool forPenalty, Nanos now) noexcept;
    void release(Entry& e, Nanos now) noexcept;
    bool remembered(const Entry& e, Nanos now) const noexcept;
    unsigned rank(const Waiter& w, Nanos now) const noexcept;
    Waiter* pick(Nanos now) const noexcept;
    void give(Waiter& w, unsigned slot, Nanos now) noexcept;
    void shedPenalised(Nanos now) noexcept;
    void enqueue(Waiter& w, Entry* e) noexcept;
    Entry* unqueue(Waiter& w) noexcept;
    void countNormal(Entry* e, int change) noexcept;
    double expectedWait(std::size_t position) const noexcept;
    double budget() const noexcept;
    bool fits(std::size_t position) const noexcept;
    bool roomForPenalised() const noexcept;
    double pessimism() const noexcept;
    void learn(double estimate, double actual) noexcept;
    Nanos penaltyFor(std::uint32_t strikes) const noexcept;

    // What a check must have to spare at arrival beyond the estimate's own pessimism: the
    // machine's speed drifts by tenths over a second (other work comes and goes), which no
    // estimate made at arrival can foresee, and a check let in is never refused for it later.
    static constexpr double kAdmissionMargin = 0.15;

    Nanos maxWait_;
    Nanos penalty_, maxPenalty_;
    std::array<std::uint8_t, 16> key_;
    std::unique_ptr<Entry[]> entries_;
    std::vector<unsigned> free_;  // reserved to the slots: done() never allocates
    std::vector<Nanos> given_;    // when each slot was last given out
    Queue normal_, penalised_;
    // The waiters not penalised that a check of a new client would have ahead of it: every one
    // without a client, and each client's first 2 (the fair order lets it overtake the rest).
    std::size_t fairAhead_ = 0;
    // Derivations a client not penalised has running before its waiters give way to other
    // clients': 2, or 1 with fewer than 4 slots (where 2 would be most of them).
    const std::uint32_t cap_;
    Waiter* shed_ = nullptr;
    double derivationSeconds_ = 0;  // a slot's time per check, averaged; 0 until measured
    double errorMean_ = 1;          // how waits turned out against their estimates
    double errorDeviation_ = 0;
};

// ---- The memory store's table ------------------------------------------------------------------
//
// A key is kept as its 32-byte BLAKE2b digest (a fixed size whatever the key, and no collision is
// known or feasible), beside its expiry; an entry is live while now < expiry. The store shards
// its keys over many tables (the caller's lock guarding each), which share a SpentRoom.

using KeyDigest = std::array<std::uint8_t, 32>;
KeyDigest keyDigest(std::string_view key) noexcept;

// What the tables of one store share: the count of live entries, held to the store's cap, and
// the earliest expiry filed in any of them.
class SpentRoom {
  public:
    // One more entry, when the store is not full.
    virtual bool take() noexcept = 0;
    virtual void give() noexcept = 0;
    // An entry was filed to expire at `expiry`.
    virtual void filed(std::int64_t expiry) noexcept = 0;

  protected:
    ~SpentRoom() = default;
};

// Expiry costs only what expired. Besides its hash map, a table files each entry under its
// expiry second (a sorted map of seconds, each with the entries due then), so a sweep walks the
// seconds that have passed and touches their entries alone. A spend sweeps a few expired entries
// before its own work, which keeps up with expiry (every entry came from a spend to the same
// table) and bounds what the caller's lock is held for.
class SpentTable {
  public:
    static constexpr std::int64_t kNever = kMaxInt64;

    enum class Spent { recorded, replayed, full, no_memory };

    bool live(const KeyDigest& key, std::int64_t now) const noexcept;
    // Records `key` until `expiry` unless it is live (replayed). An expiry already past is
    // recorded without being kept: nothing could replay it. full: the room said no.
    Spent spend(const KeyDigest& key, std::int64_t expiry, std::int64_t now,
                SpentRoom& room) noexcept;
    // Drops up to `budget` expired entries, earliest second first. True when expired ones remain.
    bool sweep(std::int64_t now, std::size_t budget, SpentRoom& room) noexcept;
    // The earliest expiry filed here; kNever when none.
    std::int64_t earliestDue() const noexcept;

  private:
    struct DigestHash {
        std::size_t operator()(const KeyDigest& d) const noexcept;
    };
    using Entries = std::unordered_map<KeyDigest, std::int64_t, DigestHash>;
    using Entry = Entries::value_type;  // its address stays put while it is in the map

    // Expired entries a spend sweeps before its own work: twice as many as expire per spend in
    // a steady stream, so a backlog clears, and few enough that no spend pays for many (an erase
    // from a large table is a few cache misses, up to a microsecond).
    static constexpr std::size_t kSweepPerSpend = 2;

    bool file(Entry& entry, SpentRoom& room) noexcept;

    Entries entries_;
    // Every entry that expires, under its expiry second. An entry spent again after it expired
    // is listed under its new second too; under the old one it is passed over, since its expiry
    // no longer matches. The seconds are swept in order, so by the time a second is swept every
    // earlier one is gone, and with it every other listing of its entries: an entry is erased
    // from its current second only, and no pointer to it outlives it.
    std::map<std::int64_t, std::vector<Entry*>> due_;
    std::map<std::int64_t, std::vector<Entry*>>::iterator last_ = due_.end();  // the last filed
};

}  // namespace stamp::detail::rules

#endif
