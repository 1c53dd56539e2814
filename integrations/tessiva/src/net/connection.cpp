// The life of one accepted socket: its event loop, the WebSocket upgrade with its checks, then the
// message loop (message_loop.cpp) until the connection ends, and the line that reports how.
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

std::optional<std::string> run_connection(int fd, const tessiva::ServerConfig& config, const ConnectionHooks& hooks) {
  // The connection's own event loop. Creating it takes descriptors of its own, so it can fail
  // under descriptor exhaustion; the client is then dropped and the server goes on.
  std::optional<asio::io_context> ioc_store;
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
    // The client is told the server is full rather than seeing its connection reset.
    if (!sock_store || !sock_store->is_open()) refuse_server_full(fd, std::chrono::steady_clock::now() + kRefusalLinger);
    return std::string(kSetupFailedPrefix) + os_error_text(e.code());
  }
  asio::io_context& ioc = *ioc_store;
  tcp::socket& sock = *sock_store;
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);

  std::string peer = "unknown";
  if (auto ep = sock.remote_endpoint(ec); !ec) peer = endpoint_text(ep);

  const UpgradeChecks checks{env_text(kTokenEnv), env_text(kAllowedOriginsEnv)};
  if (debug_enabled()) print_err("[tessiva] websocket handshake start: " + peer);
  Ws ws(std::move(sock));
  ws.read_message_max(protocol::kMaxRequestBytes);
  const UpgradeEnd upgrade = accept_websocket(ws, checks);
  // A peer that never finished its request is dropped without a session line: a crowd of them
  // must not fill the log.
  if (upgrade.kind == UpgradeEnd::Kind::TimedOut) {
    if (debug_enabled()) print_err("[tessiva] websocket handshake timed out: " + peer);
    return std::nullopt;
  }
  if (upgrade.kind == UpgradeEnd::Kind::Failed) return upgrade.error;
  if (debug_enabled()) print_err("[tessiva] websocket handshake ok: " + peer);

  // The library's own time-outs stay off: the message loop keeps the client's time itself, as it
  // knows when the client is being waited for (message_loop.cpp).
  return run_message_loop(ioc, ws, config, hooks, std::move(peer));
}

}  // namespace

std::optional<std::string> handle_socket(int fd, const tessiva::ServerConfig& config, const ConnectionHooks& hooks) {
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

}  // namespace tessiva::net
