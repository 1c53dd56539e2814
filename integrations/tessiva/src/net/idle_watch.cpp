// The idle watch of one connection.
#include "tessiva/net/idle_watch.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "motor_core/text.hpp"

namespace tessiva::net {

IdleWatch::IdleWatch(asio::io_context& ioc, Ws& ws, std::chrono::milliseconds idle, Loop loop)
    : ioc_(ioc),
      ws_(ws),
      idle_ms_(idle),
      idle_(std::chrono::duration_cast<Clock::duration>(idle)),
      loop_(std::move(loop)),
      timer_(ioc),
      quiet_since_(Clock::now()) {}

void IdleWatch::start() {
  quiet_since_ = Clock::now();
  watch(quiet_since_ + idle_ / 2);
}

void IdleWatch::stop() {
  stopped_ = true;
  timer_.cancel();
}

// The moment from which the client's silence counts.
IdleWatch::Clock::time_point IdleWatch::silent_since() const {
  return std::max(quiet_since_, ws_.next_layer().last_heard());
}

// Wakes at `at` to judge the client's silence; re-armed at every wake.
void IdleWatch::watch(Clock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([this](beast::error_code ec) {
    if (ec || stopped_) return;
    // Completions that came in together with the timer go first: a pong among them counts.
    asio::post(ioc_, [this] { check(); });
  });
}

void IdleWatch::check() {
  if (stopped_) return;
  const auto now = Clock::now();
  if (loop_.server_working()) quiet_since_ = now;
  const auto since = silent_since();
  const auto silent = now - since;
  if (silent >= idle_) return loop_.lost("ws recv error: peer did not answer for " + motor_core::format_duration(idle_ms_));
  if (silent < idle_ / 2) return watch(since + idle_ / 2);
  // A pong can be heard only while a read runs. While none does, output is waiting for the
  // client to take it, and the ping waits for the read that follows.
  if (pinged_at_ < since && loop_.reading()) ping(now);
  watch(pinged_at_ >= since ? since + idle_ : std::min(since + idle_, now + idle_ / 8));
}

void IdleWatch::ping(Clock::time_point now) {
  pinged_at_ = now;
  // A ping still stuck behind output the client does not read is as good as a new one.
  if (ping_in_flight_ || !ws_.is_open()) return;
  ping_in_flight_ = true;
  ws_.async_ping({}, [this](beast::error_code) { ping_in_flight_ = false; });
}

}  // namespace tessiva::net
