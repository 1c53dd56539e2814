// The WebSocket upgrade: the request head is read whole first, against the deadline, so the
// origin and token checks can see the headers exactly as the client sent them.
#include "tessiva/net/handshake.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cerrno>

#include "tessiva/net/handshake_auth.hpp"
#include "quillomarin/version.hpp"

namespace tessiva::net {

namespace {

// Upgrade requests are small; a head larger than this is refused unanswered. It also bounds what
// a client can make the server hold before its upgrade: this buffer, and, once the head is
// complete, its parsed fields (a few thousand at most), which live only until the checks are done.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

using Clock = std::chrono::steady_clock;

struct HeadRead {
  enum class Kind { Complete, TooLarge, Failed, TimedOut } kind;
  std::string error;
};

// Reads up to the empty line that ends the request head. The deadline bounds the whole read, not
// each wait, so a client that trickles its request cannot stretch it. Bytes the client sent after
// the head (it should have waited for the answer) are dropped with the rest of the buffer.
HeadRead read_request_head(int fd, Clock::time_point deadline, std::string& head) {
  // A client that leaves before its request is complete is an ordinary disconnect.
  const auto gone = [](const std::string& why) {
    return HeadRead{HeadRead::Kind::Failed, "Handshake not finished: " + why};
  };
  const auto os_error = [] { return boost::system::error_code(errno, boost::system::system_category()).message(); };
  std::array<char, 4096> buf;
  head.clear();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {HeadRead::Kind::TimedOut, {}};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return gone(os_error());
    if (ready <= 0) continue;
    const std::size_t room = std::min(buf.size(), kMaxRequestHead - head.size());
    const ssize_t n = ::recv(fd, buf.data(), room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return gone(os_error());
    }
    if (n == 0) return gone(boost::system::error_code(asio::error::eof).message());
    const std::size_t searched = head.size() < 3 ? 0 : head.size() - 3;
    head.append(buf.data(), static_cast<std::size_t>(n));
    if (const std::size_t end = head.find("\r\n\r\n", searched); end != std::string::npos) {
      head.resize(end + 4);
      return {HeadRead::Kind::Complete, {}};
    }
    if (head.size() >= kMaxRequestHead) return {HeadRead::Kind::TooLarge, {}};
  }
}

// The checks the upgrade itself needs; a request failing them goes to the library's own refusal
// and never reaches the origin and token checks.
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

}  // namespace

// Like the 101, a refusal is a few hundred bytes into a socket that has sent nothing yet, so it goes
// into the send buffer at once whatever the client does: only reading needs a deadline.
std::string refusal_response(std::string_view status, std::string_view body) {
  std::string res = "HTTP/1.1 ";
  res += status;
  res += "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ";
  res += std::to_string(body.size());
  res += "\r\n\r\n";
  res += body;
  return res;
}

void send_server_full(int fd) {
  static const std::string answer = refusal_response(kServerFullStatus, kServerFullBody);
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

bool drop_pending_input(int fd) {
  std::array<char, 4096> buf;
  // Bounded, so that a client that keeps sending cannot hold the caller here.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    return true;
  }
  return false;
}

void answer_server_full(int fd, Clock::time_point deadline) {
  send_server_full(fd);
  while (!drop_pending_input(fd)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
}

void refuse_server_full(int fd, Clock::time_point deadline) {
  answer_server_full(fd, deadline);
  ::close(fd);
}

UpgradeEnd accept_websocket(Ws& ws, const UpgradeChecks& checks, DoorPass& pass) {
  const auto deadline = Clock::now() + kHandshakeDeadline;
  const auto failed = [](std::string text) { return UpgradeEnd{UpgradeEnd::Kind::Failed, std::move(text)}; };
  tcp::socket& sock = beast::get_lowest_layer(ws);
  std::string head;
  const HeadRead read = read_request_head(sock.native_handle(), deadline, head);
  switch (read.kind) {
    case HeadRead::Kind::Complete: break;
    case HeadRead::Kind::TooLarge: return failed("request head too large");
    case HeadRead::Kind::Failed: return failed(read.error);
    case HeadRead::Kind::TimedOut: return {UpgradeEnd::Kind::TimedOut, {}};
  }

  beast::error_code ec;
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  parser.put(asio::buffer(head), ec);
  if (ec) return failed(ec.message());
  if (!parser.is_header_done()) return failed("incomplete request head");
  http::request<http::empty_body> req = parser.release();

  if (valid_upgrade_request(req)) {
    std::string_view status, body, error;
    switch (check_upgrade(head, checks.token, checks.allowed_origins)) {
      case UpgradeVerdict::Accept: break;
      case UpgradeVerdict::ForbiddenOrigin:
        status = "403 Forbidden", body = kForbiddenOriginBody, error = kForbiddenOriginError;
        break;
      case UpgradeVerdict::Unauthorized:
        status = "401 Unauthorized", body = kUnauthorizedBody, error = kUnauthorizedError;
        break;
    }
    if (!error.empty()) {
      asio::write(sock, asio::buffer(refusal_response(status, body)), ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return failed(std::string(error));
    }
    // Only a request the upgrade will accept asks for a session's place; a malformed one gets
    // the library's own refusal below and never holds one.
    switch (pass.admit()) {
      case Admission::Admitted: break;
      case Admission::Full:
        answer_server_full(sock.native_handle(), Clock::now() + kRefusalLinger);
        return {UpgradeEnd::Kind::Full, {}};
      case Admission::Dropped: return {UpgradeEnd::Kind::Dropped, {}};
    }
  }
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tessiva/" QUILLOMARIN_VERSION); }));
  ws.accept(req, ec);
  if (ec) return failed(ec.message());
  return {};
}

}  // namespace tessiva::net
