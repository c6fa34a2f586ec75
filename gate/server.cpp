#include "gate/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace gate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request's head (request line and headers) and body may be at most this big: bigger ones are
// answered 431 or 413 and the connection closed.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 4 * 1024;

struct Shared {
    Gate& gate;
    std::chrono::seconds idleTimeout;
    std::chrono::seconds requestTimeout;
    asio::thread_pool& checks;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> inFlight{0};
};

std::optional<tcp::endpoint> parseEndpoint(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host == "*") host = "0.0.0.0";
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    unsigned port = 0;
    try {
        std::size_t used = 0;
        port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), &used));
        if (used != text.size() - colon - 1 || port > 65535) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The peer as the rules hold it: IPv4 as its IPv4-mapped IPv6 form (Address).
Address addressOf(const tcp::endpoint& e) {
    const auto ip = e.address();
    Address a;
    a.bytes = (ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()) : ip.to_v6())
                  .to_bytes();
    return a;
}

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, Shared& shared, bool metrics)
        : stream_(std::move(socket)), shared_(shared), metrics_(metrics) {}

    void start() {
        boost::system::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (ec) return;
        peer_ = addressOf(remote);
        stream_.socket().set_option(tcp::no_delay(true), ec);
        waitForRequest();
    }

  private:
    // An idle keep-alive connection may wait idleTimeout for its next request's first bytes;
    // from them on, the whole request has requestTimeout (a client that trickles is cut off).
    void waitForRequest() {
        if (buffer_.size() > 0) return readRequest();
        buffer_.shrink_to_fit();  // an idle connection holds no buffer
        stream_.expires_after(shared_.idleTimeout);
        auto self = shared_from_this();
        stream_.async_read_some(buffer_.prepare(1024), [self](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->readRequest();
        });
    }

    void readRequest() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(shared_.requestTimeout);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_,
                         [self](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec == http::error::header_limit)
            return refuse(http::status::request_header_fields_too_large);
        if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
        if (ec == beast::error::timeout) return close();  // it stopped sending: no answer
        if (ec == http::error::end_of_stream || ec == asio::error::eof) return close();
        if (ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return close();
        if (ec) return refuse(http::status::bad_request);
        auto& req = parser_->get();
        keepAlive_ = req.keep_alive() && !shared_.stopping.load();
        head_ = req.method() == http::verb::head;
        if (metrics_) {
            if (req.target() == "/metrics" && req.method() == http::verb::get)
                return send(shared_.gate.metrics());
            return send(Response{404, "text/plain; charset=utf-8", {}, "not found\n"});
        }
        Request r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.peer = peer_;
        auto header = [&](http::field f) { return std::string(req[f]); };
        auto named = [&](const char* name) { return std::string(req[name]); };
        r.host = header(http::field::host);
        r.cookie = header(http::field::cookie);
        r.forwardedFor = named("X-Forwarded-For");
        r.forwardedHost = named("X-Forwarded-Host");
        r.originalUri = named("X-Original-URI");
        r.forwardedUri = named("X-Forwarded-Uri");
        r.contentType = header(http::field::content_type);
        r.body = std::move(req.body());
        if (!Gate::isVerify(r)) return send(shared_.gate.handle(r));
        // A check may take a derivation, or wait for a slot: not on an I/O thread.
        shared_.inFlight.fetch_add(1);
        auto self = shared_from_this();
        asio::post(shared_.checks, [self, r = std::move(r)] {
            Response res = self->shared_.gate.handle(r);
            asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                self->shared_.inFlight.fetch_sub(1);
                self->send(std::move(res));
            });
        });
    }

    void refuse(http::status status) {
        keepAlive_ = false;
        head_ = false;
        send(Response{static_cast<unsigned>(status),
                      "text/plain; charset=utf-8",
                      {},
                      std::string(http::obsolete_reason(status)) + "\n"});
    }

    void send(Response res) {
        auto out = std::make_shared<http::response<http::string_body>>();
        out->result(res.status);
        out->version(11);
        out->set(http::field::server, "stamp-gate");
        if (!res.contentType.empty()) out->set(http::field::content_type, res.contentType);
        for (auto& [k, v] : res.headers) out->insert(k, v);
        out->keep_alive(keepAlive_);
        out->body() = std::move(res.body);
        out->prepare_payload();
        if (head_) out->body().clear();  // Content-Length stays that of the GET
        // The request's deadline, set when its first bytes came, covers the answer's write too:
        // a client that stops reading is cut off by it as one that stops sending.
        auto self = shared_from_this();
        auto write = [self, out](beast::error_code ec, std::size_t) {
            if (ec || !self->keepAlive_ || self->shared_.stopping.load()) return self->close();
            self->parser_.reset();  // nor the last request's headers
            self->waitForRequest();
        };
        if (head_) {
            auto sr = std::make_shared<http::response_serializer<http::string_body>>(*out);
            http::async_write_header(
                stream_, *sr, [write, sr](beast::error_code ec, std::size_t n) { write(ec, n); });
        } else {
            http::async_write(stream_, *out, write);
        }
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    bool metrics_;
    Address peer_;
    beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit + 1024};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
    bool head_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Accepts on the first context; each connection goes to the next context in turn, and stays
    // on that context's one thread for its life.
    Listener(std::vector<std::unique_ptr<asio::io_context>>& ios, Shared& shared, bool metrics)
        : ios_(ios), io_(*ios.front()), acceptor_(io_), shared_(shared), metrics_(metrics) {}

    std::string open(const tcp::endpoint& at) {
        boost::system::error_code ec;
        acceptor_.open(at.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        return ec ? ec.message() : "";
    }
    void accept() {
        auto self = shared_from_this();
        asio::io_context& next = *ios_[next_++ % ios_.size()];
        acceptor_.async_accept(next, [self](beast::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted || self->shared_.stopping.load()) return;
            if (!ec)
                std::make_shared<Session>(std::move(s), self->shared_, self->metrics_)->start();
            else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                // Out of descriptors: wait a little rather than spin on the same error.
                auto timer =
                    std::make_shared<asio::steady_timer>(self->io_, std::chrono::milliseconds(50));
                timer->async_wait([self, timer](beast::error_code) { self->accept(); });
                return;
            }
            self->accept();
        });
    }
    void stop() {
        boost::system::error_code ec;
        acceptor_.close(ec);
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>>& ios_;
    std::size_t next_ = 0;
    asio::io_context& io_;
    tcp::acceptor acceptor_;
    Shared& shared_;
    bool metrics_;
};

}  // namespace

