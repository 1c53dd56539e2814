/*
 * A hand-built WebSocket client over one blocking IPv4 loopback socket, giving byte-level control
 * over what is sent and read. The constructor connects, sends a fixed upgrade request, reads until
 * the blank line, requires a 101 status, and keeps any bytes after the header in in_ as the start
 * of the frame stream. fill appends received bytes to in_ and records end of file or error,
 * take_frame cuts one complete frame off its front, and next and next_text combine the two under a
 * deadline. client_frame builds outgoing frames; send_bytes and send_now write them, and close_fin
 * and reset end the connection with FIN or RST.
 */
#include "tessiva_tests/raw_ws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tessiva_test {

using Clock = std::chrono::steady_clock;

// Always one final (FIN) frame. The length takes the 7-bit, 16-bit or 64-bit big-endian form: a
// 300-byte payload gives mask_bit|126, then 0x01 0x2C. When masked, the fixed four-byte key
// follows the length and each payload byte is XORed with key[i % 4].
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool masked) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// The close payload starts with a two-byte big-endian code: bytes 0x03 0xE8 give 1000. A shorter
// payload gives 0.
int close_code(const ServerFrame& f) {
  if (f.payload.size() < 2) return 0;
  return static_cast<std::uint8_t>(f.payload[0]) << 8 | static_cast<std::uint8_t>(f.payload[1]);
}

RawWs::RawWs(std::uint16_t port, int receive_buffer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Set before connect, so the smaller receive buffer is already in force when the handshake takes
  // place.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  // Keeps the port the kernel picked for this end of the connection.
  local_port_ = ntohs(local.sin_port);

  send_bytes("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::size_t end;
  // Each fill waits up to 5 s; a stall or end of file closes the socket and throws, and a refusal
  // quotes the whole response read so far.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(std::chrono::seconds(5))) {
      ::close(fd_);
      throw std::runtime_error("no upgrade response");
    }
  if (!in_.starts_with("HTTP/1.1 101")) {
    ::close(fd_);
    throw std::runtime_error("upgrade refused: " + in_);
  }
  // Only the header is dropped: bytes that came in the same read are already frames and stay in
  // in_.
  in_.erase(0, end + 4);
}

RawWs::~RawWs() {
  if (fd_ >= 0) ::close(fd_);
}

void RawWs::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // loops on the rest, and any failure throws.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t RawWs::send_now(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Never blocks: it stops at the first send that takes nothing, for example when the send
    // buffer is full, and reports how many bytes the kernel accepted.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

ServerFrame RawWs::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered frames are handed out before the EOF check, so frames that arrived before the peer
    // closed are still returned. Non-frame results carry fin=true and an empty payload.
    if (auto f = take_frame()) return *f;
    if (eof_) return {ServerFrame::Kind::Eof, 0, true, {}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {ServerFrame::Kind::Timeout, 0, true, {}};
    // A false fill without EOF means poll timed out or recv failed; error_ tells which.
    if (!fill(left) && !eof_) return {error_ ? ServerFrame::Kind::Error : ServerFrame::Kind::Timeout, 0, true, {}};
  }
}

// Payloads are joined until a frame with fin set, and the first frame's opcode decides the result.
// Any non-frame result inside the shared deadline gives "<error>", and a complete non-text message
// gives "<not text>".
std::string RawWs::next_text(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string message;
  int opcode = -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative remainder is clamped to zero, so next still hands out frames already buffered,
    // then reports Timeout.
    ServerFrame f = next(std::max(left, std::chrono::milliseconds(0)));
    if (f.kind != ServerFrame::Kind::Frame) return "<error>";
    if (opcode < 0) opcode = f.opcode;
    message += f.payload;
    if (f.fin) break;
  }
  return opcode == kText ? message : "<not text>";
}

void RawWs::close_fin() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

void RawWs::reset() {
  // Linger on with a zero timeout makes close abort the connection with RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

// One poll, then at most one recv of up to 4096 bytes; true only when bytes were appended. The
// timeout is narrowed to int for poll.
bool RawWs::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n == 0) eof_ = true;
  if (n < 0) error_ = true;
  if (n <= 0) return false;
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns nothing and leaves in_ untouched until the whole frame is buffered. The mask bit is not
// read: the payload is taken right after the length. Example: 0x81 0x7E 0x01 0x00 gives a final
// text frame of 256 bytes with a 4-byte header.
std::optional<ServerFrame> RawWs::take_frame() {
  if (in_.size() < 2) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
  std::size_t len = b(1) & 0x7F, head = 2;
  if (len == 126) {
    if (in_.size() < 4) return std::nullopt;
    len = std::size_t{b(2)} << 8 | b(3);
    head = 4;
  } else if (len == 127) {
    if (in_.size() < 10) return std::nullopt;
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = len << 8 | b(i);
    head = 10;
  }
  if (in_.size() < head + len) return std::nullopt;
  ServerFrame f{ServerFrame::Kind::Frame, static_cast<std::uint8_t>(b(0) & 0x0F), (b(0) & 0x80) != 0,
                in_.substr(head, len)};
  in_.erase(0, head + len);
  return f;
}

}  // namespace tessiva_test
