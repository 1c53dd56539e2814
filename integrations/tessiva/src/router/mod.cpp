#include "tessiva/router/mod.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "tessiva/commands/common.hpp"
#include "tessiva/session/mod.hpp"
#include "tessiva/startup.hpp"
#include "tessiva/text_case.hpp"
#include "tessiva/router/dispatch.hpp"
#include "tessiva/router/handshake_auth.hpp"
#include "tessiva/router/stream.hpp"
#include "tessiva/router/tick_schedule.hpp"
#include "quillomarin/version.hpp"

namespace tessiva::router {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = TickSchedule::Clock;

constexpr std::uint64_t kStateStreamDivider = 5;
// Upgrade requests are small; a head larger than this is refused unanswered.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

// ---------------------------------------------------------------------------------------------
// Handshake

// The checks the upgrade itself needs; a request failing them goes to the library's own refusal
// and never reaches the token check.
bool valid_upgrade_request(const http::request<http::empty_body>& req) {
  if (req.version() != 11 || req.method() != http::verb::get) return false;
  if (req.find(http::field::host) == req.end()) return false;
  const auto conn = req.find(http::field::connection);
  if (conn == req.end() || !http::token_list{conn->value()}.exists("upgrade")) return false;
  const auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || !http::token_list{upgrade->value()}.exists("websocket")) return false;
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().size() > 24) return false;
  const auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

