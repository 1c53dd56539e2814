// The door's two counts and the logs it shares between the accept loop and the connections.
#include "tessiva/net/front_door.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tessiva/console.hpp"

namespace tessiva::net {

FrontDoor::FrontDoor(std::size_t cap, std::size_t pending_limit)
    : cap_(cap),
      pending_limit_(std::max<std::size_t>(pending_limit, 1)),
      refused_detail_("too many connections (limit " + std::to_string(cap) + ")"),
      dropped_text_("Handshake not finished: too many pending handshakes (limit " + std::to_string(pending_limit_) +
                    ")"),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

FrontDoor::~FrontDoor() { ::close(wake_fd_); }

bool FrontDoor::full() const {
  std::lock_guard lock(m_);
  return sessions_ >= cap_;
}

std::uint64_t FrontDoor::enter(int fd) {
  std::lock_guard lock(m_);
  if (pending_ >= pending_limit_) {
    const auto oldest = std::ranges::find_if(entries_, [](const Entry& e) { return !e.dropped; });
    // Both ways: the client sees the end of the stream, and the thread's wait for its request
    // ends at once with it.
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->dropped = true;
    --pending_;
  }
  entries_.push_back({next_ticket_, fd, false});
  ++pending_;
  return next_ticket_++;
}

Admission FrontDoor::admit(std::uint64_t ticket) {
  {
    std::lock_guard lock(m_);
    const auto e = std::ranges::find(entries_, ticket, &Entry::ticket);
    if (e == entries_.end() || e->dropped) return Admission::Dropped;
    if (sessions_ < cap_) {
      ++sessions_;
      --pending_;
      entries_.erase(e);
      return Admission::Admitted;
    }
  }
  log_refusal();
  return Admission::Full;
}

bool FrontDoor::leave_pending(std::uint64_t ticket) {
  std::lock_guard lock(m_);
  const auto e = std::ranges::find(entries_, ticket, &Entry::ticket);
  if (e == entries_.end()) return false;
  const bool dropped = e->dropped;
  if (!dropped) --pending_;
  entries_.erase(e);
  return dropped;
}

void FrontDoor::leave_session() {
  std::lock_guard lock(m_);
  --sessions_;
}

std::size_t FrontDoor::sessions() const {
  std::lock_guard lock(m_);
  return sessions_;
}

std::size_t FrontDoor::pending() const {
  std::lock_guard lock(m_);
  return pending_;
}

namespace {

// One event of a rate-limited log, written under the log's lock so that a first line always
// comes before its summaries. True when the event left the first summary to write later.
bool log_event(RateLimitedLog& log, std::string_view detail, void (*print)(std::string_view)) {
  const bool summary_was_due = log.flush_due().has_value();
  if (auto line = log.event(detail, FrontDoor::Clock::now())) print(*line);
  return !summary_was_due && log.flush_due().has_value();
}

}  // namespace

void FrontDoor::log_refusal() {
  std::lock_guard lock(log_m_);
  if (log_event(refusals_, refused_detail_, print_err)) wake();
}

void FrontDoor::log_setup_failure(std::string_view error) {
  std::lock_guard lock(log_m_);
  if (log_event(setup_failures_, error, print_err)) wake();
}

void FrontDoor::log_closed_before_upgrade(std::string_view error) {
  std::lock_guard lock(log_m_);
  if (log_event(closed_before_upgrade_, error, print_out)) wake();
}

void FrontDoor::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void FrontDoor::flush_logs(Clock::time_point now) {
  std::uint64_t woken;
  (void)!::read(wake_fd_, &woken, sizeof woken);
  std::lock_guard lock(log_m_);
  if (auto line = refusals_.flush(now)) print_err(*line);
  if (auto line = setup_failures_.flush(now)) print_err(*line);
  if (auto line = closed_before_upgrade_.flush(now)) print_out(*line);
}

std::optional<FrontDoor::Clock::time_point> FrontDoor::logs_due() {
  std::lock_guard lock(log_m_);
  std::optional<Clock::time_point> due;
  for (const auto& t : {refusals_.flush_due(), setup_failures_.flush_due(), closed_before_upgrade_.flush_due()})
    if (t && (!due || *t < *due)) due = t;
  return due;
}

DoorPass::DoorPass(DoorPass&& other) noexcept
    : door_(std::move(other.door_)), ticket_(other.ticket_), admitted_(other.admitted_) {
  other.door_.reset();
}

DoorPass::~DoorPass() {
  if (!door_) return;
  (void)door_->leave_pending(ticket_);
  if (admitted_) door_->leave_session();
}

Admission DoorPass::admit() {
  if (!door_) return Admission::Admitted;
  const Admission a = door_->admit(ticket_);
  admitted_ = a == Admission::Admitted;
  return a;
}

bool DoorPass::leave_pending() { return door_ && door_->leave_pending(ticket_); }

const std::string& DoorPass::dropped_text() const {
  static const std::string none;
  return door_ ? door_->dropped_text() : none;
}

}  // namespace tessiva::net
