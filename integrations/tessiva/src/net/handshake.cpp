// The WebSocket upgrade: the request head is read whole first, against the deadline, so the
// origin and token checks can see the headers exactly as the client sent them. Up to the
// admission it all happens on the bare socket.
#include "tessiva/net/handshake.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <sstream>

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

// The checks the upgrade itself needs, in the order the WebSocket library makes them, with the
// library's error for the first that fails. A request failing one gets the library's refusal and
// never reaches the origin and token checks.
beast::error_code upgrade_request_error(const UpgradeRequest& req) {
  using websocket::error;
  if (req.version() != 11) return error::bad_http_version;
  if (req.method() != http::verb::get) return error::bad_method;
  if (req.find(http::field::host) == req.end()) return error::no_host;
  const auto conn = req.find(http::field::connection);
  if (conn == req.end()) return error::no_connection;
  if (!http::token_list{conn->value()}.exists("upgrade")) return error::no_connection_upgrade;
  const auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end()) return error::no_upgrade;
  if (!http::token_list{upgrade->value()}.exists("websocket")) return error::no_upgrade_websocket;
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return error::no_sec_key;
  if (key->value().size() > 24) return error::bad_sec_key;
  const auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end()) return error::no_sec_version;
  if (version->value() != "13") return error::bad_sec_version;
  return {};
}

constexpr std::string_view kServerName = "tessiva/" QUILLOMARIN_VERSION;

template <class Message>
std::string serialized(const Message& m) {
  std::ostringstream out;
  out << m;
  return std::move(out).str();
}

// What the WebSocket library answers a request that fails its checks, byte for byte, without
// making the connection a stream of the library's: 400 with the error's text (426, naming the
// version spoken, for another version), after a "100 Continue" when the client asked for one.
std::string malformed_request_answer(const UpgradeRequest& req, const beast::error_code& error) {
  http::response<http::string_body> res;
  if (error == websocket::error::bad_sec_version) {
    res.result(http::status::upgrade_required);
    res.version(req.version());
    res.set(http::field::sec_websocket_version, "13");
  } else {
    res.version(req.version());
    res.result(http::status::bad_request);
  }
  res.body() = error.message();
  res.prepare_payload();
  res.set(http::field::server, kServerName);
  std::string answer;
  if (const auto expect = req.find(http::field::expect);
      expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
    http::response<http::empty_body> go_on;
    go_on.version(res.version());
    go_on.set(http::field::server, kServerName);
    go_on.result(http::status::continue_);
    go_on.prepare_payload();
    answer = serialized(go_on);
  }
  return answer + serialized(res);
}

// An answer before the upgrade goes into the socket's send buffer, empty as nothing was sent
// yet: it never waits. The text of the error when the client is gone already.
std::optional<std::string> send_answer(int fd, std::string_view answer) {
  if (::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return std::nullopt;
  return boost::system::error_code(errno, boost::system::system_category()).message();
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
  await_client_end(fd, deadline);
}

void await_client_end(int fd, Clock::time_point deadline) {
  while (!drop_pending_input(fd)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
}

UpgradeEnd read_upgrade(int fd, const UpgradeChecks& checks, DoorPass& pass, UpgradeRequest& request) {
  const auto deadline = Clock::now() + kHandshakeDeadline;
  const auto failed = [](std::string text, std::optional<DoorLog> refusal) {
    return UpgradeEnd{UpgradeEnd::Kind::Failed, std::move(text), refusal};
  };
  std::string head;
  const HeadRead read = read_request_head(fd, deadline, head);
  switch (read.kind) {
    case HeadRead::Kind::Complete: break;
    case HeadRead::Kind::TooLarge: return failed("request head too large", DoorLog::HeadTooLarge);
    case HeadRead::Kind::Failed: return failed(read.error, std::nullopt);
    case HeadRead::Kind::TimedOut: return {UpgradeEnd::Kind::TimedOut, {}, std::nullopt};
  }

  beast::error_code ec;
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  parser.put(asio::buffer(head), ec);
  if (ec) return failed(ec.message(), DoorLog::BadRequest);
  if (!parser.is_header_done()) return failed("incomplete request head", DoorLog::BadRequest);
  request = parser.release();

  if (const beast::error_code bad = upgrade_request_error(request)) {
    if (auto gone = send_answer(fd, malformed_request_answer(request, bad)))
      return failed(std::move(*gone), std::nullopt);
    return failed(bad.message(), DoorLog::BadRequest);
  }
  std::string_view status, body, error;
  std::optional<DoorLog> refusal;
  switch (check_upgrade(head, checks.token, checks.allowed_origins)) {
    case UpgradeVerdict::Accept: break;
    case UpgradeVerdict::ForbiddenOrigin:
      status = "403 Forbidden", body = kForbiddenOriginBody, error = kForbiddenOriginError;
      refusal = DoorLog::Forbidden;
      break;
    case UpgradeVerdict::Unauthorized:
      status = "401 Unauthorized", body = kUnauthorizedBody, error = kUnauthorizedError;
      refusal = DoorLog::Unauthorized;
      break;
  }
  if (refusal) {
    (void)send_answer(fd, refusal_response(status, body));
    ::shutdown(fd, SHUT_RDWR);
    return failed(std::string(error), refusal);
  }
  // Only a request the upgrade will accept asks for a session's place; a malformed one got the
  // library's refusal above and never holds one.
  switch (pass.admit()) {
    case Admission::Admitted: return {};
    case Admission::Full:
      answer_server_full(fd, Clock::now() + kRefusalLinger);
      return {UpgradeEnd::Kind::Full, {}, std::nullopt};
    case Admission::Dropped: return {UpgradeEnd::Kind::Dropped, {}, std::nullopt};
  }
  return {};
}

UpgradeEnd open_websocket(Ws& ws, const UpgradeRequest& request) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
  beast::error_code ec;
  ws.accept(request, ec);
  if (ec) return {UpgradeEnd::Kind::Failed, ec.message(), std::nullopt};
  return {};
}

}  // namespace tessiva::net