std::optional<std::string> accept_websocket(Ws& ws, const std::optional<std::string>& token) {
  auto& sock = ws.next_layer();
  std::string head;
  beast::error_code ec;
  const std::size_t n = net::read_until(sock, net::dynamic_buffer(head, kMaxRequestHead), "\r\n\r\n", ec);
  if (ec == net::error::not_found) return std::string("request head too large");
  // A client that leaves before its request is complete is an ordinary disconnect.
  if (ec) return "Handshake not finished: " + ec.message();
  head.resize(n);

  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  parser.put(net::buffer(head), ec);
  if (ec) return ec.message();
  if (!parser.is_header_done()) return std::string("incomplete request head");
  http::request<http::empty_body> req = parser.release();

  if (token && valid_upgrade_request(req)) {
    const bool ok = upgrade_authorized(raw_header_value(head, "x-quillomarin-token"),
                                       raw_header_value(head, "authorization"), *token);
    if (!ok) {
      std::string res = "HTTP/1.1 401 Unauthorized\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ";
      res += std::to_string(kUnauthorizedBody.size());
      res += "\r\n\r\n";
      res += kUnauthorizedBody;
      net::write(sock, net::buffer(res), ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return std::string(kUnauthorizedError);
    }
  }
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tessiva/" QUILLOMARIN_VERSION); }));
  ws.accept(req, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Progress channel of the RobStride scan: unbounded, filled by the scan's thread, drained by the
// connection's loop. The wake-up is called under the lock, so once the connection has detached
// it can never run against a finished loop.

class ProgressChannel {
 public:
  struct Batch {
    std::deque<Json> values;
    bool done = false;
    std::optional<OpResult> result;
    std::optional<std::string> task_failure;
  };

  explicit ProgressChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool send(Json v) {
    std::lock_guard lock(m_);
    if (wake_ == nullptr) return false;
    values_.push_back(std::move(v));
    wake_();
    return true;
  }

  void complete(OpResult r) {
    std::lock_guard lock(m_);
    done_ = true;
    result_ = std::move(r);
    if (wake_) wake_();
  }

  void fail(std::string text) {
    std::lock_guard lock(m_);
    done_ = true;
    failure_ = std::move(text);
    if (wake_) wake_();
  }

  Batch take() {
    std::lock_guard lock(m_);
    Batch b;
    b.values.swap(values_);
    b.done = done_;
    if (done_) {
      b.result = std::move(result_);
      b.task_failure = std::move(failure_);
    }
    return b;
  }

  void detach_receiver() {
    std::lock_guard lock(m_);
    wake_ = nullptr;
    values_.clear();
  }

 private:
  std::mutex m_;
  std::function<void()> wake_;
  std::deque<Json> values_;
  bool done_ = false;
  std::optional<OpResult> result_;
  std::optional<std::string> failure_;
};

class ChannelSender final : public commands::ProgressSender {
 public:
  explicit ChannelSender(std::shared_ptr<ProgressChannel> ch) : ch_(std::move(ch)) {}
  bool send(Json value) override { return ch_->send(std::move(value)); }

 private:
  std::shared_ptr<ProgressChannel> ch_;
};

// ---------------------------------------------------------------------------------------------
// Envelope

std::string lower_op(const Json& req) {
  const Json* op = commands::member(req, "op");
  if (op == nullptr || !op->is_string()) return {};
  return to_lower_unicode(op->get_ref<const std::string&>());
}

std::optional<Json> req_id_of(const Json& req) {
  const Json* id = commands::member(req, "req_id");
  if (id == nullptr) return std::nullopt;
  return *id;
}

std::string reply_text(std::string_view op, OpResult result, const std::optional<Json>& req_id) {
  Json reply = Json::object();
  reply["ok"] = result.has_value();
  reply["op"] = op;
  if (result) reply["data"] = std::move(*result);
  else reply["error"] = std::move(result.error());
  if (req_id) reply["req_id"] = *req_id;
  return to_json_text(reply);
}

std::string tick_failure_text(std::string_view op, std::string error) {
  return to_json_text(Json{{"ok", false}, {"op", op}, {"error", std::move(error)}});
}

std::string push_text(std::string_view type, Json data) {
  return to_json_text(Json{{"type", type}, {"data", std::move(data)}});
}

std::string_view param_push_type(const Json& snapshot) {
  const Json* v = commands::member(snapshot, "vendor");
  if (v != nullptr && v->is_string()) {
    if (*v == "robstride") return "robstride_params";
    if (*v == "damiao") return "damiao_params";
  }
  return "motor_params";
}

// ---------------------------------------------------------------------------------------------
// The connection loop. It runs on the connection's own thread and event loop, so an op that
// blocks on a bus wait holds up this connection only.
//
// Two sources feed it: incoming messages (one read is kept in flight; a completed read waits in
// `pending_` until the loop takes it) and the tick clock. Exactly one item is handled per turn,
// synchronously, and its output is written before the next turn, so nothing is read or ticked
// while a request, a tick or a progress scan is being served.

class Connection {
 public:
  Connection(net::io_context& ioc, Ws& ws, const commands::ServerConfig& cfg, const ConnectionHooks& hooks,
             std::string peer)
      : ioc_(ioc),
        ws_(ws),
        cfg_(cfg),
        hooks_(hooks),
        peer_(std::move(peer)),
        session_(cfg.target()),
        ticks_(Clock::now(), cfg.dt_ms),
        timer_(ioc),
        rng_(seed()) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (scan_) scan_->channel->detach_receiver();
  }

  void start() {
    Json target{{"vendor", vendor_name(session_.target.vendor)},
                {"transport", transport_name(session_.target.transport)},
                {"channel", session_.target.channel},
                {"model", session_.target.model}};
    Json event{{"type", "event"},
               {"event", "connected"},
               {"data",
                {{"peer", peer_}, {"router_mode", "standby"}, {"connected_bus", false}, {"default_target", target}}}};
    // A client that is already gone shows up on the first read; this one send may fail quietly.
    queue(to_json_text(event), /*ignore_failure=*/true);
    ticks_ = TickSchedule(Clock::now(), cfg_.dt_ms);
    pump();
  }

  const std::optional<std::string>& result() const { return end_error_; }

 private:
  struct PendingRead {
    beast::error_code ec;
    bool text = false;
    std::string data;
  };

  struct Outgoing {
    std::string text;
    bool ignore_failure = false;
  };

  struct ScanState {
    std::shared_ptr<ProgressChannel> channel;
    std::optional<Json> req_id;
    net::executor_work_guard<net::io_context::executor_type> keep_alive;
  };

  static std::uint_fast32_t seed() {
    try {
      return std::random_device{}();
    } catch (...) {
      return static_cast<std::uint_fast32_t>(Clock::now().time_since_epoch().count());
    }
  }

  void pump() {
    if (ended_ || write_in_flight_) return;
    if (outq_.empty() && scan_) collect_scan_output();
    if (ended_) return;
    if (!outq_.empty()) {
      start_write();
      return;
    }
    if (scan_) return;  // the scan's thread wakes the loop with its next value

    const auto now = Clock::now();
    // A tick with nothing to send and nothing to count is passed over without waking for it;
    // this keeps idle connections off the processor.
    if (tick_is_idle()) ticks_.skip_due(now);
    switch (choose_source(pending_.has_value(), ticks_.due(now), rng_)) {
      case Source::None:
        if (!read_in_flight_) start_read();
        if (!tick_is_idle()) arm_timer();
        return;
      case Source::Tick:
        ticks_.advance();
        handle_tick();
        break;
      case Source::Message: {
        PendingRead m = std::move(*pending_);
        pending_.reset();
        handle_message(m);
        if (!ended_ && !read_in_flight_ && !pending_) start_read();
        break;
      }
    }
    if (ended_) return;
    if (!outq_.empty()) start_write();
    else post_pump();
  }

  // True when a tick would have no effect at all: no command to re-send, no stream to count.
  bool tick_is_idle() const {
    if (hooks_.on_tick) return false;
    if (session_.has_active()) return false;
    return !session_.has_motor() || (!state_stream_ && !param_stream_.enabled);
  }

  // Lets completed reads and timer expiries in before the next turn.
  void post_pump() {
    if (pump_posted_) return;
    pump_posted_ = true;
    net::post(ioc_, [this] {
      pump_posted_ = false;
      pump();
    });
  }

  void start_read() {
    read_in_flight_ = true;
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      read_in_flight_ = false;
      if (ended_) return;
      PendingRead m{ec, ws_.got_text(), {}};
      if (!ec) m.data = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      pending_ = std::move(m);
      pump();
    });
  }

  void arm_timer() {
    if (timer_waiting_ || ticks_.next() == Clock::time_point::max()) return;
    timer_waiting_ = true;
    timer_.expires_at(ticks_.next());
    timer_.async_wait([this](beast::error_code) {
      timer_waiting_ = false;
      if (!ended_) pump();
    });
  }

  void queue(std::string text, bool ignore_failure = false) { outq_.push_back({std::move(text), ignore_failure}); }

  void start_write() {
    writing_ = std::move(outq_.front());
    outq_.pop_front();
    write_in_flight_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(writing_.text), [this](beast::error_code ec, std::size_t) {
      write_in_flight_ = false;
      if (ended_) return;
      if (ec == websocket::error::closed) {
        // The client's close arrived while replies were still going out: the library has
        // answered it, and this is the ordinary end of the connection.
        session_.disconnect();
        return end(std::nullopt);
      }
      if (ec && !writing_.ignore_failure) return end(ec.message());
      pump();
    });
  }

  void end(std::optional<std::string> error) {
    ended_ = true;
    end_error_ = std::move(error);
    beast::error_code ignored;
    timer_.cancel();
    if (scan_) {
      scan_->channel->detach_receiver();
      scan_.reset();
    }
    // After an error nothing more can be said to the client: drop the socket, which also ends
    // the outstanding read. After a close handshake the library has already closed it.
    if (end_error_) ws_.next_layer().close(ignored);
  }

  void handle_message(const PendingRead& m) {
    if (m.ec == websocket::error::closed) {
      session_.disconnect();
      return end(std::nullopt);
    }
    if (m.ec) return end("ws recv error: " + m.ec.message());
    if (m.text) handle_text(m.data);  // binary messages are not part of the protocol
  }

  void handle_text(const std::string& text) {
    auto parsed = parse_json(text);
    if (!parsed) {
      queue(to_json_text(Json{{"ok", false}, {"error", "invalid json: " + parsed.error()}}));
      return;
    }
    const Json& req = *parsed;
    const std::string op = lower_op(req);
    std::optional<Json> req_id = req_id_of(req);
    if (op == "scan") {
      const auto vendor = commands::parse_vendor_in_msg(req, session_.target.vendor);
      if (vendor && *vendor == Vendor::Robstride) return start_progress_scan(req, std::move(req_id));
    }
    OpResult r = dispatch_op(op, req, session_, state_stream_, param_stream_, cfg_.dt_ms);
    queue(reply_text(op, std::move(r), req_id));
  }

  void handle_tick() {
    if (hooks_.on_tick) hooks_.on_tick();
    if (session_.has_active()) {
      auto r = session_.apply_active();
      if (!r) {
        // A command that cannot be sent is not retried on every tick.
        session_.clear_active();
        queue(tick_failure_text("active_tick", std::move(r.error())));
      }
    }
    if (state_stream_ && session_.has_motor()) {
      ++state_counter_;
      if (state_counter_ % kStateStreamDivider == 0) {
        auto s = session_.build_state_snapshot();
        queue(s ? push_text("state", std::move(*s)) : tick_failure_text("state_tick", std::move(s.error())));
      }
    }
    if (param_stream_.enabled && session_.has_motor()) {
      ++param_stream_.count;
      if (param_stream_.every_ticks != 0 && param_stream_.count % param_stream_.every_ticks == 0) {
        auto s = session_.build_param_snapshot(param_stream_.ids, param_stream_.timeout_ms);
        if (s) {
          const std::string_view type = param_push_type(*s);
          queue(push_text(type, std::move(*s)));
        } else {
          queue(tick_failure_text("param_tick", std::move(s.error())));
        }
      }
    }
  }

  void start_progress_scan(const Json& req, std::optional<Json> req_id) {
    release_session_before_scan(req, session_, state_stream_, param_stream_);
    auto channel = std::make_shared<ProgressChannel>([this] { net::post(ioc_, [this] { pump(); }); });
    scan_.emplace(ScanState{channel, std::move(req_id), net::make_work_guard(ioc_)});
    try {
      std::thread([scan = hooks_.robstride_scan, message = req, target = session_.target, channel] {
        ChannelSender sender(channel);
        try {
          channel->complete(scan(message, target, &sender));
        } catch (const std::exception& e) {
          channel->fail(std::string("scan task failed: ") + e.what());
        } catch (...) {
          channel->fail("scan task failed");
        }
      }).detach();
    } catch (const std::system_error& e) {
      end(std::string("scan task failed: ") + e.what());
    }
  }

  void collect_scan_output() {
    ProgressChannel::Batch b = scan_->channel->take();
    if (b.task_failure) return end(*b.task_failure);
    for (Json& v : b.values) {
      if (v.is_object() && scan_->req_id) v["req_id"] = *scan_->req_id;
      queue(to_json_text(v));
    }
    if (!b.done) return;
    queue(reply_text("scan", std::move(*b.result), scan_->req_id));
    scan_.reset();
  }

  net::io_context& ioc_;
  Ws& ws_;
  const commands::ServerConfig& cfg_;
  const ConnectionHooks& hooks_;
  const std::string peer_;

  session::SessionCtx session_;
  bool state_stream_ = false;
  std::uint64_t state_counter_ = 0;
  ParamStream param_stream_;

  TickSchedule ticks_;
  net::steady_timer timer_;
  bool timer_waiting_ = false;
  std::minstd_rand rng_;

  beast::flat_buffer rbuf_;
  bool read_in_flight_ = false;
  std::optional<PendingRead> pending_;

  std::deque<Outgoing> outq_;
  Outgoing writing_;
  bool write_in_flight_ = false;
  bool pump_posted_ = false;

  std::optional<ScanState> scan_;

  bool ended_ = false;
  std::optional<std::string> end_error_;
};

