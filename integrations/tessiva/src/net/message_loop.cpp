// The message/tick loop of one upgraded connection: fed by incoming messages and the tick clock,
// answering each message with one reply, on the connection's own thread and event loop.
#include "tessiva/net/message_loop.hpp"

#include <sys/socket.h>
#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <deque>
#include <memory>
#include <random>

#include "tessiva/net/idle_watch.hpp"
#include "tessiva/net/leave_time.hpp"
#include "tessiva/net/op_limits.hpp"
#include "tessiva/net/own_thread_op.hpp"
#include "tessiva/net/tick_schedule.hpp"
#include "tessiva/net/tick_work.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/protocol/envelope.hpp"
#include "tessiva/env.hpp"

namespace tessiva::net {

namespace {

// Read and write buffers up to this size stay with their connection for the next message; larger
// ones are freed once used, so that a connection holds a large request or reply only while it is
// served.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// Two sources feed the loop: incoming messages and the tick clock. One item is handled per turn,
// synchronously, and its output is written before the next turn, so nothing is read or ticked
// while a request, a tick or an op on its own thread (own_thread_op.hpp) is served. Everything
// runs on the connection's thread; that op's thread only posts a wake-up to this loop.
//
// Reads. A message is read only while nothing is pending, queued or being written. The library
// answers a close message, a protocol error or an oversized message inside the read that meets
// it, with its own close frame, and refuses every write after it; reading only when all output is
// out puts the reply to every request read before the close on the wire first. Tick output
// (pushes, tick failures) is the one thing written beside a waiting read; a close arriving then
// lets the write in flight finish and stops everything after.
//
// Output held. No message is read, no tick taken and no progress collected while a write is in
// flight, so a connection holds at most one turn's output unsent: one reply (at most about three
// times the 1 MiB request it answers: an op name that lower-cases longer, echoed twice, and the
// request's "req_id"), one tick's pushes (a few KiB), or the op's progress and reply; about 6 MiB
// in all while it serves its largest request (the request, its tree and the reply). A client that
// takes none of it is a silent one (idle_watch.hpp).
//
// Ending. A close message disconnects the session the moment the read takes it in (the library's
// control callback), before the closing handshake; any other failure of the read releases the
// session the moment the read reports it, and the library's own close frame does not wait for the
// client (peer_stream.hpp). Every other end (a send failure, a client found gone after an op, a
// failed op on its own thread, silence) drops the session's controller first, so the bus is free
// for other clients at once, and then the socket. After the library's close frame the client gets
// its time to leave (leave_time.hpp).
class MessageLoop {
 public:
  using Clock = TickSchedule::Clock;

  MessageLoop(asio::io_context& ioc, Ws& ws, const tessiva::ServerConfig& cfg, const ConnectionHooks& hooks,
             std::string peer)
      : ioc_(ioc),
        ws_(ws),
        cfg_(cfg),
        hooks_(hooks),
        peer_(std::move(peer)),
        session_(cfg.target()),
        ticks_(Clock::now(), cfg.dt_ms),
        timer_(ioc),
        rng_(source_seed()),
        idle_(ioc, ws, idle_timeout(),
              {[this] { return read_in_flight_; }, [this] { return threaded_ != nullptr; },
               [this](std::string error) { end(std::move(error)); }}),
        leave_(ioc, beast::get_lowest_layer(ws)) {}

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  ~MessageLoop() { ws_.control_callback(); }

