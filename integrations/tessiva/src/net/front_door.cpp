// The door's counts, the descriptor arithmetic behind its caps, and the logs it shares between the
// accept loop and the connections.
#include "tessiva/net/front_door.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "tessiva/console.hpp"

namespace tessiva::net {

namespace {

// What each kind of the door's log writes, and to which stream.
struct DoorLogRow {
  // The row's own kind: rows_in_order() requires row i to carry the kind whose value is i, so that
  // log() and flush_logs() can index this table and logs_ by the same number.
  DoorLog kind;
  const char* what;
  void (*print)(std::string_view);
};
constexpr DoorLogRow kDoorLogRows[] = {
    {DoorLog::Refused, "[tessiva] connection refused", print_err},
    {DoorLog::SetupFailed, "[tessiva] session error: connection setup failed", print_err},
    {DoorLog::ClosedBeforeUpgrade, "[tessiva] session closed", print_out},
    {DoorLog::Unauthorized, "[tessiva] session error", print_err},
    {DoorLog::Forbidden, "[tessiva] session error", print_err},
    {DoorLog::BadRequest, "[tessiva] session error", print_err},
    {DoorLog::HeadTooLarge, "[tessiva] session error", print_err},
};
static_assert(std::size(kDoorLogRows) == kDoorLogs);

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kDoorLogs; ++i)
    if (static_cast<std::size_t>(kDoorLogRows[i].kind) != i) return false;
  return true;
}
static_assert(rows_in_order());

// The pack expansion builds element i of the array from row i's text, with an empty second
// argument, so logs_[i] always belongs to kDoorLogRows[i].
std::array<RateLimitedLog, kDoorLogs> make_door_logs() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<RateLimitedLog, kDoorLogs>{RateLimitedLog(kDoorLogRows[I].what, "")...};
  }(std::make_index_sequence<kDoorLogs>{});
}

}  // namespace

DoorCaps fit_descriptor_limit(std::uint64_t limit, DoorCaps wanted) {
  // What the limit leaves beyond the descriptors kept for the server; a limit below
  // kFixedDescriptors gives zero instead of wrapping the unsigned subtraction.
  const std::uint64_t room = limit > kFixedDescriptors ? limit - kFixedDescriptors : 0;
  // One descriptor for each pending connection and each of the kEndingThreads, counted before any
  // session is given room.
  const std::uint64_t waiting = wanted.pending + kEndingThreads;
  // Everything fits: the wanted caps come back unchanged. The product is taken in 64 bits.
  if (room >= waiting + std::uint64_t{wanted.sessions} * kSessionDescriptors) return wanted;
  // Every pending connection keeps its place and sessions get what is left, rounded down: with
  // room 100, waiting 12 and 4 descriptors a session, (100 - 12) / 4 gives 22 sessions.
  if (room >= waiting + kSessionDescriptors)
    return {static_cast<std::size_t>((room - waiting) / kSessionDescriptors), wanted.pending};
  // Not even one session beside every pending connection: one session, and what is left pending.
  const std::uint64_t one_session = kSessionDescriptors + kEndingThreads;
  const std::uint64_t left = room > one_session ? room - one_session : 0;
  // The clamp keeps at least one pending place even when nothing is left, and never more than was
  // wanted.
  return {1, static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, wanted.pending))};
}

// A limit at or above the fixed descriptors gives the short line with the caps; a lower one adds
// what a single connection needs and that clients past that get the 503.
std::string lowered_caps_line(std::uint64_t limit, DoorCaps caps) {
  const std::string serving = "serving at most " + std::to_string(caps.sessions) + " connections and " +
                              std::to_string(caps.pending) + " pending upgrades";
  if (limit >= kFixedDescriptors) return "[tessiva] descriptor limit " + std::to_string(limit) + ": " + serving;
  // Refused clients given time to read their answer may then hold what a connection needs.
  return "[tessiva] descriptor limit " + std::to_string(limit) + ": less than the " +
         std::to_string(kFixedDescriptors) + " the server keeps for itself: " + serving +
         " while descriptors last (one connection with its bus needs " +
         std::to_string(kOwnDescriptors + kSessionDescriptors) + "); a client that finds none free gets the 503";
}

