/*
 * Decides whether a request may pass, and runs the exchange that earns a pass. auth answers the
 * proxy's question from the allow-list, the rules and the pass cookie; a visitor without a pass
 * goes to page, whose widget fetches a challenge and posts a stamp to verify, which sets the
 * cookie that auth accepts next time. load builds a complete Settings and install swaps it in
 * while requests run, so each request works on one unchanging snapshot. Non-null settings have to
 * be installed before handle is called, since it uses them without a check. The failure counts and
 * metrics are shared by all threads and kept in atomics.
 */
#include "gate/gate.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "gate/uri.h"

namespace gate {

namespace {

// auth lets paths under this prefix through without a pass; otherwise the challenge page would
// itself need the pass it hands out, and visitors would be redirected for ever.
constexpr std::string_view kPrefix = "/.stamp/";
// How long a challenge from /.stamp/challenge is good for (its expiresIn).
constexpr std::chrono::seconds kChallengeLifetime = std::chrono::minutes(5);

// "/.stamp/?return=x" splits into the path "/.stamp/" and the query "return=x". Without a "?" find
// gives npos, so the path is the whole target and the query is empty.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }
std::string_view queryOf(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? "" : target.substr(q + 1);
}

Response text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", {}, std::move(body)};
}

// A view, not a copy: the array has to outlive the use of the span.
std::span<const std::uint8_t> bytesOf(const std::array<std::uint8_t, 32>& a) { return a; }

// The challenge page's strings, each replaceable by "text NAME ..." in the configuration.
const std::map<std::string, std::string> kDefaultText = {
    {"title", "Checking your browser"},
    {"heading", "One moment, please"},
    {"explain",
     "This site asks your browser to do a little work before it lets you in, to keep automated "
     "traffic away. It takes a few seconds and needs no input from you."},
    {"noscript",
     "This check needs JavaScript. Please enable it for this site, then reload the page."},
    {"continue", "Continue"},
    {"refused", "The check did not succeed; your browser is trying again."},
    {"busy", "The site is busy; your browser is trying again."},
    // The widget's own strings (its attributes label, text-idle, ...).
    {"label", "Verify this visit"},
    {"idle", "Not verified yet"},
    {"working", "Verifying…"},
    {"done", "Verified"},
    {"error", "Verification failed"},
    {"retry", "Try again"},
    {"left", "about {s} s left"},
};

// The result is escaped and goes straight into HTML, as text or inside a quoted attribute. A key
// that is neither configured nor in kDefaultText makes at() throw, so callers pass only keys from
// that table.
std::string textOf(const Config& c, const std::string& key) {
    auto it = c.text.find(key);
    return htmlEscape(it != c.text.end() ? it->second : kDefaultText.at(key));
}

// The type matters to browsers: they refuse to run a module script that is not served as
// JavaScript, and streaming compilation of WebAssembly requires application/wasm.
std::string contentTypeOf(const std::string& name) {
    auto ends = [&](std::string_view s) { return name.ends_with(s); };
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".wasm")) return "application/wasm";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// The page's own script: once the widget is done, the form goes (the widget lets a native
// submission through with its stamp in the hidden inputs).
constexpr std::string_view kPageScript =
    "const form = document.querySelector('form');\n"
    "const widget = form.querySelector('stamp-widget');\n"
    "widget.addEventListener('stamp-done', () => form.requestSubmit());\n"
    "for (const b of form.querySelectorAll('button')) b.hidden = true;\n";

// The difficulty a stamp claims, from its first field; nothing when it has none.
std::optional<std::uint64_t> claimedDifficulty(std::string_view stamp) {
    // Takes one or two digits before the first colon: "12:..." gives 12, while ":..." and
    // "123:..." give nothing. It reads the claim only; whether the digest bears it out is for the
    // Verifier to say.
    auto colon = stamp.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
    std::uint64_t d = 0;
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + colon, d);
    if (ec != std::errc{} || end != stamp.data() + colon) return std::nullopt;
    return d;
}

// Who sent a request: the client, and the host it asked for. X-Forwarded-For and
// X-Forwarded-Host are believed from a trusted proxy only.
struct Origin {
    bool trusted = false;  // the peer is a trusted proxy
    Address client;
    // Borrowed from the request, so an Origin must not outlive the Request it was made from.
    std::string_view host;
};