  void start() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) on_close_message();
    });
    // A client that is already gone shows up on the first read; this one send may fail quietly.
    queue(connected_event_text(peer_, session_.target), /*ignore_failure=*/true);
    ticks_ = TickSchedule(Clock::now(), cfg_.dt_ms);
    peer().count_writes(true);
    idle_.start();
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

  void pump() {
    if (ended_ || closing_ || write_in_flight_) return;
    if (outq_.empty() && threaded_) collect_threaded_output();
    if (ended_) return;
    if (!outq_.empty()) return write_next();
    if (threaded_) return;  // the op's thread wakes the loop with its next value

    const auto now = Clock::now();
    // A tick with nothing to send and nothing to count is passed over without waking for it;
    // this keeps idle connections off the processor.
    if (tick_is_idle()) ticks_.take_due(now);
    // Nothing left to write and no message waiting: a read may start, also when a tick is due,
    // so that ticks slower than their period (acknowledged writes, a loaded machine) cannot
    // keep the next message from being read.
    if (!read_in_flight_ && !pending_) start_read();
    switch (choose_source(pending_.has_value(), ticks_.due(now), rng_)) {
      case Source::None:
        if (!tick_is_idle()) arm_timer();
        return;
      case Source::Tick:
        ticks_.take_due(now);
        handle_tick();
        break;
      case Source::Message: {
        PendingRead m = std::move(*pending_);
        pending_.reset();
        handle_message(m);
        idle_.server_done();  // the client waited for its reply meanwhile
        break;
      }
    }
    if (ended_) return;
    if (!outq_.empty()) write_next();
    else post_pump();
  }

  bool tick_is_idle() const { return !hooks_.on_tick && net::tick_is_idle(session_, streams_); }

  // Lets completed reads and timer expiries in before the next turn.
  void post_pump() {
    if (pump_posted_) return;
    pump_posted_ = true;
    asio::post(ioc_, [this] {
      pump_posted_ = false;
      pump();
    });
  }

  void start_read() {
    read_in_flight_ = true;
    peer().count_writes(false);
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      read_in_flight_ = false;
      peer().count_writes(true);
      if (ended_) return;
      // The closing handshake this read carried out is over, or the client's time to leave ran
      // out: either way the client asked to close, and the session is disconnected already.
      if (closing_) return end(std::nullopt, /*linger=*/true);
      // A read that failed ends the connection whatever comes first in the loop: not one more
      // command may go out for this client.
      if (ec) release_session();
      PendingRead m{ec, ws_.got_text(), {}};
      if (!ec) m.data = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      // A large message leaves a large buffer behind; an idle connection should not keep it.
      if (rbuf_.capacity() > kKeptBufferBytes) rbuf_.shrink_to_fit();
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

  void write_next() {
    if (!ws_.is_open()) {
      // The stream is closing or failed (a read met a protocol error, or failed outright):
      // nothing more can be written. A read in flight ends the connection with its result; a
      // completed one waits in `pending_` for the next turn.
      outq_.clear();
      if (!read_in_flight_) post_pump();
      return;
    }
    if (!read_in_flight_ && !outq_.front().ignore_failure) {
      if (auto failure = receive_failure()) return end("ws recv error: " + *failure);
    }
    start_write();
  }

  // No read runs during an op, so a client that reset its connection meanwhile is found here,
  // before its reply goes into a dead socket; the connection then ends as its next read would
  // have. An end of stream is no failure yet: a half-closed client may still read, so the
  // reply goes out and the next read ends the connection.
  std::optional<std::string> receive_failure() {
    char byte = 0;
    const ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const int err = errno;
    if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::nullopt;
    return beast::error_code(err, boost::system::system_category()).message();
  }

  void start_write() {
    writing_ = std::move(outq_.front());
    outq_.pop_front();
    write_in_flight_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(writing_.text), [this](beast::error_code ec, std::size_t) {
      write_in_flight_ = false;
      if (ended_ || closing_) return;
      // Only tick output is written beside a read. When that read meets the end of the
      // connection (a reset, a protocol error), the library turns the write away; the read's own
      // result tells why the connection ends, whether it is still to come or already waiting.
      const bool read_ended = read_in_flight_ || (pending_ && pending_->ec);
      if (ec && read_ended && (ec == asio::error::operation_aborted || ec == websocket::error::closed)) {
        if (!read_in_flight_) pump();
        return;
      }
      if (ec && !writing_.ignore_failure) return end(ec.message());
      if (writing_.text.capacity() > kKeptBufferBytes) std::string().swap(writing_.text);
      pump();
    });
  }

  // The client's close message, taken in by the read. Everything read before it has been
  // answered; the session lets go of its bus now and nothing more is sent. The read itself
  // completes once the closing handshake is over.
  void on_close_message() {
    if (closing_ || ended_) return;
    closing_ = true;
    outq_.clear();
    timer_.cancel();
    idle_.stop();
    session_.disconnect();
    // Our close frame may be stuck behind output the client does not read; its time to leave
    // starts now.
    leave_.start();
  }

  // `linger`: the library has sent its close frame and shut down our sending side; the client
  // gets the rest of its time to leave before the socket is closed.
  void end(std::optional<std::string> error, bool linger = false) {
    ended_ = true;
    end_error_ = std::move(error);
    // The bus before anything else: the session was disconnected already after a close
    // message; after a failure its controller is dropped here (without the disconnect's close,
    // as for any session that is destroyed), not when the loop has wound down.
    if (end_error_) release_session();
    timer_.cancel();
    idle_.stop();
    threaded_.reset();
    if (linger) return leave_.linger();
    // Nothing more can be said to the client: drop the socket, which also ends the outstanding
    // read and write.
    leave_.close_now();
  }

  PeerStream& peer() { return ws_.next_layer(); }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  void release_session() {
    session_.clear_active();
    session_.motor.reset();
    session_.controller.reset();
  }

  void handle_message(PendingRead& m) {
    if (m.ec == websocket::error::closed) {
      session_.disconnect();
      return end(std::nullopt, /*linger=*/true);
    }
    // An error of the WebSocket layer (a protocol error, an oversized message) comes after the
    // library's close frame; a socket error needs no goodbye.
    if (m.ec) return end("ws recv error: " + m.ec.message(), /*linger=*/m.ec.category() == websocket_category());
    if (m.text) handle_text(std::move(m.data));  // binary messages are not part of the protocol
  }

  // One request at a time, each held once: the text until it is parsed, the "req_id" only in the
  // reply that echoes it. A large request's tree leaves many small free blocks in this thread's
  // heap once it is gone; its whole free pages are given back to the system.
  void handle_text(std::string text) {
    const bool large = text.size() > kKeptBufferBytes;
    auto parsed = protocol::parse_json(text);
    std::string().swap(text);
    if (!parsed) {
      queue(protocol::invalid_json_text(parsed.error()));
      if (large) ::malloc_trim(0);
      return;
    }
    Json& req = *parsed;
    const std::string op = protocol::op_of(req);
    std::optional<Json> req_id = protocol::take_req_id(req);
    const OpEntry* entry = ops::find_op(op);
    const ops::StartOwnThread start_own_thread = [&](const OpEntry& e, const Json& request) {
      start_threaded(e, request, std::move(req_id));
    };
    std::optional<OpResult> r = run_in_op_scope(entry, [&] {
      return ops::run_op(entry, OpArgs{op, req, session_, streams_.state, streams_.params, cfg_.dt_ms},
                         start_own_thread);
    });
    if (!r) return;  // started on its own thread: its progress and its reply follow
    parsed = Json();
    queue(protocol::reply_text(op, std::move(*r), std::move(req_id)));
    if (large) ::malloc_trim(0);
  }

  // Every wait of the op shares its deadline (op_limits.hpp), and all of them end once the
  // client is gone: no read runs during an op, so its socket is looked at from the waits. An op
  // started on its own thread has a scope of its own there (own_thread_op.hpp).
  template <class Run>
  std::optional<OpResult> run_in_op_scope(const OpEntry* entry, Run&& run) {
    const int fd = socket().native_handle();
    motor_core::OpScope scope(op_deadline_for(entry), [fd] { return socket_gone(fd); });
    return run();
  }

  void handle_tick() {
    if (hooks_.on_tick) hooks_.on_tick();
    for (std::string& text : run_tick(session_, streams_)) queue(std::move(text));
  }

  // The op index's road hands an op here once it has done all it does for the op.
  void start_threaded(const OpEntry& entry, const Json& req, std::optional<Json> req_id) {
    threaded_ = std::make_unique<OwnThreadOp>(
        ioc_, [this] { asio::post(ioc_, [this] { pump(); }); }, std::string(entry.op), std::move(req_id));
    OwnThreadOp::Body body = hooks_.progress_scan ? hooks_.progress_scan : OwnThreadOp::Body(entry.own_thread->run);
    if (auto failure = threaded_->run(std::move(body), req, session_.target, op_deadline_for(&entry),
                                      socket().native_handle()))
      end(std::move(*failure));
  }

  void collect_threaded_output() {
    OwnThreadOp::Output out = threaded_->take();
    if (out.failure) return end(std::move(*out.failure));
    for (std::string& text : out.texts) queue(std::move(text));
    if (!out.done) return;
    threaded_.reset();
    idle_.server_done();
  }

  static const boost::system::error_category& websocket_category() {
    return websocket::make_error_code(websocket::error::closed).category();
  }

  asio::io_context& ioc_;
  Ws& ws_;
  const tessiva::ServerConfig& cfg_;
  const ConnectionHooks& hooks_;
  const std::string peer_;

  session::SessionCtx session_;
  Streams streams_;

  TickSchedule ticks_;
  asio::steady_timer timer_;
  bool timer_waiting_ = false;
  std::minstd_rand rng_;

  beast::flat_buffer rbuf_;
  bool read_in_flight_ = false;
  std::optional<PendingRead> pending_;

  std::deque<Outgoing> outq_;
  Outgoing writing_;
  bool write_in_flight_ = false;
  bool pump_posted_ = false;

  std::unique_ptr<OwnThreadOp> threaded_;
  IdleWatch idle_;
  LeaveTime leave_;

  bool closing_ = false;  // the client's close message was read
  bool ended_ = false;
  std::optional<std::string> end_error_;
};

}  // namespace

std::optional<std::string> run_message_loop(asio::io_context& ioc, Ws& ws, const tessiva::ServerConfig& config,
                                            const ConnectionHooks& hooks, std::string peer) {
  MessageLoop loop(ioc, ws, config, hooks, std::move(peer));
  loop.start();
  ioc.run();
  return loop.result();
}

}  // namespace tessiva::net
