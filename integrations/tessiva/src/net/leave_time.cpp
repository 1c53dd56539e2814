// A client's time to leave.
#include "tessiva/net/leave_time.hpp"

namespace tessiva::net {

void LeaveTime::start() {
  leave_by_ = Clock::now() + kLeaveTime;
  arm();
}

void LeaveTime::linger() {
  if (!leave_by_) leave_by_ = Clock::now() + kLeaveTime;
  if (!socket_.is_open()) {
    timer_.cancel();
    return;
  }
  arm();
  drain();
}

void LeaveTime::close_now() {
  beast::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

void LeaveTime::arm() {
  timer_.expires_at(*leave_by_);
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec) close_now();
  });
}

void LeaveTime::drain() {
  socket_.async_read_some(asio::buffer(drain_buf_), [this](beast::error_code ec, std::size_t) {
    if (ec) return close_now();  // the client closed its end, or its time is up
    drain();
  });
}

}  // namespace tessiva::net
