// The life of one accepted socket: the upgrade request with its checks on the bare socket, then,
// once admitted, its event loop, the WebSocket accept and the message loop (message_loop.cpp)
// until the connection ends, and the line that reports how.
#include "tessiva/net/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <optional>

#include "tessiva/net/asio.hpp"
#include "tessiva/net/handshake.hpp"
#include "tessiva/net/message_loop.hpp"
#include "tessiva/console.hpp"
#include "tessiva/env.hpp"

namespace tessiva::net {

namespace {

ConnectionEnd run_connection(int fd, const tessiva::ServerConfig& config, DoorPass& pass, const ConnectionHooks& hooks) {
  using Stage = ConnectionEnd::Stage;
  // The bare socket is this connection's until its event loop takes it; whatever way this ends
  // before that, it is closed here.
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  // Whatever way this ends, the connection leaves the pending ones before its socket is closed:
  // the door shuts down a pending socket by its number (front_door.hpp).
  struct LeavePending {
    DoorPass& pass;
    ~LeavePending() { (void)pass.leave_pending(); }
  } leave_pending{pass};

  const std::string peer = peer_text(fd).value_or("unknown");
  const UpgradeChecks checks{env_text(kTokenEnv), env_text(kAllowedOriginsEnv)};
  if (debug_enabled()) print_err("[tessiva] websocket handshake start: " + peer);
  UpgradeRequest request;
  const UpgradeEnd upgrade = read_upgrade(fd, checks, pass, request);
  // A connection dropped for a newer pending one says so, whatever its wait met then.
  const bool dropped = pass.leave_pending() || upgrade.kind == UpgradeEnd::Kind::Dropped;
  switch (upgrade.kind) {
    case UpgradeEnd::Kind::Open: break;
    // Its refusal has a line of its own already.
    case UpgradeEnd::Kind::Full: return {Stage::Upgrade, std::nullopt};
    // A peer that never finished its request is dropped without a session line: a crowd of them
    // must not fill the log.
    case UpgradeEnd::Kind::TimedOut:
      if (dropped) return {Stage::Upgrade, pass.dropped_text()};
      if (debug_enabled()) print_err("[tessiva] websocket handshake timed out: " + peer);
      return {Stage::Upgrade, std::nullopt};
    case UpgradeEnd::Kind::Failed:
    case UpgradeEnd::Kind::Dropped:
      if (dropped) return {Stage::Upgrade, pass.dropped_text()};
      return {Stage::Upgrade, upgrade.error, upgrade.refusal};
  }

  // Admitted: now the connection's own event loop. Creating it takes descriptors of its own, so it
  // can fail under descriptor exhaustion; the client is then told the server is full rather than
  // seeing its connection reset, and the server goes on.
  std::optional<asio::io_context> ioc;
  std::optional<Ws> ws;
  try {
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
      throw boost::system::system_error(errno, boost::system::system_category());
    ioc.emplace(1);
    tcp::socket sock(*ioc);
    sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
    owned.fd = -1;
    ws.emplace(std::move(sock));
  } catch (const boost::system::system_error& e) {
    if (owned.fd >= 0) {
      send_server_full(fd);
      // The accept loop gives the client its time to read the answer, so that this thread ends at
      // once; a connection on its own gives it here.
      if (pass.hand_over(fd)) owned.fd = -1;
      else await_client_end(fd, std::chrono::steady_clock::now() + kRefusalLinger);
    }
    return {Stage::Setup, os_error_text(e.code())};
  }
  beast::error_code ec;
  beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true), ec);
  ws->read_message_max(protocol::kMaxRequestBytes);
  if (const UpgradeEnd open = open_websocket(*ws, request); open.kind != UpgradeEnd::Kind::Open)
    return {Stage::Upgrade, open.error};
  if (debug_enabled()) print_err("[tessiva] websocket handshake ok: " + peer);

  // The library's own time-outs stay off: the message loop keeps the client's time itself, as it
  // knows when the client is being waited for (message_loop.cpp).
  return {Stage::Session, run_message_loop(*ioc, *ws, config, hooks, peer)};
}

}  // namespace

ConnectionEnd serve_socket(int fd, const tessiva::ServerConfig& config, DoorPass& pass, const ConnectionHooks& hooks) {
  try {
    return run_connection(fd, config, pass, hooks);
  } catch (const std::exception& e) {
    return {ConnectionEnd::Stage::Session, std::string(e.what())};
  }
}

std::optional<std::string> handle_socket(int fd, const tessiva::ServerConfig& config, const ConnectionHooks& hooks) {
  DoorPass alone;
  ConnectionEnd end = serve_socket(fd, config, alone, hooks);
  if (end.stage == ConnectionEnd::Stage::Setup) return std::string(kSetupFailedPrefix) + *end.error;
  return std::move(end.error);
}

void log_session_end(const std::optional<std::string>& result) {
  if (!result) return;
  if (is_benign_ws_disconnect(*result)) print_out("[tessiva] session closed: " + *result);
  else print_err("[tessiva] session error: " + *result);
}

}  // namespace tessiva::net
