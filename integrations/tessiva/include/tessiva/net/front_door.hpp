// Who is let in. Connections are counted in two kinds, apart:
//
// - Sessions: connections whose WebSocket upgrade is done, past the token and origin checks. At
//   most `cap` at once (QUILLOMARIN_WS_MAX_CONNECTIONS). A client that arrives while all are
//   taken, or that completes its upgrade request then, gets the server-full answer.
// - Pending connections: accepted, their upgrade not finished, so they have shown no token and no
//   origin. At most kMaxPendingUpgrades at once; one more drops the oldest of them (its socket is
//   shut down, which ends its thread's wait at once). A pending connection never holds a
//   session's place, so peers that connect and send nothing cannot keep a client out: one that
//   sends its request promptly is dropped only if that many newer connections arrive before its
//   request is complete.
//
// The accept loop lets connections in; each connection's thread then speaks for itself through
// its DoorPass. A pending socket is shut down only while its entry is here, under the lock, and
// its thread removes the entry before the socket is closed: a descriptor number is never shut
// down once it may belong to another connection.
//
// The door also counts the connections' threads, so that connections on their way out (dropped,
// refused, ended, their places given up already) cannot pile up threads: at most the two limits
// plus kEndingThreads run at once, and the accept loop takes no connection while they do.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessiva/rate_limited_log.hpp"

namespace tessiva::net {

// Connections in their upgrade at once. Each costs a thread, one descriptor (its socket: its event
// loop is made once it is admitted) and at most the 16 KiB request head (handshake.cpp), so 64 of
// them cost a few MiB at most. An honest client on a loopback or LAN link completes its request
// within milliseconds of connecting: with 64 places it keeps its own for 640 ms while 100 new
// connections a second arrive, and 64 ms at 1,000 a second.
inline constexpr std::size_t kMaxPendingUpgrades = 64;

// Connection threads beyond the sessions and the pending connections: threads whose connection
// has given up its place and that are ending (closing their socket, queueing their last line).
// None of them waits for anything, so a few are enough.
inline constexpr std::size_t kEndingThreads = 8;

// Refused clients given time to read their answer (the accept loop holds them, one descriptor
// each); one more closes the oldest of them.
inline constexpr std::size_t kMaxLingering = 64;

// What the descriptor limit must hold:
// - fixed: the three standard streams, the listener and its event loop (3), the reserve
//   descriptor, the door's wake-up, the lingering refused clients (kMaxLingering) and a margin
//   for passing needs (name resolution at start-up, the runtime's own);
// - a connection not admitted, or ending: its socket (kEndingThreads of the latter at most);
// - a session: its socket, its event loop (epoll, its wake-up and its timer), the bus it opens
//   (a CAN socket or a serial port: one) and one to spare.
inline constexpr std::size_t kOwnDescriptors = 3 + 4 + 1 + 1;  // held while idle
inline constexpr std::size_t kFixedDescriptors = kOwnDescriptors + kMaxLingering + 8;
inline constexpr std::size_t kSessionDescriptors = 6;

struct DoorCaps {
  std::size_t sessions;
  std::size_t pending;
};

// The caps lowered to what `limit` descriptors hold: the sessions first, down to one, then the
// pending connections, down to one. Unchanged when the limit holds them.
DoorCaps fit_descriptor_limit(std::uint64_t limit, DoorCaps wanted);

// The start-up line that says the caps were lowered:
// "[tessiva] descriptor limit 256: serving at most 17 connections and 64 pending upgrades".
// Under a limit that cannot hold even the fixed part, it says so and what still works: the one
// connection and pending upgrade while descriptors last, and the 503 for a client that finds none.
std::string lowered_caps_line(std::uint64_t limit, DoorCaps caps);

// The door's logs: lines a peer can cause once per connection, most before it has shown a token,
// each kept to its first line, exactly as ever, and then at most one summary per 5 s counting the
// others (rate_limited_log.hpp).
enum class DoorLog {
  Refused,              // "[tessiva] connection refused: too many connections (limit 128)"
  SetupFailed,          // "[tessiva] session error: connection setup failed: {error}"
  ClosedBeforeUpgrade,  // "[tessiva] session closed: {error}" (standard output)
  Unauthorized,         // "[tessiva] session error: HTTP error: 401 Unauthorized"
  Forbidden,            // "[tessiva] session error: HTTP error: 403 Forbidden"
  BadRequest,           // "[tessiva] session error: {what the parser or the upgrade's checks found}"
  HeadTooLarge,         // "[tessiva] session error: request head too large"
};
inline constexpr std::size_t kDoorLogs = 7;

// What the door says to a connection whose upgrade request has passed its checks.
enum class Admission {
  Admitted,  // it holds a session's place now
  Full,      // every place is taken: it gets the server-full answer
  Dropped,   // it was dropped for a newer pending connection meanwhile
};

class FrontDoor {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when it gets no descriptor for its wake-up.
  explicit FrontDoor(std::size_t cap, std::size_t pending_limit = kMaxPendingUpgrades);
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Every session's place is taken: a client arriving now gets the server-full answer at once.
  bool full() const;
  // An accepted socket becomes pending, dropping the oldest pending one first when there is no
  // place left; returns its ticket.
  std::uint64_t enter(int fd);
  // The connection's request passed its checks: it stops being pending and takes a session's
  // place, if one is free (else it stays pending while it is answered).
  Admission admit(std::uint64_t ticket);
  // The connection's upgrade is over; called before its socket is closed. True when it had been
  // dropped. Nothing happens when it was admitted, or has left already.
  bool leave_pending(std::uint64_t ticket);
  // An admitted connection has ended.
  void leave_session();

