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
#pragma once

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

// Connections in their upgrade at once. Each costs a thread and at most the 16 KiB request head
// (handshake.cpp), so 64 of them cost a few MiB at most. An honest client on a loopback or LAN link
// completes its request within milliseconds of connecting: with 64 places it keeps its own for
// 640 ms while 100 new connections a second arrive, and 64 ms at 1,000 a second.
inline constexpr std::size_t kMaxPendingUpgrades = 64;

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

  // The end of a dropped connection: "Handshake not finished: too many pending handshakes (limit 64)".
  const std::string& dropped_text() const { return dropped_text_; }

  // The logs the accept loop and the connection threads share, each kept to a line per 5 s:
  // "[tessiva] connection refused: too many connections (limit 128)" (standard error),
  // "[tessiva] session error: connection setup failed: {error}" (standard error), and
  // "[tessiva] session closed: {error}" for a connection that left before its upgrade, or was
  // dropped (standard output).
  void log_refusal();
  void log_setup_failure(std::string_view error);
  void log_closed_before_upgrade(std::string_view error);
  // Writes the summaries due at `now`; when the next one falls due.
  void flush_logs(Clock::time_point now);
  std::optional<Clock::time_point> logs_due();
  // Readable once a connection's thread has logged an event whose summary will fall due, so that
  // the accept loop, waiting for clients, also wakes to write it; flush_logs() empties it.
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
  const std::string refused_detail_;
  const std::string dropped_text_;

  mutable std::mutex m_;
  std::size_t sessions_ = 0;
  std::size_t pending_ = 0;  // entries not dropped
  std::uint64_t next_ticket_ = 1;
  std::vector<Entry> entries_;  // oldest first; dropped ones stay until their thread leaves

  const int wake_fd_;
  std::mutex log_m_;
  RateLimitedLog refusals_{"[tessiva] connection refused", ""};
  RateLimitedLog setup_failures_{"[tessiva] session error: connection setup failed", ""};
  RateLimitedLog closed_before_upgrade_{"[tessiva] session closed", ""};
};

// One connection's standing at the door, held by its thread: pending from the accept on, then
// admitted or not. Leaving it (its destructor) leaves the pending entry and the session's place.
// Without a door (a connection served on its own) every request is admitted.
class DoorPass {
 public:
  DoorPass() = default;
  DoorPass(std::shared_ptr<FrontDoor> door, std::uint64_t ticket) : door_(std::move(door)), ticket_(ticket) {}
  DoorPass(DoorPass&& other) noexcept;
  DoorPass& operator=(DoorPass&&) = delete;
  ~DoorPass();

  Admission admit();
  bool leave_pending();
  const std::string& dropped_text() const;

 private:
  std::shared_ptr<FrontDoor> door_;
  std::uint64_t ticket_ = 0;
  bool admitted_ = false;
};

}  // namespace tessiva::net
