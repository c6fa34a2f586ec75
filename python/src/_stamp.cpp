// The library's calls for Python: stamp._stamp, wrapped by the stamp package (stamp/__init__.py),
// which checks the arguments' types and ranges before they get here. Every call that derives
// or searches releases the GIL while it does, so other Python threads run meanwhile.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "stamp.h"

namespace py = pybind11;

namespace {

// The bytes a call reads with the GIL released. A str's UTF-8 (which the str object caches) and
// a bytes object's buffer are immutable and kept alive by the caller's reference, so they are
// read in place; anything else exporting a buffer (bytearray, memoryview) is copied, since
// another thread could change it meanwhile.
class Text {
  public:
    // A stamp is ASCII, so for one (`stamp`) a str that is not is handed over as one byte that
    // is no stamp's: refused malformed at once, without encoding (and caching) its UTF-8 first,
    // which for a long str costs as much time and memory as its length.
    Text(py::handle obj, const char* what, bool stamp = false) {
        PyObject* o = obj.ptr();
        if (stamp && PyUnicode_Check(o) && !PyUnicode_IS_ASCII(o)) {
            view_ = "\xff";
        } else if (PyUnicode_Check(o)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(o, &size);
            if (data == nullptr) throw py::error_already_set();
            view_ = {data, static_cast<std::size_t>(size)};
        } else if (PyBytes_Check(o)) {
            view_ = {PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
        } else if (PyObject_CheckBuffer(o)) {
            Py_buffer buffer;
            if (PyObject_GetBuffer(o, &buffer, PyBUF_C_CONTIGUOUS) != 0)
                throw py::error_already_set();
            copy_.assign(static_cast<const char*>(buffer.buf),
                         static_cast<std::size_t>(buffer.len));
            PyBuffer_Release(&buffer);
            view_ = copy_;
        } else {
            throw py::type_error(std::string(what) + " must be str or bytes, not " +
                                 Py_TYPE(o)->tp_name);
        }
    }
    std::string_view view() const noexcept { return view_; }

  private:
    std::string copy_;
    std::string_view view_;
};

// stamp._errors' classes by code, looked up once at import; never freed, as the module is not.
py::dict& errorClasses() {
    static py::dict* classes = new py::dict(py::module_::import("stamp._errors").attr("BY_CODE"));
    return *classes;
}

// Sets the Python exception for `err` and throws, for pybind11 to hand it over: a refusal as its
// StampError subclass, a bad argument as ValueError, any other failure as OSError with its errno
// (which Python turns into TimeoutError, PermissionError, ... by the errno).
[[noreturn]] void raise(const std::error_code& err, std::string message = {}) {
    if (message.empty()) message = err.message();
    if (err.category() == stamp::category()) {
        std::string code(stamp::name(static_cast<stamp::errc>(err.value())));
        if (code.empty()) code = "stamp:" + std::to_string(err.value());
        py::dict& classes = errorClasses();
        py::object cls =
            classes.contains(code.c_str()) ? classes[code.c_str()] : classes["__base__"];
        py::object exc = cls(message, code);
        PyErr_SetObject(cls.ptr(), exc.ptr());
        throw py::error_already_set();
    }
    if (err == std::errc::invalid_argument || err == std::errc::value_too_large)
        throw py::value_error(message);
    int number =
        err.category() == std::generic_category() || err.category() == std::system_category()
            ? err.value()
            : EIO;
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(number, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// How often a search comes back to the calling thread: to see Ctrl-C (a signal's Python handler
// runs only when the main thread asks for it) and to report progress.
constexpr std::chrono::milliseconds pollEvery{100};

std::string mint(py::object resource, std::uint64_t difficulty, unsigned threads,
                 std::size_t maxMemory, std::optional<double> timeout, py::object report) {
    Text text(resource, "resource");
    std::stop_source stop;
    stamp::MintOptions options;
    options.threads = threads;
    options.maxMemory = maxMemory;
    options.stop = stop.get_token();
    options.progressEvery = pollEvery;
    if (timeout) {
        // Beyond a few centuries the deadline would overflow the clock; it could never come.
        if (*timeout < 1e10)
            options.deadline = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*timeout));
    }
    // An exception from a signal handler (KeyboardInterrupt) or from `report` ends the search and
    // is raised once Mint has returned; Mint itself must not see it.
    std::optional<py::error_already_set> pending;
    options.onProgress = [&](const stamp::Progress& progress) noexcept {
        py::gil_scoped_acquire gil;
        if (pending) return;  // stopping already: the first exception is the one raised
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!report.is_none())
                report(progress.attempts, progress.elapsed.count(), progress.attemptsPerSecond,
                       progress.expectedAttempts);
        } catch (py::error_already_set& e) {
            pending.emplace(std::move(e));
            stop.request_stop();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "on_progress failed");
            pending.emplace();
            stop.request_stop();
        }
    };
    std::pair<std::string, std::error_code> out;
    {
        py::gil_scoped_release nogil;
        out = stamp::Mint(difficulty, text.view(), options);
    }
    if (pending) throw std::move(*pending);
    if (out.second == std::errc::timed_out) raise(out.second, "no stamp found within the timeout");
    if (out.second) raise(out.second);
    return std::move(out.first);
}

