// Start-up from the bind address on: resolve, bind, banner, then the accept loop on the calling
// thread with one detached thread per accepted connection.
#include "tessiva/net/listener.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <thread>
#include <vector>

#include "tessiva/net/asio.hpp"
#include "tessiva/net/connection.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/startup.hpp"

namespace tessiva::router {

namespace {

// Numeric addresses are used as they stand; only names go to the resolver.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_bind(const std::string& bind) {
  const std::size_t colon = bind.rfind(':');
  if (colon == std::string::npos) return std::unexpected("invalid socket address: " + bind);
  std::string host = bind.substr(0, colon);
  const std::string port_text = bind.substr(colon + 1);
  const auto port = commands::parse_unsigned(port_text, 10, UINT16_MAX);
  if (!port || port_text.starts_with('+')) return std::unexpected("invalid port value: " + bind);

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

void log_accepted_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  tcp::endpoint ep;
  if (len > ep.capacity()) return;
  std::memcpy(ep.data(), &peer, len);
  ep.resize(len);
  print_err("[tessiva] accepted tcp peer: " + endpoint_text(ep));
}

}  // namespace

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
    AcceptFailureLog failure_log;
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) continue;
        if (!accept_error_is_transient(err)) return "accept failed: " + os_error_text(err);
        if (auto line = failure_log.failed(os_error_text(err), AcceptFailureLog::Clock::now())) print_err(*line);
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      if (debug_enabled()) log_accepted_peer(fd);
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