int serve(const Config& config, Gate& gate, std::function<std::string()> reload) {
    unsigned threads = config.threads;
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // One context per thread, each run by that thread alone: no lock between the threads on the
    // path of a request (one context shared by all threads serialises them on its queue).
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (unsigned i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& io = *ios.front();
    // Checks wait for the Verifier's slots (it queues them fairly and answers busy past maxWait),
    // so this pool only needs to be wide enough to keep those slots fed.
    asio::thread_pool checks(32);
    Shared shared{gate, config.idleTimeout, config.requestTimeout, checks};

    // The signals are taken before any port opens: a supervisor (or a test) that sends SIGTERM
    // once it sees the port open must find the handler there, not the default that kills.
    asio::signal_set signals(io, SIGHUP, SIGTERM, SIGINT);

    std::vector<std::shared_ptr<Listener>> listeners;
    auto open = [&](const std::string& at, bool metrics) -> bool {
        auto endpoint = parseEndpoint(at);
        if (!endpoint) {
            logLine("error", "bad_address", {{"address", at}});
            return false;
        }
        auto l = std::make_shared<Listener>(ios, shared, metrics);
        if (auto err = l->open(*endpoint); !err.empty()) {
            logLine("error", "listen_failed", {{"address", at}, {"error", err}});
            return false;
        }
        l->accept();
        listeners.push_back(l);
        return true;
    };
    if (!open(config.listen, false)) return 1;
    if (!config.metrics.empty() && !open(config.metrics, true)) return 1;

    asio::steady_timer stopTimer(io);
    std::chrono::steady_clock::time_point deadline;
    std::function<void(beast::error_code)> poll = [&](beast::error_code) {
        if (shared.inFlight.load() == 0 || std::chrono::steady_clock::now() > deadline) {
            for (auto& each : ios) each->stop();
            return;
        }
        stopTimer.expires_after(std::chrono::milliseconds(20));
        stopTimer.async_wait(poll);
    };
    std::function<void(beast::error_code, int)> onSignal = [&](beast::error_code ec, int sig) {
        if (ec) return;
        if (sig == SIGHUP) {
            std::string err = reload();
            if (err.empty())
                logLine("info", "reloaded");
            else
                logLine("error", "reload_failed", {{"error", err}});
            signals.async_wait(onSignal);
            return;
        }
        logLine("info", "stopping", {{"signal", sig == SIGTERM ? "TERM" : "INT"}});
        shared.stopping.store(true);
        for (auto& l : listeners) l->stop();
        // The checks in hand get up to five seconds to answer; then everything stops.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Give the answers already computed a moment to be written.
        stopTimer.expires_after(std::chrono::milliseconds(20));
        stopTimer.async_wait(poll);
    };
    signals.async_wait(onSignal);

    logLine("info", "started",
            {{"listen", config.listen},
             {"metrics", config.metrics.empty() ? "off" : config.metrics},
             {"threads", std::to_string(threads)}});
    // The other contexts have no work of their own until a connection comes: keep them running.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& each : ios) guards.push_back(asio::make_work_guard(*each));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&, i] { ios[i]->run(); });
    io.run();
    for (auto& t : pool) t.join();
    checks.stop();
    checks.join();
    logLine("info", "stopped");
    return 0;
}

}  // namespace gate
