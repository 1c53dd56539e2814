// The WebSocket upgrade of one accepted socket, with the origin and access-token checks of the
// upgrade request. Runs on the connection's thread, blocking. Everything up to the admission is
// done on the bare socket (the request read, every refusal answered), so that a connection that
// has not been admitted costs one descriptor; its event loop is made only once it is admitted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "tessiva/net/front_door.hpp"
#include "tessiva/net/peer_stream.hpp"

namespace tessiva::net {

// Until its upgrade is done a client holds a thread and a descriptor; one that is silent or
// sends its request a byte at a time is dropped when this time is up. Long enough for any client
// on a slow link, short enough that a crowd of idle peers is gone soon.
inline constexpr auto kHandshakeDeadline = std::chrono::seconds(5);

// The answer to a client the server has no room for (too many connections, or no descriptors to
// serve it with), sent before its upgrade, whatever it has sent so far.
inline constexpr std::string_view kServerFullStatus = "503 Service Unavailable";
inline constexpr std::string_view kServerFullBody = "too many connections";

// How long a refused client may take to read its answer and close its end before the server
// closes the connection on it.
inline constexpr auto kRefusalLinger = std::chrono::seconds(2);

// A refusal before the upgrade: status line, content type, length and a short text.
std::string refusal_response(std::string_view status, std::string_view body);

// Writes the server-full answer into the socket's send buffer (a few hundred bytes into a socket
// that has sent nothing yet: it never waits) and ends the server's sending side, so the client
// reads the answer and then the end of the stream. Needs no descriptor besides the socket's own.
void send_server_full(int fd);

// Reads and drops whatever the client has sent, without waiting. True when the client's side has
// ended (end of stream or an error): the socket can then be closed without resetting it. Closing
// a socket with unread bytes resets the connection, and the client may lose the answer.
bool drop_pending_input(int fd);

// The server-full answer, then the client's bytes dropped until it closes its end or `deadline`
// passes (await_client_end). Blocks the calling thread meanwhile; takes no other descriptor.
void answer_server_full(int fd, std::chrono::steady_clock::time_point deadline);
void await_client_end(int fd, std::chrono::steady_clock::time_point deadline);

// The environment of one upgrade, read just before it.
struct UpgradeChecks {
  std::optional<std::string> token;            // QUILLOMARIN_WS_TOKEN
  std::optional<std::string> allowed_origins;  // QUILLOMARIN_WS_ALLOWED_ORIGINS
};

struct UpgradeEnd {
  enum class Kind {
    Open,      // admitted (read_upgrade), or the WebSocket is open (open_websocket)
    Failed,    // refused or failed; `error` says how
    TimedOut,  // the request was not complete by the deadline; the client is dropped unanswered
    Full,      // the request came when every session's place was taken: it got the server-full answer
    Dropped,   // the connection was dropped for a newer pending one (front_door.hpp)
  };
  Kind kind = Kind::Open;
  std::string error;
  // A refusal of the request, or a request refused for its form or size: the door's log of its
  // kind, rather than a line of its own.
  std::optional<DoorLog> refusal;
};

using UpgradeRequest = http::request<http::empty_body>;

// Reads the upgrade request on the socket `fd` (at most kHandshakeDeadline from the call), refuses
// a malformed one (the answer a WebSocket library gives), then a browser origin that is not
// allowed (403, error "HTTP error: 403 Forbidden"), then a client without the token when one is
// set (401, error "HTTP error: 401 Unauthorized"), and asks `pass` for a session's place. Every
// answer goes into the socket's empty send buffer without waiting. Open: admitted, and `request`
// is the request to accept.
UpgradeEnd read_upgrade(int fd, const UpgradeChecks& checks, DoorPass& pass, UpgradeRequest& request);

// Completes the handshake of an admitted request on the connection's WebSocket stream.
UpgradeEnd open_websocket(Ws& ws, const UpgradeRequest& request);

}  // namespace tessiva::net
