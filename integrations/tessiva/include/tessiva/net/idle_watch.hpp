// How long a connection's client has been silent, and what follows.
//
// A client is waited for while a read is running (it may send) or a write is stuck (it must
// read). It counts as heard from when any bytes of it arrive (a message, a pong, part of a long
// message) and, while no read runs, when it takes bytes of ours (peer_stream.hpp). An op, or an op
// on its own thread, is the server's work, not the client's silence: its silence starts anew when
// the op is over. Ticks run beside a waiting read and do not stop the clock; what the client sent
// meanwhile is taken in before the silence is judged. After half the idle time of silence the
// client gets a ping (every WebSocket client answers one by itself) as soon as a read runs to hear
// its pong; after the whole idle time it is lost, and the connection ends as for a reset.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "tessiva/net/peer_stream.hpp"

namespace tessiva::net {

class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // What the watch asks of its connection's loop.
  struct Loop {
    std::function<bool()> reading;          // a read is running, so a pong can be heard
    std::function<bool()> server_working;   // an op runs on its own thread: the client waits for it
    std::function<void(std::string)> lost;  // ends the connection with this text
  };

  IdleWatch(asio::io_context& ioc, Ws& ws, std::chrono::milliseconds idle, Loop loop);

  // The silence counts from now.
  void start();
  // The server's own work is over: the client's silence starts anew.
  void server_done() { quiet_since_ = Clock::now(); }
  // The connection is ending: no more pings, no more judging.
  void stop();

 private:
  Clock::time_point silent_since() const;
  void watch(Clock::time_point at);
  void check();
  void ping(Clock::time_point now);

  asio::io_context& ioc_;
  Ws& ws_;
  const std::chrono::milliseconds idle_ms_;
  const Clock::duration idle_;
  const Loop loop_;
  asio::steady_timer timer_;
  Clock::time_point quiet_since_;  // the end of the server's own last work
  Clock::time_point pinged_at_{};
  bool ping_in_flight_ = false;
  bool stopped_ = false;
};

}  // namespace tessiva::net