std::int64_t verify(py::object stamp, py::object resource, std::uint64_t difficulty) {
    Text stampText(stamp, "stamp", true), resourceText(resource, "resource");
    std::pair<std::int64_t, std::error_code> out;
    {
        py::gil_scoped_release nogil;
        out = stamp::Verify(stampText.view(), resourceText.view(), difficulty);
    }
    if (out.second) raise(out.second);
    return out.first;
}

// Every code the library names (stamp::errc's enumerators), for the package's test that each has
// its exception class.
py::list codes() {
    py::list out;
    for (int value = 1; value < 256; ++value) {
        std::string_view code = stamp::name(static_cast<stamp::errc>(value));
        if (!code.empty()) out.append(py::str(code.data(), code.size()));
    }
    return out;
}

// Mint's layout here, as (searches, workers, processors, usable, routine).
py::tuple planMint(unsigned threads, std::size_t maxMemory, std::uint64_t difficulty) {
    stamp::MintOptions options;
    options.threads = threads;
    options.maxMemory = maxMemory;
    stamp::SearchPlan plan = stamp::PlanMint(options, difficulty);
    return py::make_tuple(plan.searches, plan.workers, plan.processors, plan.usable,
                          std::string(plan.routine));
}

double measureRate(unsigned threads, std::size_t maxMemory, std::int64_t sampleMs) {
    stamp::MintOptions options;
    options.threads = threads;
    options.maxMemory = maxMemory;
    std::pair<double, std::error_code> out;
    {
        py::gil_scoped_release nogil;
        out = stamp::MeasureRate(options, std::chrono::milliseconds{sampleMs});
    }
    if (out.second) raise(out.second);
    return out.first;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Signed challenges; immutable once made, so shared by every Verifier given them.
class Challenges {
  public:
    Challenges(py::object key, std::int64_t lifetime, py::object previousKey,
               std::int64_t rotationWindow) {
        Text keyText(key, "key"), previousText(previousKey, "previous_key");
        auto made = stamp::Challenges::make(bytesOf(keyText.view()), std::chrono::seconds{lifetime},
                                            bytesOf(previousText.view()), {},
                                            std::chrono::seconds{rotationWindow});
        if (made.second == std::errc::invalid_argument)
            throw py::value_error("keys must be at least 32 bytes, and lifetime above 0");
        if (made.second) raise(made.second);
        challenges_ = std::move(made.first);
    }

    std::string issue(std::uint64_t difficulty) const {
        auto [challenge, err] = challenges_->issue(difficulty);
        if (err) raise(err);
        return challenge;
    }

    void check(py::object challenge) const {
        Text text(challenge, "challenge");
        if (std::error_code err = challenges_->check(text.view())) raise(err);
    }

    std::uint64_t difficultyOf(py::object challenge) const {
        Text text(challenge, "challenge");
        auto [difficulty, err] = challenges_->difficultyOf(text.view());
        if (err) raise(err);
        return difficulty;
    }

    const std::shared_ptr<const stamp::Challenges>& get() const noexcept { return challenges_; }

  private:
    std::shared_ptr<const stamp::Challenges> challenges_;
};

// A spent store written in Python (stamp.SpentStore's interface), called by the Verifier on the
// checking thread with the GIL taken for the call only. lookup(key) answers True when the key is
// spent, spend(key, expiry) True when it recorded it and False when it was spent already; a
// StampError carrying store_unavailable or spend_unknown is that answer, and anything else (an
// exception, an answer that is not a bool) is store_unavailable, its cause kept for status().
class PythonStore final : public stamp::SpentStore {
  public:
    explicit PythonStore(py::object store) : store_(std::move(store)) {}
    ~PythonStore() override {
        if (!Py_IsInitialized()) {
            store_.release();  // the interpreter is gone: nothing left to release it to
            return;
        }
        py::gil_scoped_acquire gil;
        store_ = py::object();
    }

    std::error_code lookup(std::string_view key) noexcept override {
        return call(key, std::nullopt);
    }
    std::error_code spend(std::string_view key, std::int64_t expiry) noexcept override {
        return call(key, expiry);
    }

    stamp::StoreStatus status() noexcept override {
        py::gil_scoped_acquire gil;
        stamp::StoreStatus out;
        try {
            if (py::hasattr(store_, "status")) {
                py::object said = store_.attr("status")();
                if (!said.is_none()) {
                    out.error = stamp::errc::store_unavailable;
                    out.detail = py::str(said);
                }
            }
        } catch (py::error_already_set& e) {
            out.error = stamp::errc::store_unavailable;
            out.detail = std::string("the store's status() raised ") + e.what();
        } catch (...) {
            out.error = stamp::errc::store_unavailable;
            out.detail = "the store's status() failed";
        }
        if (!out.error && !lastFault_.empty()) {
            out.error = stamp::errc::store_unavailable;
            out.detail = lastFault_;
        }
        return out;
    }

  private:
    std::error_code call(std::string_view key, std::optional<std::int64_t> expiry) noexcept {
        py::gil_scoped_acquire gil;
        const char* method = expiry ? "spend" : "lookup";
        try {
            py::str name(key.data(), key.size());
            py::object said =
                expiry ? store_.attr(method)(name, *expiry) : store_.attr(method)(name);
            if (!PyBool_Check(said.ptr())) {
                lastFault_ = std::string(method) + "() answered " + Py_TYPE(said.ptr())->tp_name +
                             ", not a bool";
                return stamp::errc::store_unavailable;
            }
            lastFault_.clear();
            bool yes = said.ptr() == Py_True;
            if (expiry) return yes ? std::error_code{} : stamp::errc::replayed;
            return yes ? stamp::errc::replayed : std::error_code{};
        } catch (py::error_already_set& e) {
            if (py::hasattr(e.value(), "code")) {
                py::object code = e.value().attr("code");
                if (py::isinstance<py::str>(code)) {
                    std::string text = code.cast<std::string>();
                    if (text == "spend_unknown") return stamp::errc::spend_unknown;
                    if (text == "replayed") return stamp::errc::replayed;
                }
            }
            lastFault_ = std::string(method) + "() raised " + e.what();
        } catch (...) {
            lastFault_ = std::string(method) + "() failed";
        }
        return stamp::errc::store_unavailable;
    }

    py::object store_;
    std::string lastFault_;  // read and written with the GIL held
};

// A Verifier that close() can drop while checks are running: each check holds its own reference,
// so the last one out frees the derivation slots.
class Verifier {
  public:
    Verifier(std::uint64_t difficulty, std::int64_t maxAge, std::int64_t maxSkew,
             unsigned concurrency, std::int64_t maxWaitMs, std::int64_t penaltyMs,
             std::int64_t maxPenaltyMs, std::optional<std::string> redis, py::object store,
             const Challenges* challenges) {
        stamp::VerifierOptions options;
        options.difficulty = difficulty;
        options.maxAge = std::chrono::seconds{maxAge};
        options.maxSkew = std::chrono::seconds{maxSkew};
        options.concurrency = concurrency;
        options.maxWait = std::chrono::milliseconds{maxWaitMs};
        options.penalty = std::chrono::milliseconds{penaltyMs};
        options.maxPenalty = std::chrono::milliseconds{maxPenaltyMs};
        if (challenges != nullptr) options.challenges = challenges->get();
        if (redis) {
            // Made without waiting for Redis: until it answers, checks say store_unavailable.
            std::pair<std::shared_ptr<stamp::SpentStore>, std::error_code> store =
                stamp::RedisSpentStore(*redis);
            if (store.second == std::errc::invalid_argument)
                throw py::value_error("not a Redis URL (redis://HOST:PORT[/DB] or unix:PATH): " +
                                      *redis);
            if (store.second == std::errc::not_supported)
                raise(store.second, "this stamp module was built without hiredis: no Redis store");
            if (store.second) raise(store.second);
            store_ = std::move(store.first);
            options.spent = store_;
        } else if (!store.is_none()) {
            store_ = std::make_shared<PythonStore>(std::move(store));
            options.spent = store_;
        } else {
            // The Verifier's own store, made here so that status() can ask it (it refuses in a
            // process forked after it was made, and says why).
            store_ = stamp::MemorySpentStore();
            if (!store_) throw std::bad_alloc();
            options.spent = store_;
        }
        verifier_ = std::make_shared<stamp::Verifier>(std::move(options));
    }

    // (None, "") when the spent store answers, else its error's code and one line saying why not.
    std::pair<std::optional<std::string>, std::string> status() {
        std::shared_ptr<stamp::SpentStore> store = store_;
        stamp::StoreStatus status;
        {
            py::gil_scoped_release nogil;  // up to the store's timeout
            status = store->status();
        }
        if (!status.error) return {std::nullopt, status.detail};
        std::string code(stamp::codeName(status.error));
        return {code.empty() ? "store_unavailable" : code,
                status.detail.empty() ? status.error.message() : status.detail};
    }

    std::int64_t check(py::object stamp, py::object resource, py::object client) {
        std::shared_ptr<stamp::Verifier> verifier = verifier_;
        if (!verifier) throw py::value_error("check on a closed Verifier");
        Text stampText(stamp, "stamp", true), resourceText(resource, "resource"),
            clientText(client, "client");
        std::pair<std::int64_t, std::error_code> out;
        {
            py::gil_scoped_release nogil;
            out = verifier->check(stampText.view(), resourceText.view(), clientText.view());
            verifier
                .reset();  // the slots' memory, if this was the last user, freed without the GIL
        }
        if (out.second) raise(out.second);
        return out.first;
    }

    void close() {
        std::shared_ptr<stamp::Verifier> verifier = std::move(verifier_);
        py::gil_scoped_release nogil;
        verifier.reset();
    }

    bool closed() const noexcept { return !verifier_; }

  private:
    std::shared_ptr<stamp::SpentStore> store_;  // the spent store, for status
    std::shared_ptr<stamp::Verifier> verifier_;
};

}  // namespace