std::optional<std::string> run_connection(int fd, const commands::ServerConfig& config, const ConnectionHooks& hooks) {
  // The connection's own event loop. Creating it takes descriptors of its own, so it can fail
  // under descriptor exhaustion; the client is then dropped and the server goes on.
  std::optional<net::io_context> ioc_store;
  std::optional<tcp::socket> sock_store;
  try {
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
      throw boost::system::system_error(errno, boost::system::system_category());
    ioc_store.emplace(1);
    sock_store.emplace(*ioc_store);
    sock_store->assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  } catch (const boost::system::system_error& e) {
    if (!sock_store || !sock_store->is_open()) ::close(fd);
    return "connection setup failed: " + os_error_text(e.code());
  }
  net::io_context& ioc = *ioc_store;
  tcp::socket& sock = *sock_store;
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);

  std::string peer = "unknown";
  if (auto ep = sock.remote_endpoint(ec); !ec) peer = endpoint_text(ep);

  const std::optional<std::string> token = env_text(kTokenEnv);
  if (debug_enabled()) print_err("[tessiva] websocket handshake start: " + peer);
  Ws ws(std::move(sock));
  if (auto failed = accept_websocket(ws, token)) return failed;
  if (debug_enabled()) print_err("[tessiva] websocket handshake ok: " + peer);

  // The closing handshake must not hold the thread for ever when a client never closes its end.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);

  Connection conn(ioc, ws, config, hooks, std::move(peer));
  conn.start();
  ioc.run();
  return conn.result();
}

