// Start-up from the bind address on: resolve, bind, banner, then the accept loop on the calling
// thread with one detached thread per accepted connection, within the door's limits.
#include "tessiva/net/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tessiva/net/asio.hpp"
#include "tessiva/net/connection.hpp"
#include "tessiva/net/front_door.hpp"
#include "tessiva/net/handshake.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/console.hpp"
#include "tessiva/detached_thread.hpp"
#include "tessiva/env.hpp"
#include "tessiva/rate_limited_log.hpp"

namespace tessiva::net {

namespace {

// Numeric addresses are used as they stand; only names go to the resolver.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_bind(const std::string& bind) {
  const std::size_t colon = bind.rfind(':');
  if (colon == std::string::npos) return std::unexpected("invalid socket address: " + bind);
  std::string host = bind.substr(0, colon);
  const std::string port_text = bind.substr(colon + 1);
  const auto port = protocol::parse_unsigned(port_text, 10, UINT16_MAX);
  if (!port || port_text.starts_with('+')) return std::unexpected("invalid port value: " + bind);

  beast::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec) return std::vector<tcp::endpoint>{{v6, static_cast<std::uint16_t>(*port)}};
  } else if (const auto v4 = asio::ip::make_address_v4(host, ec); !ec) {
    return std::vector<tcp::endpoint>{{v4, static_cast<std::uint16_t>(*port)}};
  }
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected("failed to resolve " + bind + ": " + ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

// A session costs a few descriptors (socket, event loop, its bus), so use all the descriptors the
// hard limit allows; returns the limit in force.
std::uint64_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return UINT64_MAX;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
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

// Accepted connections taken per wake-up before the refused ones are looked at again.
constexpr int kAcceptBurst = 64;

using Clock = std::chrono::steady_clock;

void log_accepted_peer(int fd) {
  if (const auto peer = peer_text(fd)) print_err("[tessiva] accepted tcp peer: " + *peer);
}

void print_if(const std::optional<std::string>& line) {
  if (line) print_err(*line);
}

// One connection's thread: serves it to its end, gives up its place, then logs how it ended.
// The place goes first: a finished connection never keeps a client out, whatever its line meets.
void connection_thread(int fd, const tessiva::ServerConfig& config, FrontDoor& door, DoorPass pass) {
  const ConnectionEnd end = serve_socket(fd, config, pass);
  pass.release();
  switch (end.stage) {
    case ConnectionEnd::Stage::Setup: door.log(DoorLog::SetupFailed, *end.error); break;
    case ConnectionEnd::Stage::Upgrade:
      // Ends before the upgrade mostly come from peers that have shown nothing yet: each kind (an
      // ordinary disconnect, a refused token or origin, a malformed or oversized request) is kept
      // to its first line and a summary per 5 s.
      if (!end.error) break;
      if (is_benign_ws_disconnect(*end.error)) door.log(DoorLog::ClosedBeforeUpgrade, *end.error);
      else if (end.refusal) door.log(*end.refusal, *end.error);
      else log_session_end(end.error);
      break;
    case ConnectionEnd::Stage::Session: log_session_end(end.error); break;
  }
}

// The accept loop. It waits in poll rather than in accept, so that it can also look after refused
// clients and write the logs' summaries when they fall due. Four things keep the server's
// threads, memory and descriptors bounded whatever clients do:
// - at most `cap` connections are served at once; one more gets the server-full answer at once,
//   before its upgrade, and the connection is closed once the client has read it;
// - at most `pending` connections are in their upgrade at once, apart from the served ones; one
//   more drops the oldest of them (front_door.hpp);
// - at most cap + pending + kEndingThreads connection threads run at once: while they do, the
//   loop takes no new connection (they wait in the listen queue) until one ends;
// - one descriptor (on /dev/null) is held in reserve. When accept fails for want of descriptors,
//   it is given up for a moment to take the waiting client, answer it the same way and close it,
//   so a client never waits in the queue for nothing or sees only a reset.
// The loop never waits for the log: its lines are queued (console.hpp).
class AcceptLoop {
 public:
  AcceptLoop(int listen_fd, const tessiva::ServerConfig& config, DoorCaps caps)
      : listen_fd_(listen_fd), config_(config), door_(std::make_shared<FrontDoor>(caps.sessions, caps.pending)) {
    reopen_spare();
  }

  // Returns only with the text of a fatal error.
  std::string run() {
    const int flags = ::fcntl(listen_fd_, F_GETFL);
    if (flags < 0 || ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return "listener setup failed: " + os_error_text(errno);
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      write_due_summaries(now);
      while (!lingering_.empty() && lingering_.front().until <= now) close_oldest_lingering();
      for (const int fd : door_->take_handed_over()) linger(fd);
      if (paused_until_ && now >= *paused_until_) paused_until_.reset();
      if (spare_ < 0) reopen_spare();

      // The door's wake-up first, then the listener (while it listens), then the refused clients.
      fds.clear();
      fds.push_back({door_->wake_fd(), POLLIN, 0});
      const bool listening = !paused_until_ && door_->thread_room();
      if (listening) fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& l : lingering_) fds.push_back({l.fd, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(now));
      if (ready < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      if (ready == 0) continue;

      // Refused clients whose side has ended (they read their answer and closed) are closed too.
      const std::size_t first_lingering = listening ? 2 : 1;
      std::vector<int> done;
      for (std::size_t i = first_lingering; i < fds.size(); ++i)
        if (fds[i].revents != 0 && drop_pending_input(fds[i].fd)) done.push_back(fds[i].fd);
      for (const int fd : done) {
        ::close(fd);
        std::erase_if(lingering_, [fd](const Lingering& l) { return l.fd == fd; });
      }

      if (listening && (fds[1].revents & POLLIN) != 0) {
        for (int i = 0; i < kAcceptBurst && door_->thread_room(); ++i) {
          const auto more = accept_one();
          if (!more) break;
        }
        if (fatal_) return *fatal_;
      }
    }
  }

 private:
  struct Lingering {
    int fd;
    Clock::time_point until;
  };

  // Takes one waiting client; false when none is left to take now.
  bool accept_one() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return accept_failed(errno);
    if (debug_enabled()) log_accepted_peer(fd);
    if (door_->full()) {
      door_->log_refusal();
      refuse(fd);
      return true;
    }
    // The loop listens only while there is room for a thread, and only it starts them: this is
    // never refused.
    if (!door_->start_thread()) {
      refuse(fd);
      return false;
    }
    DoorPass pass(door_, door_->enter(fd));
    try {
      start_detached([fd, cfg = config_, door = door_, pass = std::move(pass)]() mutable {
        connection_thread(fd, cfg, *door, std::move(pass));
        door->thread_ended();
      });
    } catch (const std::system_error& e) {
      // No thread for this client: it is told the server is full; the others are served on. Its
      // pass went with the thread that never ran, and has left the door already.
      door_->thread_ended();
      refuse(fd);
      print_if(no_thread_log_.event(e.what(), Clock::now()));
      paused_until_ = Clock::now() + kAcceptRetryPause;
      return false;
    }
    return true;
  }

  bool accept_failed(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    if (!accept_error_is_transient(err)) {
      fatal_ = "accept failed: " + os_error_text(err);
      return false;
    }
    if ((err == EMFILE || err == ENFILE) && spare_ >= 0) {
      // Accept needs a free descriptor even to find that no client is waiting. The reserve makes
      // room: a waiting client gets the answer and its connection is closed at once, which frees
      // the room again; when none was waiting, nothing failed.
      ::close(spare_);
      spare_ = -1;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int client_err = errno;
      if (client >= 0) {
        send_server_full(client);
        (void)drop_pending_input(client);
        ::close(client);
      }
      reopen_spare();
      if (client < 0 && (client_err == EAGAIN || client_err == EWOULDBLOCK)) return false;
      print_if(accept_log_.failed(os_error_text(err), Clock::now()));
      if (client >= 0 && spare_ >= 0) return true;
    } else {
      print_if(accept_log_.failed(os_error_text(err), Clock::now()));
    }
    // Left waiting for a moment: a descriptor may be freed meanwhile.
    paused_until_ = Clock::now() + kAcceptRetryPause;
    return false;
  }

  void refuse(int fd) {
    send_server_full(fd);
    linger(fd);
  }

  // A refused client, its answer sent, is given time to read it; closed at once if it has left.
  void linger(int fd) {
    if (drop_pending_input(fd)) {
      ::close(fd);
      return;
    }
    if (lingering_.size() >= kMaxLingering) close_oldest_lingering();
    lingering_.push_back({fd, Clock::now() + kRefusalLinger});
  }

  void close_oldest_lingering() {
    (void)drop_pending_input(lingering_.front().fd);
    ::close(lingering_.front().fd);
    lingering_.erase(lingering_.begin());
  }

  void reopen_spare() { spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  void write_due_summaries(Clock::time_point now) {
    print_if(accept_log_.flush(now));
    print_if(no_thread_log_.flush(now));
    door_->flush_logs(now);
  }

  // Until the next thing the loop must do by itself; -1 (no limit) when there is none.
  int poll_timeout_ms(Clock::time_point now) {
    std::optional<Clock::time_point> wake;
    const auto consider = [&wake](std::optional<Clock::time_point> t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    if (!lingering_.empty()) consider(lingering_.front().until);
    consider(paused_until_);
    // The reserve is taken again at the top of every turn. A connection's thread may have held the
    // free descriptor for a moment when the loop tried; the loop must not wait for a client or a
    // log line to try again, or the next client short of descriptors finds no reserve.
    if (spare_ < 0) consider(now + kAcceptRetryPause);
    consider(accept_log_.flush_due());
    consider(no_thread_log_.flush_due());
    consider(door_->logs_due());
    if (!wake) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
  }

  const int listen_fd_;
  const tessiva::ServerConfig& config_;
  const std::shared_ptr<FrontDoor> door_;
  int spare_ = -1;
  std::vector<Lingering> lingering_;
  std::optional<Clock::time_point> paused_until_;
  std::optional<std::string> fatal_;
  AcceptFailureLog accept_log_;
  RateLimitedLog no_thread_log_{"[tessiva] session error: cannot start connection thread", ""};
};

}  // namespace

std::string run_server(const tessiva::ServerConfig& config) {
  try {
    // Caps the descriptor limit cannot hold are lowered to what it holds, and the log says so.
    const std::uint64_t limit = raise_descriptor_limit();
    const DoorCaps wanted{max_connections(), kMaxPendingUpgrades};
    const DoorCaps caps = fit_descriptor_limit(limit, wanted);
    if (caps.sessions != wanted.sessions || caps.pending != wanted.pending) print_err(lowered_caps_line(limit, caps));
    auto endpoints = resolve_bind(config.bind);
    if (!endpoints) return endpoints.error();
    if (endpoints->empty()) return "could not resolve to any address";

    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    std::string last_error;
    for (const auto& ep : *endpoints) {
      beast::error_code ec;
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        last_error.clear();
        break;
      }
      last_error = "bind " + endpoint_text(ep) + " failed: " + os_error_text(ec);
      beast::error_code ignored;
      acceptor.close(ignored);
    }
    if (!last_error.empty()) return last_error;

    // The loop takes its reserve descriptor before the banner: once a client can know the server
    // is up, the server holds every descriptor it keeps while idle.
    AcceptLoop loop(acceptor.native_handle(), config, caps);
    print_out(banner_line(config));
    return loop.run();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace tessiva::net