PYBIND11_MODULE(_stamp, m) {
    m.doc() = "The stamp library's calls; use them through the stamp package.";
    m.attr("__version__") = STAMP_PACKAGE_VERSION;
    m.def("mint", &mint, py::arg("resource"), py::arg("difficulty"), py::arg("threads"),
          py::arg("max_memory"), py::arg("timeout"), py::arg("report"));
    m.def("codes", &codes);
    m.def("plan_mint", &planMint, py::arg("threads"), py::arg("max_memory"), py::arg("difficulty"));
    m.def("measure_rate", &measureRate, py::arg("threads"), py::arg("max_memory"),
          py::arg("sample_ms"));
    m.def("verify", &verify, py::arg("stamp"), py::arg("resource"), py::arg("difficulty"));
    py::class_<Verifier>(m, "Verifier")
        .def(py::init<std::uint64_t, std::int64_t, std::int64_t, unsigned, std::int64_t,
                      std::int64_t, std::int64_t, std::optional<std::string>, py::object,
                      const Challenges*>(),
             py::arg("difficulty"), py::arg("max_age"), py::arg("max_skew"), py::arg("concurrency"),
             py::arg("max_wait_ms"), py::arg("penalty_ms"), py::arg("max_penalty_ms"),
             py::arg("redis"), py::arg("store"), py::arg("challenges"))
        .def("check", &Verifier::check, py::arg("stamp"), py::arg("resource"), py::arg("client"))
        .def("status", &Verifier::status)
        .def("close", &Verifier::close)
        .def_property_readonly("closed", &Verifier::closed);
    py::class_<Challenges>(m, "Challenges")
        .def(py::init<py::object, std::int64_t, py::object, std::int64_t>(), py::arg("key"),
             py::arg("lifetime"), py::arg("previous_key"), py::arg("rotation_window"))
        .def("issue", &Challenges::issue, py::arg("difficulty"))
        .def("check", &Challenges::check, py::arg("challenge"))
        .def("difficulty_of", &Challenges::difficultyOf, py::arg("challenge"));
    errorClasses();  // fails the import, not a later refusal, should stamp._errors be broken
}