// ---------------------------------------------------------------------------------------------
// Start-up

std::expected<std::vector<tcp::endpoint>, std::string> resolve_bind(const std::string& bind) {
  const std::size_t colon = bind.rfind(':');
  if (colon == std::string::npos) return std::unexpected("invalid socket address: " + bind);
  std::string host = bind.substr(0, colon);
  const std::string port_text = bind.substr(colon + 1);
  const auto port = commands::parse_unsigned(port_text, 10, UINT16_MAX);
  if (!port || port_text.starts_with('+')) return std::unexpected("invalid port value: " + bind);

  // Numeric addresses are used as they stand; only names go to the resolver.
  beast::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = net::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec) return std::vector<tcp::endpoint>{{v6, static_cast<std::uint16_t>(*port)}};
  } else if (const auto v4 = net::ip::make_address_v4(host, ec); !ec) {
    return std::vector<tcp::endpoint>{{v4, static_cast<std::uint16_t>(*port)}};
  }
  net::io_context ioc(1);
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected("failed to resolve " + bind + ": " + ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

// Each connection costs a few descriptors (socket, event loop, its wake-up), so use all the
// descriptors the hard limit allows.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Failures that belong to one connection or to a passing shortage of resources: the listener
// itself is fine, so it waits a moment and accepts again.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::string> handle_socket(int fd, const commands::ServerConfig& config, const ConnectionHooks& hooks) {
  try {
    return run_connection(fd, config, hooks);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void log_session_end(const std::optional<std::string>& result) {
  if (!result) return;
  if (is_benign_ws_disconnect(*result)) print_out("[tessiva] session closed: " + *result);
  else print_err("[tessiva] session error: " + *result);
}

std::string run_server(const commands::ServerConfig& config) {
  try {
    raise_descriptor_limit();
    auto endpoints = resolve_bind(config.bind);
    if (!endpoints) return endpoints.error();
    if (endpoints->empty()) return "could not resolve to any address";

    net::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    std::string last_error;
    for (const auto& ep : *endpoints) {
      beast::error_code ec;
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (!ec) {
        last_error.clear();
        break;
      }
      last_error = "bind " + endpoint_text(ep) + " failed: " + os_error_text(ec);
      beast::error_code ignored;
      acceptor.close(ignored);
    }
    if (!last_error.empty()) return last_error;

    print_out(banner_line(config));

    const int listen_fd = acceptor.native_handle();
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) continue;
        if (!accept_error_is_transient(err)) return "accept failed: " + os_error_text(err);
        print_err("[tessiva] accept failed: " + os_error_text(err) + "; retrying");
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      if (debug_enabled()) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          tcp::endpoint ep;
          if (len <= ep.capacity()) {
            std::memcpy(ep.data(), &peer, len);
            ep.resize(len);
            print_err("[tessiva] accepted tcp peer: " + endpoint_text(ep));
          }
        }
      }
      try {
        std::thread([fd, cfg = config] { log_session_end(handle_socket(fd, cfg)); }).detach();
      } catch (const std::system_error& e) {
        // No thread for this client: drop it, keep serving the others.
        ::close(fd);
        print_err(std::string("[tessiva] session error: cannot start connection thread: ") + e.what());
        std::this_thread::sleep_for(kAcceptRetryPause);
      }
    }
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace tessiva::router