Origin originOf(const Request& r, const Config& c) {
    bool trusted = anyContains(c.trustProxy, r.peer);
    return {trusted, trusted ? clientAddress(r.peer, r.forwardedFor, c.trustProxy) : r.peer,
            trusted && !r.forwardedHost.empty() ? r.forwardedHost : r.host};
}

// Held while a line is written, so that a line needing several writes is not mixed with another
// thread's.
std::mutex logMutex;

}  // namespace

// Wall-clock time, because passes and key deadlines have to mean the same after a restart.
// Durations are measured with steady_clock instead.
std::int64_t unixNow() noexcept {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes one line of key=value pairs to standard error. Only the values are escaped; level, event
// and the keys go out as given, so they must not come from a request. A value such as a "b" is
// written as "a \"b\"".
void logLine(std::string_view level, std::string_view event,
             std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    // gmtime_r fills the caller's tm; plain gmtime uses a shared buffer that another thread could
    // overwrite.
    gmtime_r(&t, &tm);
    char stampText[64];
    std::snprintf(stampText, sizeof stampText, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    std::string line = "time=";
    line += stampText;
    line += " level=";
    line += level;
    line += " event=";
    line += event;
    for (auto& [k, v] : fields) {
        line += ' ';
        line += k;
        line += '=';
        // An empty value is quoted so that it still shows as a value; the other cases are those
        // where a reader could not tell where the value ends.
        bool quote = v.empty() || v.find_first_of(" \"=\\") != std::string_view::npos;
        if (quote) line += '"';
        for (char c : v) {
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') line += '\\';
            if (u < 0x20 || u == 0x7f) {
                line += '?';  // no control character from a request reaches the log
                continue;
            }
            line += c;
        }
        if (quote) line += '"';
    }
    line += '\n';
    // The line is complete before the lock is taken, so threads wait for each other only during
    // the write itself.
    std::lock_guard lock(logMutex);
    std::size_t off = 0;
    while (off < line.size()) {
        // write may take part of the line or be interrupted by a signal, hence the loop. On any
        // other error the rest of the line is dropped, so a broken log does not stop a request.
        ssize_t n = ::write(2, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

// ---- Metrics ----------------------------------------------------------------------------------

void Metrics::check(const std::error_code& err, std::chrono::microseconds took) noexcept {
    // The slot in checks_: 0 for an accepted stamp, 1 to 13 for stamp's own codes, 14 for all
    // else, including errors of another category whose number happens to fall in that range.
    int code = 0;
    if (err)
        code = err.category() == stamp::category() && err.value() > 0 && err.value() < 14
                   ? err.value()
                   : 14;
    // Relaxed order is enough throughout, as each counter stands alone and no other data is
    // published through it.
    checks_[code].fetch_add(1, std::memory_order_relaxed);
    double seconds = static_cast<double>(took.count()) / 1e6;
    std::size_t b = 0;
    while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
    // Each check is counted in one bucket only, the first whose bound is not below its time; the
    // extra last one takes what exceeds every bound. text() does the adding up.
    buckets_[b].fetch_add(1, std::memory_order_relaxed);
    latencySumMicros_.fetch_add(static_cast<std::uint64_t>(took.count()),
                                std::memory_order_relaxed);
}

// The counters are read one by one while others may still be counting, so figures within one
// answer can differ by checks in progress.
std::string Metrics::text() const {
    std::ostringstream o;
    o << "# HELP stamp_gate_passes_issued_total Pass cookies issued.\n"
         "# TYPE stamp_gate_passes_issued_total counter\n"
      << "stamp_gate_passes_issued_total " << passes_.load() << "\n";
    o << "# HELP stamp_gate_auth_total Answers to /auth, by result.\n"
         "# TYPE stamp_gate_auth_total counter\n";
    // Label i names slot i of auth_, so this order and the slots' order have to stay the same.
    static constexpr const char* results[] = {"pass", "exempt", "allowed", "denied"};
    for (int i = 0; i < 4; ++i)
        o << "stamp_gate_auth_total{result=\"" << results[i] << "\"} " << auth_[i].load() << "\n";
    o << "# HELP stamp_gate_checks_total Stamps checked, by code (ok: accepted).\n"
         "# TYPE stamp_gate_checks_total counter\n";
    for (int i = 0; i < kCodes - 1; ++i) {
        std::string code = i == 0    ? "ok"
                           : i == 14 ? "other"
                                     : std::string(stamp::name(static_cast<stamp::errc>(i)));
        o << "stamp_gate_checks_total{code=\"" << code << "\"} " << checks_[i].load() << "\n";
    }
    o << "# HELP stamp_gate_check_seconds Time to check a stamp.\n"
         "# TYPE stamp_gate_check_seconds histogram\n";
    // The format wants each bucket to include all smaller ones: stored counts 3, 2, 1 are printed
    // as 3, 5, 6. The last sum doubles as the histogram's count, so that always equals the +Inf
    // bucket.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b <= kBuckets.size(); ++b) {
        cumulative += buckets_[b].load();
        o << "stamp_gate_check_seconds_bucket{le=\"";
        if (b < kBuckets.size())
            o << kBuckets[b];
        else
            o << "+Inf";
        o << "\"} " << cumulative << "\n";
    }
    o << "stamp_gate_check_seconds_sum " << static_cast<double>(latencySumMicros_.load()) / 1e6
      << "\nstamp_gate_check_seconds_count " << cumulative << "\n";
    return o.str();
}

// ---- Gate -------------------------------------------------------------------------------------

Gate::Gate(std::shared_ptr<stamp::SpentStore> store)
    // The difficulty is enforced per rule (the stamp's own claim against the rule's), so the
    // Verifier takes any; it checks that the digest has the zeros the stamp claims.
    : store_(store), verifier_(stamp::VerifierOptions{.difficulty = 0, .spent = store}) {}

// Builds new settings without touching those in use, so a failed reload changes nothing. On
// failure the pointer is null and the string says why; the caller must not install that null.
// previous is null on the first load.
std::pair<std::shared_ptr<const Settings>, std::string> Gate::load(const Config& config,
                                                                   const Settings* previous) {
    auto s = std::make_shared<Settings>();
    s->config = config;
    std::string error;
    auto keys = readKeys(config.keyFile, error);
    if (!keys) return {nullptr, error};
    s->keys.current = KeySet::derive(keys->first);
    std::int64_t now = unixNow();
    // The file's second key is the one being replaced; without one, a reload that finds a new
    // key keeps the one it replaces for the grace, and one that finds the same keeps what was.
    if (!keys->second.empty()) {
        s->keys.previous = KeySet::derive(keys->second);
        // A reload that finds the same old key keeps its deadline, so reloading does not stretch
        // the grace. With 24 hours of grace first loaded at noon, a reload at 18:00 still ends it
        // at noon the next day.
        s->keys.previousUntil = previous && previous->keys.previous == s->keys.previous
                                    ? previous->keys.previousUntil
                                    : now + config.keyGrace.count();
    } else if (previous && !(previous->keys.current == s->keys.current)) {
        // The key in force until now becomes the previous one, so passes issued a moment before
        // the reload are not cut off.
        s->keys.previous = previous->keys.current;
        s->keys.previousUntil = now + config.keyGrace.count();
    } else if (previous) {
        // Same key as before: an earlier replacement may still be in its grace, and dropping it
        // here would end that early.
        s->keys.previous = previous->keys.previous;
        s->keys.previousUntil = previous->keys.previousUntil;
    }
    // The previous challenge key is handed over only while its grace runs, and an empty span
    // stands for none. That is decided here, once per load.
    auto [challenges, err] =
        stamp::Challenges::make(bytesOf(s->keys.current.challenge), kChallengeLifetime,
                                s->keys.previous && now < s->keys.previousUntil
                                    ? std::span<const std::uint8_t>(s->keys.previous->challenge)
                                    : std::span<const std::uint8_t>());
    if (err) return {nullptr, "cannot make the challenges: " + err.message()};
    s->challenges = challenges;

    // One cookie serves every rule, so it has to live as long as the longest of them, and auth
    // then applies each rule's own limit. With a 24h default and one 7d rule the cookie lasts
    // 604800 s, yet a path under the default refuses it after 86400 s. Exempt rules ask for no
    // pass and do not count.
    s->longestLifetime = config.lifetime;
    for (const Rule& r : config.rules)
        if (!r.exempt) s->longestLifetime = std::max(s->longestLifetime, r.lifetime);

    if (!config.assets.empty()) {
        // The names, space-separated, from stamp_gate_assets in gate/CMakeLists.txt.
        std::string_view names = STAMP_GATE_ASSET_FILES;
        while (!names.empty()) {
            auto space = names.find(' ');
            std::string f(names.substr(0, space));
            names = space == std::string_view::npos ? "" : names.substr(space + 1);
            std::ifstream in(std::filesystem::path(config.assets) / f, std::ios::binary);
            // A missing asset is logged and left out rather than failing the load; requests for it
            // get a 404.
            if (!in) {
                logLine("warning", "asset_missing", {{"file", f}, {"dir", config.assets}});
                continue;
            }
            std::stringstream b;
            b << in.rdbuf();
            // The contents are kept in memory, so a file changed on disk shows only after the next
            // load.
            s->assets[f] = {contentTypeOf(f), b.str()};
        }
    }
    return {s, ""};
}

// The settings are stored before the version is raised. The other way round, a thread could see
// the new version, cache the old settings under it, and keep them until the next install.
void Gate::install(std::shared_ptr<const Settings> settings) noexcept {
    settings_.store(std::move(settings));
    version_.fetch_add(1, std::memory_order_release);
}

// Spares most calls the shared pointer's atomic load by keeping a copy per thread. The reference
// points into that copy and holds until the same thread calls current() again. A thread that makes
// no further call keeps its old Settings alive.
const Settings& Gate::current() const noexcept {
    thread_local struct {
        const Gate* gate = nullptr;
        std::uint64_t version = 0;
        std::shared_ptr<const Settings> settings;
    } cache;
    // Read before the settings: if an install falls in between, newer settings are cached under an
    // older version, and the next call merely loads them again.
    std::uint64_t v = version_.load(std::memory_order_acquire);
    // The cache belongs to the thread, not to one Gate, so the owner is compared as well as the
    // version.
    if (cache.gate != this || cache.version != v) {
        cache.settings = settings_.load();
        cache.gate = this;
        cache.version = v;
    }
    return *cache.settings;
}

std::shared_ptr<const Settings> Gate::settings() const noexcept { return settings_.load(); }

// The same test that handle makes before it calls verify; the two have to change together.
bool Gate::isVerify(const Request& r) {
    return r.method == "POST" && pathOf(r.target) == "/.stamp/verify";
}

Response Gate::metrics() const {
    return Response{200, "text/plain; version=0.0.4; charset=utf-8", {}, metrics_.text()};
}

// The extra difficulty for the recent failures. With riseAfter 10, 9 failures give 0, 10 give 1,
// 20 give 2, 40 give 3, and 80 or more give 4.
unsigned Gate::rise(const Config& c) const noexcept {
    if (c.riseAfter == 0) return 0;
    std::int64_t now = unixNow();
    std::uint64_t total = 0;
    // Old slots are not cleared but skipped by their time, so a quiet minute brings the sum back
    // to 0 without any timer.
    for (const Second& sec : failures_)
        if (now - sec.at.load(std::memory_order_relaxed) < 60)
            total += sec.count.load(std::memory_order_relaxed);
    if (total < c.riseAfter) return 0;
    // One more for reaching the threshold, one more for each doubling past it, at most 4.
    unsigned extra =
        1 + static_cast<unsigned>(std::floor(std::log2(static_cast<double>(total) / c.riseAfter)));
    return std::min(extra, 4u);
}

// Used by challenge to tell the widget what to reach and by verify to hold the stamp to it. A
// return path that cannot be normalised is judged as "/". The rise is added to the rule's own
// value and the sum capped at the library's maximum.
std::uint64_t Gate::required(std::string_view back, const Settings& s) const {
    auto path = normalisePath(back);
    Rule rule = s.config.ruleFor(path ? *path : "/");
    return std::min<std::uint64_t>(stamp::limits::kMaxDifficulty, rule.difficulty + rise(s.config));
}

void Gate::noteFailure() noexcept {
    std::int64_t now = unixNow();
    // Sixty slots, one per second, used in a ring: times 1000 and 1060 both fall in slot 40.
    Second& sec = failures_[static_cast<std::size_t>(now % 60)];
    std::int64_t at = sec.at.load(std::memory_order_relaxed);
    // A slot still marked with an older second is taken over by the one thread whose exchange
    // succeeds, and that thread resets the count; the others just add to it.
    if (at != now && sec.at.compare_exchange_strong(at, now)) sec.count.store(0);
    sec.count.fetch_add(1, std::memory_order_relaxed);
}

// Routes by path without the query. /auth comes first and uses the thread's cached settings, since
// a proxy may ask it for every request it serves.
Response Gate::handle(const Request& r) {
    std::string_view path = pathOf(r.target);
    if (path == "/auth" && (r.method == "GET" || r.method == "HEAD")) return auth(r, current());
    // An own reference, so that a reload during the request neither frees nor changes the settings
    // it works with.
    auto s = settings_.load();
    if (path == "/.stamp/" || path == "/.stamp/index.html" || path == "/.stamp") {
        if (r.method != "GET" && r.method != "HEAD") return text(405, "method not allowed\n");
        return page(r, *s, 200, "");
    }
    if (path == "/.stamp/challenge" && r.method == "GET") return challenge(r, *s);
    if (path == "/.stamp/verify") {
        if (r.method != "POST") return text(405, "method not allowed\n");
        return verify(r, *s);
    }
    if (path == "/.stamp/page.js" && r.method == "GET")
        return Response{200, "text/javascript; charset=utf-8", {}, std::string(kPageScript)};
    if (path.starts_with("/.stamp/assets/") && r.method == "GET") {
        // 15 is the length of "/.stamp/assets/". The rest is only looked up among the names loaded
        // beforehand and never opened as a file, so ".." in it finds nothing.
        auto it = s->assets.find(std::string(path.substr(15)));
        if (it == s->assets.end()) return text(404, "not found\n");
        return Response{
            200, it->second.first, {{"Cache-Control", "public, max-age=3600"}}, it->second.second};
    }
    return text(404, "not found\n");
}

// The order counts: an allowed client passes whatever the path, an exempt path passes without a
// look at the cookie, and only then is a pass checked, which costs more. Each way out counts one
// result.
Response Gate::auth(const Request& r, const Settings& s) {
    const Config& c = s.config;
    Origin from = originOf(r, c);
    std::string_view uri = !r.originalUri.empty() ? std::string_view(r.originalUri)
                           : from.trusted && !r.forwardedUri.empty()
                               ? std::string_view(r.forwardedUri)
                               : std::string_view("/");
    if (anyContains(c.allow, from.client)) {
        metrics_.auth(Metrics::Auth::allowed);
        return Response{200, "", {}, ""};
    }
    auto path = normalisePath(uri);
    // A path that cannot be normalised gets the defaults and, through the test of path below,
    // cannot count as exempt.
    Rule rule = path ? c.ruleFor(*path) : Rule{"", false, c.difficulty, c.lifetime};
    if (path && (rule.exempt || path->starts_with(kPrefix))) {
        metrics_.auth(Metrics::Auth::exempt);
        return Response{200, "", {}, ""};
    }
    if (auto v = cookieValue(r.cookie, c.cookieName)) {
        Pass pass;
        std::int64_t now = unixNow();
        // A genuine pass must also suit this rule: one earned at difficulty 2 does not open a path
        // that asks for 3, and its age is held to the rule's lifetime, not the cookie's. The rise
        // is left out here, so a pass already earned stays good while failures push the difficulty
        // up.
        if (checkPass(*v, from.host, from.client, s.keys, now, pass) == PassCheck::ok &&
            pass.difficulty >= rule.difficulty && now < pass.issued + rule.lifetime.count()) {
            metrics_.auth(Metrics::Auth::pass);
            return Response{200, "", {}, ""};
        }
    }
    metrics_.auth(Metrics::Auth::denied);
    // Caddy and Traefik hand the gate's answer to the visitor: asked with ?redirect=1, it is the
    // redirect to the challenge page itself. nginx turns the 401 into that redirect.
    if (queryOf(r.target) == "redirect=1") {
        // safeReturn may refuse the address; the visitor then comes back to "/" after the check.
        auto ret = safeReturn(uri);
        return Response{302,
                        "text/plain; charset=utf-8",
                        {{"Location", "/.stamp/?return=" + percentEncode(ret ? *ret : "/")},
                         {"Cache-Control", "no-store"}},
                        "see /.stamp/\n"};
    }
    return Response{401, "text/plain; charset=utf-8", {}, "a pass is needed\n"};
}

// Serves the first visit with 200 and an empty error, and also a failed verify with its status.
// error is a key into the page's texts, not a message, and an empty one leaves the alert out.
Response Gate::page(const Request& r, const Settings& s, unsigned status, std::string_view error) {
    const Config& c = s.config;
    // The return address comes from the visitor's query, so it goes through safeReturn here again
    // even when auth wrote the link.
    auto ret = safeReturn(returnFromQuery(queryOf(r.target)));
    std::string back = ret ? *ret : "/";
    std::string html;
    html.reserve(4096);
    html += "<!doctype html>\n<html lang=\"" + htmlEscape(c.lang) + "\">\n<head>\n";
    html += "<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<meta name=\"robots\" content=\"noindex\">\n";
    html += "<title>" + textOf(c, "title") + "</title>\n";
    html +=
        "<style>body{font:1rem/1.5 system-ui,sans-serif;margin:0;display:grid;place-items:center;"
        "min-height:100vh;background:#f6f6f4;color:#1d1d1b}main{max-width:32rem;padding:2rem}"
        "h1{font-size:1.5rem;margin:0 0 1rem}form{margin-top:1.5rem}"
        "p[role=alert]{color:#8a1c1c}</style>\n";
    html += "<script type=\"module\" src=\"/.stamp/assets/widget.js\"></script>\n";
    html += "<script type=\"module\" src=\"/.stamp/page.js\"></script>\n";
    html += "</head>\n<body>\n<main>\n<h1>" + textOf(c, "heading") + "</h1>\n";
    html += "<p id=\"explain\">" + textOf(c, "explain") + "</p>\n";
    if (!error.empty()) html += "<p role=\"alert\">" + textOf(c, std::string(error)) + "</p>\n";
    html += "<noscript><p>" + textOf(c, "noscript") + "</p></noscript>\n";
    html += "<form method=\"post\" action=\"/.stamp/verify\" aria-describedby=\"explain\">\n";
    html += "<input type=\"hidden\" name=\"return\" value=\"" + htmlEscape(back) + "\">\n";
    // Two layers in this order: percent-encoding makes the address one query value, then HTML
    // escaping fits the result into the attribute.
    html +=
        "<stamp-widget challenge=\"/.stamp/challenge?return=" + htmlEscape(percentEncode(back)) +
        "\" start=\"load\" submit=\"native\"";
    // Pairs of the widget's attribute and the key of its text in the configuration; they differ in
    // the "text-" prefix.
    static constexpr std::pair<const char*, const char*> widgetText[] = {
        {"label", "label"},    {"text-idle", "idle"},   {"text-working", "working"},
        {"text-done", "done"}, {"text-error", "error"}, {"text-retry", "retry"},
        {"text-left", "left"}};
    for (auto [attribute, key] : widgetText)
        html += std::string(" ") + attribute + "=\"" + textOf(c, key) + "\"";
    html += "></stamp-widget>\n";
    html += "<p><button type=\"submit\">" + textOf(c, "continue") + "</button></p>\n";
    html += "</form>\n</main>\n</body>\n</html>\n";
    // no-store keeps browsers and proxies from reusing the page for another visit; DENY keeps
    // other pages from showing it in a frame.
    return Response{status,
                    "text/html; charset=utf-8",
                    {{"Cache-Control", "no-store"}, {"X-Frame-Options", "DENY"}},
                    std::move(html)};
}

// Tells the widget the difficulty for the page it wants to return to, so the return address has to
// be the one that the form later posts to verify.
Response Gate::challenge(const Request& r, const Settings& s) {
    auto ret = safeReturn(returnFromQuery(queryOf(r.target)));
    auto [challenge, err] = s.challenges->issue();
    if (err) {
        logLine("error", "challenge_failed", {{"error", err.message()}});
        return text(503, "try again later\n");
    }
    // The challenge goes into the JSON as it is, so it must hold no quote or backslash. expiresIn
    // is in seconds, 300 for the five minutes.
    std::string body = "{\"challenge\":\"" + challenge +
                       "\",\"difficulty\":" + std::to_string(required(ret ? *ret : "/", s)) +
                       ",\"expiresIn\":" + std::to_string(kChallengeLifetime.count()) + "}";
    return Response{200, "application/json", {{"Cache-Control", "no-store"}}, std::move(body)};
}

// Checks a posted stamp and answers with a pass cookie and a redirect, or with the challenge page
// again. A missing form field becomes an empty string and is refused by the checks rather than
// handled apart.
Response Gate::verify(const Request& r, const Settings& s) {
    const Config& c = s.config;
    Origin from = originOf(r, c);
    std::string clientText = from.client.text();
    std::string stampText = formField(r.body, "stamp").value_or("");
    std::string challenge = formField(r.body, "stamp-challenge").value_or("");
    auto ret = safeReturn(formField(r.body, "return").value_or("/"));
    std::string back = ret ? *ret : "/";
    // Worked out anew from the posted return address, not taken from the challenge, so a claim in
    // the form cannot lower it.
    std::uint64_t needed = required(back, s);

    auto started = std::chrono::steady_clock::now();
    std::error_code err;
    // A search rather than a comparison, since a charset may follow the type. The chain runs from
    // cheap tests to the Verifier, so a post that fails early costs no derivation and does not
    // reach the store of spent stamps.
    if (r.contentType.find("application/x-www-form-urlencoded") == std::string::npos) {
        err = stamp::errc::malformed;
    } else if (auto e = s.challenges->check(challenge)) {
        err = e;
    } else if (stampText.size() > stamp::limits::kMaxStampBytes) {
        err = stamp::errc::malformed;
    } else if (auto d = claimedDifficulty(stampText); d && *d < needed) {
        err = stamp::errc::below_required;
    } else {
        err = verifier_.check(stampText, challenge, clientText).second;
    }
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    metrics_.check(err, took);
    if (err) {
        // Only these four codes feed the rise. A stamp below the required difficulty or a busy
        // server does not, so neither makes the work harder for everyone.
        if (err == stamp::errc::digest_mismatch || err == stamp::errc::challenge_invalid ||
            err == stamp::errc::prefix_missing || err == stamp::errc::malformed)
            noteFailure();
        std::string code(stamp::codeName(err));
        logLine("info", "refused", {{"client", clientText}, {"host", from.host}, {"code", code}});
        // These three are the server's trouble, not the stamp's: they give 503, the "busy" text
        // and a hint to retry. Too many attempts give 429, and everything else is a plain 403.
        bool later = err == stamp::errc::busy || err == stamp::errc::store_unavailable ||
                     err == stamp::errc::spend_unknown;
        unsigned status = later ? 503 : err == stamp::errc::rate_limited ? 429 : 403;
        // page takes the return address from the query, but here it came in the body, so a copy of
        // the request carries it in a made-up target.
        Request again = r;
        again.target = "/.stamp/?return=" + percentEncode(back);
        Response res = page(again, s, status, later ? "busy" : "refused");
        if (later || status == 429) res.headers.emplace_back("Retry-After", "1");
        return res;
    }
    std::int64_t now = unixNow();
    // The pass records what the stamp claimed, not what was needed: a stamp of 5 on a path that
    // asks for 3 also opens paths that ask for 5. The limit of 255 keeps the value within the
    // pass's one byte.
    Pass pass{static_cast<std::uint8_t>(
                  std::min<std::uint64_t>(255, claimedDifficulty(stampText).value_or(0))),
              now, now + s.longestLifetime.count(), c.bindNetwork};
    // Max-Age equals the lifetime written into the pass, so both run out together. HttpOnly hides
    // the cookie from scripts, Secure limits it to HTTPS, and Lax still sends it when a visitor
    // follows a link from another site.
    std::string cookie = c.cookieName + "=" +
                         issuePass(pass, from.host, from.client, s.keys.current) +
                         "; Path=/; Max-Age=" + std::to_string(s.longestLifetime.count()) +
                         "; HttpOnly; Secure; SameSite=Lax";
    metrics_.passIssued();
    logLine("info", "pass_issued",
            {{"client", clientText},
             {"host", from.host},
             {"difficulty", std::to_string(pass.difficulty)}});
    // 303 makes the browser fetch the page with GET, so reloading it does not post the used stamp
    // again.
    return Response{303,
                    "text/plain; charset=utf-8",
                    {{"Set-Cookie", cookie}, {"Location", back}, {"Cache-Control", "no-store"}},
                    "see " + back + "\n"};
}

}  // namespace gate