  std::size_t sessions() const;
  std::size_t pending() const;

  // A connection's thread is about to start: true, and counted, unless the threads are at their
  // bound (cap + pending limit + kEndingThreads).
  bool start_thread();
  // Its last act. Wakes the accept loop when a thread had been missing.
  void thread_ended();
  bool thread_room() const;
  std::size_t threads() const;

  // A refused client's socket, its answer sent, for the accept loop to hold while the client reads
  // it (a connection's thread must not linger for it); take_handed_over() hands them to the loop.
  void hand_over(int fd);
  std::vector<int> take_handed_over();

  // The end of a dropped connection: "Handshake not finished: too many pending handshakes (limit 64)".
  const std::string& dropped_text() const { return dropped_text_; }

  // The logs the accept loop and the connection threads share (DoorLog); `detail` follows the
  // kind's prefix. The lock over them is held only while a line is queued (console.hpp).
  void log(DoorLog kind, std::string_view detail);
  // The server-full refusal, with its detail.
  void log_refusal();
  // Queues the summaries due at `now`; when the next one falls due.
  void flush_logs(Clock::time_point now);
  std::optional<Clock::time_point> logs_due();
  // Readable once a connection's thread has logged an event whose summary will fall due, handed a
  // socket over, or ended while a thread was missing, so that the accept loop, waiting for
  // clients, also wakes for it; flush_logs() empties it.
  int wake_fd() const { return wake_fd_; }

 private:
  void wake();

  struct Entry {
    std::uint64_t ticket;
    int fd;
    bool dropped;
  };

  const std::size_t cap_;
  const std::size_t pending_limit_;
  const std::size_t max_threads_;
  const std::string refused_detail_;
  const std::string dropped_text_;

  mutable std::mutex m_;
  std::size_t sessions_ = 0;
  std::size_t pending_ = 0;  // entries not dropped
  std::size_t threads_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::vector<Entry> entries_;  // oldest first; dropped ones stay until their thread leaves
  std::vector<int> handed_over_;

  const int wake_fd_;
  std::mutex log_m_;
  std::array<RateLimitedLog, kDoorLogs> logs_;
};

// One connection's standing at the door, held by its thread: pending from the accept on, then
// admitted or not. Leaving it (release(), or its destructor) leaves the pending entry and the
// session's place. Without a door (a connection served on its own) every request is admitted.
class DoorPass {
 public:
  DoorPass() = default;
  DoorPass(std::shared_ptr<FrontDoor> door, std::uint64_t ticket) : door_(std::move(door)), ticket_(ticket) {}
  DoorPass(DoorPass&& other) noexcept;
  DoorPass& operator=(DoorPass&&) = delete;
  ~DoorPass();

  Admission admit();
  bool leave_pending();
  // Leaves the door now: before anything of the connection's end is logged.
  void release();
  // Leaves the door and hands a refused client's socket, its answer sent, over to it (see
  // FrontDoor::hand_over). False, and the socket still the caller's, without a door.
  bool hand_over(int fd);
  const std::string& dropped_text() const;

 private:
  std::shared_ptr<FrontDoor> door_;
  std::uint64_t ticket_ = 0;
  bool admitted_ = false;
};

}  // namespace tessiva::net
