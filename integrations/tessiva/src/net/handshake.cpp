// The WebSocket upgrade: the request head is read whole first, so the token check can see the
// headers exactly as the client sent them.
#include "tessiva/net/handshake.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "tessiva/net/handshake_auth.hpp"
#include "quillomarin/version.hpp"

namespace tessiva::router {

namespace {

// Upgrade requests are small; a head larger than this is refused unanswered.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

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

}  // namespace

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

}  // namespace tessiva::router
