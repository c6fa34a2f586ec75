#include "core/rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "argon2/blake2b.h"
#include "core/codes.h"

namespace stamp::detail::rules {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxInt64 : kMinInt64;
    return sum;
}

// The drivers hand a Freshness on as the refusal of that number.
static_assert(nameOf(static_cast<int>(Freshness::stale)) == "stale" &&
              nameOf(static_cast<int>(Freshness::from_future)) == "from_future");

Freshness freshness(std::int64_t clock, std::int64_t now, std::int64_t maxAge,
                    std::int64_t maxSkew) noexcept {
    if (clock < saturatingAdd(now, -std::max<std::int64_t>(0, maxAge))) return Freshness::stale;
    if (clock > saturatingAdd(now, std::max<std::int64_t>(0, maxSkew)))
        return Freshness::from_future;
    return Freshness::fresh;
}

std::int64_t spentUntil(std::int64_t clock, std::int64_t maxAge, std::int64_t maxSkew) noexcept {
    return saturatingAdd(saturatingAdd(clock, std::max<std::int64_t>(0, maxAge)),
                         saturatingAdd(std::max<std::int64_t>(0, maxSkew), 1));
}

SpentKey::SpentKey(const Fields& fields) noexcept {
    char* p = text_.data();
    auto [end, ec] = std::to_chars(p, p + 21, fields.clock);
    (void)ec;  // 21 characters hold any 64-bit clock
    p = end;
    *p++ = ':';
    p = writeHex(p, fields.nonce);
    *p++ = ':';
    p = writeHex(p, fields.digest);
    size_ = static_cast<std::size_t>(p - text_.data());
}

// ---- Gate ---------------------------------------------------------------------------------------

namespace {

double seconds(Nanos n) noexcept { return static_cast<double>(n) / 1e9; }

Nanos twice(Nanos n) noexcept { return n > kMaxInt64 / 2 ? kMaxInt64 : 2 * n; }

// How many waiters a freed slot looks through for the best claim before it takes the best seen:
// the queue is short (maxWait's work), so this bounds only the worst.
constexpr int kScan = 1024;

}  // namespace

void Gate::Queue::push(Waiter& w) noexcept {
    w.prev = tail_;
    w.next = nullptr;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
    ++size_;
}