// pending_limit_ is raised to at least 1, so enter() always has a slot to give; max_threads_
// counts one thread per session, one per pending upgrade and kEndingThreads more. The dropped text
// shows the raised limit, the refused one the cap as given.
FrontDoor::FrontDoor(std::size_t cap, std::size_t pending_limit)
    : cap_(cap),
      pending_limit_(std::max<std::size_t>(pending_limit, 1)),
      max_threads_(cap_ + pending_limit_ + kEndingThreads),
      refused_detail_("too many connections (limit " + std::to_string(cap) + ")"),
      dropped_text_("Handshake not finished: too many pending handshakes (limit " + std::to_string(pending_limit_) +
                    ")"),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      logs_(make_door_logs()) {
  // The destructor does not run when the constructor throws, so a failed eventfd is never closed.
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

FrontDoor::~FrontDoor() { ::close(wake_fd_); }

// A snapshot only: admit() decides again under the lock.
bool FrontDoor::full() const {
  std::lock_guard lock(m_);
  return sessions_ >= cap_;
}

// Tickets only grow and entries_ keeps arrival order, so the first entry not yet dropped is the
// oldest. With a limit of 2 and tickets 5 and 6 pending, entering ticket 7 shuts down socket 5 and
// pending_ stays at 2.
std::uint64_t FrontDoor::enter(int fd) {
  std::lock_guard lock(m_);
  if (pending_ >= pending_limit_) {
    const auto oldest = std::ranges::find_if(entries_, [](const Entry& e) { return !e.dropped; });
    // Both ways: the client sees the end of the stream, and the thread's wait for its request
    // ends at once with it.
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->dropped = true;
    // pending_ counts only entries not dropped; the dropped entry stays in entries_ until its own
    // thread's leave_pending() learns of it and removes it.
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
    // An unknown ticket has already left by leave_pending().
    if (e == entries_.end() || e->dropped) return Admission::Dropped;
    if (sessions_ < cap_) {
      ++sessions_;
      --pending_;
      entries_.erase(e);
      return Admission::Admitted;
    }
  }
  // Logged after the scope of m_ ends: log() takes log_m_, so the two locks are never held
  // together here.
  log_refusal();
  return Admission::Full;
}

// True only for an entry the door dropped; the entry is removed either way, so a second call for
// the same ticket returns false.
bool FrontDoor::leave_pending(std::uint64_t ticket) {
  std::lock_guard lock(m_);
  const auto e = std::ranges::find(entries_, ticket, &Entry::ticket);
  if (e == entries_.end()) return false;
  const bool dropped = e->dropped;
  if (!dropped) --pending_;
  entries_.erase(e);
  return dropped;
}

// Only for an admitted pass: DoorPass::release() calls it only when admitted_ is set.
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

// Each true must be matched by one thread_ended().
bool FrontDoor::start_thread() {
  std::lock_guard lock(m_);
  if (threads_ >= max_threads_) return false;
  ++threads_;
  return true;
}

void FrontDoor::thread_ended() {
  bool was_full;
  {
    std::lock_guard lock(m_);
    // Compared before the decrement: with max 10 and threads_ at 10 a thread ends, threads_
    // becomes 9 and the accept loop is woken, as room has just opened.
    was_full = threads_-- >= max_threads_;
  }
  if (was_full) wake();
}

bool FrontDoor::thread_room() const {
  std::lock_guard lock(m_);
  return threads_ < max_threads_;
}

std::size_t FrontDoor::threads() const {
  std::lock_guard lock(m_);
  return threads_;
}

// The descriptor passes to the accept loop, which collects it through take_handed_over() once
// woken.
void FrontDoor::hand_over(int fd) {
  {
    std::lock_guard lock(m_);
    handed_over_.push_back(fd);
  }
  wake();
}

std::vector<int> FrontDoor::take_handed_over() {
  std::lock_guard lock(m_);
  // The vector is left empty, so each handed-over descriptor is returned once.
  return std::exchange(handed_over_, {});
}

void FrontDoor::log(DoorLog kind, std::string_view detail) {
  const auto i = static_cast<std::size_t>(kind);
  RateLimitedLog& log = logs_[i];
  bool first_summary_pending;
  {
    // Under the lock, so that a first line is always queued before its summaries.
    std::lock_guard lock(log_m_);
    const bool summary_was_due = log.flush_due().has_value();
    if (auto line = log.event(detail, Clock::now())) kDoorLogRows[i].print(*line);
    // True only when this event made a summary due where none was before, so the accept loop is
    // woken once for each due summary.
    first_summary_pending = !summary_was_due && log.flush_due().has_value();
  }
  // The accept loop, waiting for clients, must wake to write the summary when it falls due.
  if (first_summary_pending) wake();
}

void FrontDoor::log_refusal() { log(DoorLog::Refused, refused_detail_); }

void FrontDoor::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void FrontDoor::flush_logs(Clock::time_point now) {
  std::uint64_t woken;
  (void)!::read(wake_fd_, &woken, sizeof woken);
  std::lock_guard lock(log_m_);
  for (std::size_t i = 0; i < kDoorLogs; ++i)
    if (auto line = logs_[i].flush(now)) kDoorLogRows[i].print(*line);
}

// The earliest time any log's summary falls due, or nothing when none is due.
std::optional<FrontDoor::Clock::time_point> FrontDoor::logs_due() {
  std::lock_guard lock(log_m_);
  std::optional<Clock::time_point> due;
  for (const auto& log : logs_)
    if (const auto t = log.flush_due(); t && (!due || *t < *due)) due = t;
  return due;
}

DoorPass::DoorPass(DoorPass&& other) noexcept
    : door_(std::move(other.door_)), ticket_(other.ticket_), admitted_(other.admitted_) {
  // The source no longer holds a door, so its destructor releases nothing a second time.
  other.door_.reset();
}

DoorPass::~DoorPass() { release(); }

// Calling it again does nothing once door_ is reset.
void DoorPass::release() {
  if (!door_) return;
  (void)door_->leave_pending(ticket_);
  if (admitted_) door_->leave_session();
  door_.reset();
  admitted_ = false;
}

// The door is kept in a local copy because release() resets door_; the counts are lowered before
// the accept loop receives the descriptor. Returns false for a pass with no door, which keeps its
// socket.
bool DoorPass::hand_over(int fd) {
  if (!door_) return false;
  const std::shared_ptr<FrontDoor> door = door_;
  release();
  door->hand_over(fd);
  return true;
}

Admission DoorPass::admit() {
  // A pass with no door, as handle_socket's, is never limited.
  if (!door_) return Admission::Admitted;
  const Admission a = door_->admit(ticket_);
  admitted_ = a == Admission::Admitted;
  return a;
}

bool DoorPass::leave_pending() { return door_ && door_->leave_pending(ticket_); }

const std::string& DoorPass::dropped_text() const {
  // A static empty string, so the reference returned stays valid without a door.
  static const std::string none;
  return door_ ? door_->dropped_text() : none;
}

}  // namespace tessiva::net
