// A small WebSocket client for tests and the benchmark, over real TCP. No networking-library
// headers here: the client is compiled once, in ws_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessiva_test {

struct WsEvent {
  enum class Kind { Text, Binary, Pong, Closed, Error, Timeout };
  Kind kind = Kind::Timeout;
  std::string data;  // message payload, pong payload, the peer's close code (decimal) or error text
};

std::string_view kind_name(WsEvent::Kind k);

using Headers = std::vector<std::pair<std::string, std::string>>;

class WsClient {
 public:
  // Connects to host:port and performs the upgrade, adding `headers` to the request.
  // Returns null and sets `error` when the connection or the upgrade fails.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, const Headers& headers = {},
                                           std::string* error = nullptr, const std::string& host = "127.0.0.1",
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~WsClient();

  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  bool ping(std::string_view payload);

  // The next message, pong, close or error; Timeout when nothing came within `timeout`.
  WsEvent next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text message, skipping nothing: anything else is returned as is.
  std::string next_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Closing handshake; true when the server answered it.
  bool close();
  // Leaves without a closing handshake: FIN, or RST (linger 0).
  void drop_fin();
  void drop_rst();

  std::uint16_t local_port() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessiva_test
