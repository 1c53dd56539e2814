// A WebSocket client on a bare TCP socket, for tests that need what a well-behaved client never
// does: it writes frames exactly as the test builds them (several requests and a close message
// in one write, or a frame the protocol forbids), reads the server's frames one by one and only
// when asked (so the server's replies can be left to back up), and leaves its socket as the test
// says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessiva_test {

constexpr std::uint8_t kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// One client frame with FIN set; masked unless told otherwise (a server must refuse unmasked ones).
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool masked = true);

struct ServerFrame {
  enum class Kind { Frame, Eof, Timeout, Error } kind = Kind::Timeout;
  std::uint8_t opcode = 0;
  bool fin = true;
  std::string payload;
};

// The close code of a close frame's payload, or 0 when it carries none.
int close_code(const ServerFrame& f);

class RawWs {
 public:
  // Connects and upgrades; throws std::runtime_error when either fails. A `receive_buffer` above
  // zero sets the socket's receive buffer before connecting, which keeps the window the server
  // may fill that small.
  explicit RawWs(std::uint16_t port, int receive_buffer = 0);
  ~RawWs();
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  std::uint16_t local_port() const { return local_port_; }

  // Throws std::runtime_error when the socket takes no more.
  void send_bytes(std::string_view bytes);
  void send_text(std::string_view text) { send_bytes(client_frame(kText, text)); }
  // Sends as much of `bytes` as the socket takes now, without waiting; returns how much.
  std::size_t send_now(std::string_view bytes);

  ServerFrame next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message's payload, its frames joined; "<not text>" for another kind of message and
  // "<error>" when none is complete within `timeout`.
  std::string next_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Leaves in order: FIN, then the socket goes.
  void close_fin();
  // Leaves at once: the peer sees a reset.
  void reset();

 private:
  bool fill(std::chrono::milliseconds timeout);
  std::optional<ServerFrame> take_frame();

  int fd_ = -1;
  std::uint16_t local_port_ = 0;
  std::string in_;
  bool eof_ = false;
  bool error_ = false;
};

}  // namespace tessiva_test