void Gate::Queue::remove(Waiter& w) noexcept {
    (w.prev ? w.prev->next : head_) = w.next;
    (w.next ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
    --size_;
}

Gate::Gate(const GateOptions& options)
    : maxWait_(std::max<Nanos>(0, options.maxWait)),
      penalty_(std::max<Nanos>(0, options.penalty)),
      maxPenalty_(std::max(options.maxPenalty, penalty_)),
      key_(options.key),
      entries_(new Entry[kBuckets * kWays]),
      given_(std::max(1u, options.slots)),
      cap_(given_.size() >= 4 ? 2 : 1) {
    free_.reserve(given_.size());
    for (unsigned i = static_cast<unsigned>(given_.size()); i-- > 0;) free_.push_back(i);
}

std::uint64_t Gate::tagOf(std::string_view client) const noexcept {
    if (client.empty() || penalty_ == 0) return 0;
    std::array<std::uint8_t, 8> d;
    argon2::blake2b(d, {reinterpret_cast<const std::uint8_t*>(client.data()), client.size()}, key_);
    std::uint64_t tag = 0;
    for (std::uint8_t byte : d) tag = tag << 8 | byte;
    return tag | 1;  // never 0, the empty entry's tag
}

Gate::Entry* Gate::find(std::uint64_t tag) const noexcept {
    if (tag == 0) return nullptr;
    Entry* bucket = &entries_[(tag >> 1) % kBuckets * kWays];
    for (std::size_t i = 0; i < kWays; ++i)
        if (bucket[i].tag == tag) return &bucket[i];
    return nullptr;
}

// Whether an entry's penalty is still to be remembered: while it runs, and for maxPenalty after,
// within which a further forgery doubles it.
bool Gate::remembered(const Entry& e, Nanos now) const noexcept {
    return e.strikes > 0 && now <= saturatingAdd(e.until, maxPenalty_);
}

Gate::Entry* Gate::make(std::uint64_t tag, bool forPenalty, Nanos now) noexcept {
    if (Entry* e = find(tag)) return e;
    Entry* bucket = &entries_[(tag >> 1) % kBuckets * kWays];
    Entry* chosen = nullptr;
    for (std::size_t i = 0; i < kWays; ++i) {
        Entry& e = bucket[i];
        const bool idle = e.running == 0 && e.queued == 0;
        if (e.tag == 0 || (idle && !remembered(e, now))) {
            chosen = &e;
            break;
        }
        // A new penalty may replace an idle one, the one that ends first.
        if (forPenalty && idle && (!chosen || e.until < chosen->until)) chosen = &e;
    }
    if (chosen) *chosen = Entry{tag, 0, 0, 0, 0};
    return chosen;
}

void Gate::release(Entry& e, Nanos now) noexcept {
    if (e.running == 0 && e.queued == 0 && !remembered(e, now)) e = Entry{};
}

double Gate::budget() const noexcept {
    return maxWait_ == kMaxInt64 ? std::numeric_limits<double>::infinity() : seconds(maxWait_);
}

bool Gate::fits(std::size_t position) const noexcept {
    return expectedWait(position) * (pessimism() + kAdmissionMargin) <= budget();
}

bool Gate::full() const noexcept { return free_.empty() && !fits(fairAhead_ + 1); }

bool Gate::fullForPenalised() const noexcept { return free_.empty() && !roomForPenalised(); }

// Spare capacity is a slot free soon: no more penalised checks wait than there are slots, each
// within maxWait behind everyone else.
bool Gate::roomForPenalised() const noexcept {
    return penalised_.size() < given_.size() && fits(normal_.size() + penalised_.size() + 1);
}

double Gate::expectedWait(std::size_t position) const noexcept {
    // Its slot is the one freed after the waiters ahead of it have had theirs, and with every
    // slot busy one comes free about every slot's time / slots. A whole slot's time is counted
    // for each, though the running derivations are partly done: it errs long by about half one.
    return static_cast<double>(position) * derivationSeconds_ / static_cast<double>(given_.size());
}

// What an estimate is multiplied by before it is held against maxWait: the running mean of how
// far such estimates erred (their ratio to the waits that followed), and a margin of three mean
// deviations of that ratio, at least a tenth.
double Gate::pessimism() const noexcept { return errorMean_ + std::max(0.1, 3 * errorDeviation_); }

// What a wait of `actual` seconds, estimated as `estimate`, says of the estimates, over about
// the last 16 that tell. Held within bounds, so that one stall of the machine cannot make it
// shed for long: a pessimism of 8 or more would let in no waiter whose wait tells, and nothing
// would correct it.
void Gate::learn(double estimate, double actual) noexcept {
    const double ratio = std::clamp(actual / estimate, 0.0, 4.0);
    const double deviation = ratio > errorMean_ ? ratio - errorMean_ : errorMean_ - ratio;
    errorMean_ = std::clamp(errorMean_ + (ratio - errorMean_) / 16, 0.5, 2.0);
    errorDeviation_ = std::min(errorDeviation_ + (deviation - errorDeviation_) / 16, 0.5);
}

Nanos Gate::penaltyFor(std::uint32_t strikes) const noexcept {
    Nanos p = penalty_;
    for (std::uint32_t i = 1; i < strikes && p < maxPenalty_; ++i)
        p = std::min(maxPenalty_, twice(p));
    return std::min(p, maxPenalty_);
}

void Gate::give(Waiter& w, unsigned slot, Nanos now) noexcept {
    w.slot = slot;
    w.began = now;
    given_[slot] = now;
    if (Entry* e = w.counted ? find(w.client) : nullptr) ++e->running;
}

Gate::Verdict Gate::arrive(Waiter& w, Nanos now) noexcept {
    Entry* e = find(w.client);
    w.penalised = e && now < e->until;
    w.arrival = now;
    w.slot.reset();
    w.shed = w.telling = w.counted = false;
    w.penaltyUntil = 0;
    w.prev = w.next = w.nextShed = nullptr;
    w.estimate = 0;

    if (!free_.empty()) {  // then nobody waits: a freed slot goes to a waiter first
        if (w.client && !e) e = make(w.client, false, now);
        w.counted = e != nullptr;
        const unsigned slot = free_.back();
        free_.pop_back();
        give(w, slot, now);
        return Verdict::run;
    }

    // The wait it would have, by the queue ahead of it, against maxWait. A check not penalised
    // has only those not penalised ahead of it; a penalised one everyone. No room even for the
    // first is busy; room for the first but not for the second, rate_limited.
    // In the fair order a check has ahead of it the first `cap_` waiting of every other client
    // (and every waiter without one), and all of its own client's.
    if (!fits(fairAhead_ + 1)) return Verdict::busy;
    const std::size_t own = e && e->queuedNormal > cap_ ? e->queuedNormal - cap_ : 0;
    const std::size_t position =
        w.penalised ? normal_.size() + penalised_.size() + 1 : fairAhead_ + own + 1;
    if (!w.penalised && !fits(position)) return Verdict::busy;
    if (w.penalised && !roomForPenalised()) return Verdict::rate_limited;
    const double estimate = expectedWait(position);
    const double limit = budget();

    if (w.client && !e) e = make(w.client, false, now);
    w.counted = e != nullptr;
    w.estimate = estimate;
    w.telling =
        !w.penalised && estimate > 0 && estimate >= limit / 8 && position >= 2 * given_.size();
    w.deadline = saturatingAdd(now, twice(maxWait_));
    enqueue(w, e);
    if (!w.penalised) shedPenalised(now);
    return Verdict::wait;
}

// Into its queue, and its client's list.
void Gate::enqueue(Waiter& w, Entry* e) noexcept {
    (w.penalised ? penalised_ : normal_).push(w);
    if (!w.penalised) countNormal(e, +1);
    if (!e) return;
    ++e->queued;
    w.clientPrev = nullptr;
    w.clientNext = e->waiting;
    if (e->waiting) e->waiting->clientPrev = &w;
    e->waiting = &w;
}

// A waiter not penalised joins or leaves the queue: fairAhead_ counts the first cap_ of each
// client.
void Gate::countNormal(Entry* e, int change) noexcept {
    if (!e) {
        fairAhead_ = change > 0 ? fairAhead_ + 1 : fairAhead_ - 1;
        return;
    }
    if (change > 0) {
        if (e->queuedNormal++ < cap_) ++fairAhead_;
    } else {
        if (--e->queuedNormal < cap_) --fairAhead_;
    }
}

// Out of its queue and its client's list; the client's entry, if it has one.
Gate::Entry* Gate::unqueue(Waiter& w) noexcept {
    (w.penalised ? penalised_ : normal_).remove(w);
    Entry* e = w.counted ? find(w.client) : nullptr;
    if (!w.penalised) countNormal(e, -1);
    if (!e) return nullptr;
    --e->queued;
    (w.clientPrev ? w.clientPrev->clientNext : e->waiting) = w.clientNext;
    if (w.clientNext) w.clientNext->clientPrev = w.clientPrev;
    w.clientPrev = w.clientNext = nullptr;
    return e;
}

// A check not penalised came and stands ahead of every penalised waiter: those at the end that
// would no longer be served within maxWait make room, at once rather than at their deadline.
void Gate::shedPenalised(Nanos now) noexcept {
    while (Waiter* last = penalised_.tail()) {
        const double left = seconds(saturatingAdd(last->arrival, maxWait_) - now);
        if (expectedWait(normal_.size() + penalised_.size()) * (pessimism() + kAdmissionMargin) <=
            left)
            return;
        if (Entry* e = unqueue(*last)) release(*e, now);
        last->counted = false;
        last->shed = true;
        last->nextShed = shed_;
        shed_ = last;
    }
}

Waiter* Gate::takeShed() noexcept {
    Waiter* shed = shed_;
    shed_ = nullptr;
    return shed;
}

Gate::Verdict Gate::leave(Waiter& w, Nanos now) noexcept {
    if (Entry* e = unqueue(w)) release(*e, now);
    w.counted = false;
    if (w.telling) learn(w.estimate, seconds(now - w.arrival));
    return w.penalised ? Verdict::rate_limited : Verdict::busy;
}

// The waiter's claim on a freed slot, 0 the best: whether its client is penalised now (it may
// have become so while it waited, by a forgery of its own that ended meanwhile), then whether
// the client is at its cap.
unsigned Gate::rank(const Waiter& w, Nanos now) const noexcept {
    const Entry* e = w.counted ? find(w.client) : nullptr;
    const bool penalised = w.penalised || (e && now < e->until);
    const bool capped = e && e->running >= (penalised ? 1u : cap_);
    return (penalised ? 2u : 0u) + (capped ? 1u : 0u);
}

// The first waiter of the best rank, those not penalised at arrival first. Almost always the
// first looked at; under a flood of forgeries, a walk past the forgers' checks that came first,
// at most kScan of them.
Waiter* Gate::pick(Nanos now) const noexcept {
    Waiter* best = nullptr;
    unsigned bestRank = 4;
    int scanned = 0;
    for (const Queue* q : {&normal_, &penalised_}) {
        for (Waiter* w = q->head(); w && scanned < kScan; w = w->next, ++scanned) {
            const unsigned r = rank(*w, now);
            if (r == 0) return w;
            if (r < bestRank) {
                best = w;
                bestRank = r;
            }
        }
    }
    return best;
}

Waiter* Gate::done(Waiter& w, bool forged, bool measured, Nanos now) noexcept {
    const unsigned slot = *w.slot;
    if (measured) {
        // How long a slot is held, from the moment it is given (to a waiter that must still be
        // woken and scheduled: on a busy machine part of a slot's time) to its return, over about
        // the last 16 checks: recent enough to follow the machine's load, smooth enough that one
        // slow derivation does not turn checks away.
        const double held = seconds(now - given_[slot]);
        derivationSeconds_ =
            derivationSeconds_ == 0 ? held : derivationSeconds_ + (held - derivationSeconds_) / 16;
    }
    Entry* e = w.counted ? find(w.client) : nullptr;
    const bool counted = e != nullptr;
    if (forged && w.client) {
        if (!e) e = make(w.client, true, now);
        if (e) {
            // In a row: sent within maxPenalty of the last penalty's end; later, it starts again.
            if (e->strikes && w.arrival > saturatingAdd(e->until, maxPenalty_)) e->strikes = 0;
            if (e->strikes < 63) ++e->strikes;
            e->until = saturatingAdd(now, penaltyFor(e->strikes));
            w.penaltyUntil = e->until;
            // Its checks waiting meanwhile are penalised too: behind everyone, and shed first.
            bool moved = false;
            for (Waiter* q = e->waiting; q; q = q->clientNext) {
                if (q->penalised) continue;
                normal_.remove(*q);
                countNormal(e, -1);
                q->penalised = true;
                q->telling = false;
                penalised_.push(*q);
                moved = true;
            }
            if (moved) shedPenalised(now);
        }
    }
    // The derivation that ended still counts for its client while the slot is given out: a
    // client gives way to the others when one of its derivations ends.
    Waiter* next = pick(now);
    if (next) {
        unqueue(*next);
        give(*next, slot, now);
        if (next->telling) learn(next->estimate, seconds(now - next->arrival));
    } else {
        free_.push_back(slot);
    }
    if (counted) --e->running;
    if (e) release(*e, now);
    w.counted = false;
    return next;
}

// ---- SpentTable ---------------------------------------------------------------------------------

KeyDigest keyDigest(std::string_view key) noexcept {
    KeyDigest d;
    argon2::blake2b(d, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    return d;
}

std::size_t SpentTable::DigestHash::operator()(const KeyDigest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data() + 8, sizeof h);  // bytes 0-7 are the store's to choose a table by
    return h;
}

bool SpentTable::live(const KeyDigest& key, std::int64_t now) const noexcept {
    const auto it = entries_.find(key);
    return it != entries_.end() && it->second > now;
}

SpentTable::Spent SpentTable::spend(const KeyDigest& key, std::int64_t expiry, std::int64_t now,
                                    SpentRoom& room) noexcept {
    sweep(now, kSweepPerSpend, room);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second > now) return Spent::replayed;
    if (expiry <= now) return Spent::recorded;
    if (it != entries_.end()) {
        // Expired but not yet swept: spent again in its place. Its old second still lists it,
        // and passes it over (its expiry is no longer that second's).
        const std::int64_t old = it->second;
        it->second = expiry;
        if (file(*it, room)) return Spent::recorded;
        it->second = old;
        return Spent::no_memory;
    }
    if (!room.take()) return Spent::full;
    try {
        const auto added = entries_.emplace(key, expiry).first;
        if (file(*added, room)) return Spent::recorded;
        entries_.erase(added);  // listed nowhere: no second refers to it
    } catch (...) {
    }
    room.give();
    return Spent::no_memory;
}

// Lists the entry under its expiry second; false when memory ran out. An entry that never
// expires is listed nowhere.
bool SpentTable::file(Entry& entry, SpentRoom& room) noexcept {
    const std::int64_t expiry = entry.second;
    if (expiry == kNever) return true;
    try {
        // Most spends share a second with the one before them (a stamp's expiry follows its
        // clock, and clocks follow the time), so the last second filed is tried first.
        if (last_ == due_.end() || last_->first != expiry) last_ = due_.try_emplace(expiry).first;
        last_->second.push_back(&entry);
    } catch (...) {
        return false;
    }
    room.filed(expiry);
    return true;
}

bool SpentTable::sweep(std::int64_t now, std::size_t budget, SpentRoom& room) noexcept {
    while (!due_.empty()) {
        const auto second = due_.begin();
        if (second->first > now) return false;
        std::vector<Entry*>& listed = second->second;
        for (; !listed.empty(); listed.pop_back()) {
            if (budget == 0) return true;
            --budget;
            Entry* entry = listed.back();
            if (entry->second != second->first) continue;  // spent again: listed later too
            entries_.erase(entry->first);
            room.give();
        }
        if (last_ == second) last_ = due_.end();
        due_.erase(second);
    }
    return false;
}

std::int64_t SpentTable::earliestDue() const noexcept {
    return due_.empty() ? kNever : due_.begin()->first;
}

}  // namespace stamp::detail::rules
