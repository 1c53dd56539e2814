#include "motor_core/dm_serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "motor_core/deadline.hpp"
#include "motor_core/terminal_guard.hpp"
#include "motor_core/text.hpp"

namespace motor_core {

namespace {
constexpr int kReadTimeoutMs = 2;

// Bytes still queued for the device would leave at the restored speed and framing; give them a
// short while to go out, but never hang on a line that does not drain.
void settle_output(int fd) {
  for (int i = 0; i < 50; ++i) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string sys_text(int err) { return os_error_text(err); }

std::optional<speed_t> baud_constant(uint32_t baud) {
  switch (baud) {
#define QM_BAUD(n) \
  case n:          \
    return B##n;
    QM_BAUD(1200) QM_BAUD(2400) QM_BAUD(4800) QM_BAUD(9600) QM_BAUD(19200) QM_BAUD(38400)
    QM_BAUD(57600) QM_BAUD(115200) QM_BAUD(230400) QM_BAUD(460800) QM_BAUD(500000) QM_BAUD(576000)
    QM_BAUD(921600) QM_BAUD(1000000) QM_BAUD(1152000) QM_BAUD(1500000) QM_BAUD(2000000)
    QM_BAUD(2500000) QM_BAUD(3000000) QM_BAUD(3500000) QM_BAUD(4000000)
#undef QM_BAUD
    default:
      return std::nullopt;
  }
}
}  // namespace

Result<std::array<uint8_t, 30>> encode_dm_send_record(const CanFrame& f) {
  if (f.dlc > 8) return fail(MotorError::invalid_argument("invalid DLC " + std::to_string(f.dlc) + ", expected <= 8"));
  if (!f.is_extended && f.arbitration_id > 0x7FF)
    return fail(MotorError::invalid_argument("invalid arbitration_id " + hex_upper(f.arbitration_id) +
                                             ", expected 11-bit std id"));
  std::array<uint8_t, 30> r{};
  r[0] = 0x55;
  r[1] = 0xAA;
  r[2] = 0x1E;
  r[3] = 0x03;
  r[4] = 1;   // u32 LE 1
  r[8] = 10;  // u32 LE 10
  r[12] = f.is_extended ? 1 : 0;
  for (int i = 0; i < 4; ++i) r[13 + i] = static_cast<uint8_t>(f.arbitration_id >> (8 * i));
  r[18] = f.dlc;
  std::memcpy(r.data() + 21, f.data.data(), 8);
  return r;
}

std::optional<CanFrame> DmRecordScanner::next() {
  while (!rx_.empty() && rx_.front() != 0xAA) rx_.pop_front();
  while (rx_.size() >= 16) {
    if (rx_.front() != 0xAA) {
      rx_.pop_front();
      continue;
    }
    uint8_t rec[16];
    std::copy_n(rx_.begin(), 16, rec);
    rx_.erase(rx_.begin(), rx_.begin() + 16);
    const uint8_t flags = rec[2];
    if ((flags & 0x80) || rec[1] != 0x11 || rec[15] != 0x55) continue;
    CanFrame f;
    // The bridge's identifier is passed on as it came, unmasked.
    f.arbitration_id = uint32_t(rec[3]) | uint32_t(rec[4]) << 8 | uint32_t(rec[5]) << 16 | uint32_t(rec[6]) << 24;
    f.is_extended = (flags & 0x40) != 0;
    const uint8_t len = flags & 0x3F;
    f.dlc = len > 8 ? 8 : len;
    std::memcpy(f.data.data(), rec + 7, 8);
    f.is_rx = true;
    return f;
  }
  return std::nullopt;
}

DmSerialBus::DmSerialBus(int fd, const termios& saved, bool took_exclusive) : tx_fd_("dm-serial", fd) {
  auto g = inner_.lock();
  (*g)->fd = fd;
  (*g)->saved = saved;
  (*g)->took_exclusive = took_exclusive;
}

DmSerialBus::~DmSerialBus() {
  auto g = inner_.lock();
  if (!g || (*g)->fd < 0) return;
  const int fd = (*g)->fd;
  settle_output(fd);
  ::tcsetattr(fd, TCSANOW, &(*g)->saved);
  // The port goes back to the next user: first its settings, while still ours alone, then the
  // exclusive hold and the lock.
  if ((*g)->took_exclusive) ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

Result<std::shared_ptr<DmSerialBus>> DmSerialBus::open(const std::string& path, uint32_t baud) {
  auto failed = [&](const std::string& why) {
    return fail(MotorError::io("open serial port " + path + " failed: " + why));
  };
  if (path.find('\0') != std::string::npos) return failed("path contains NUL");
  const std::vector<DeviceNumber> guarded = guarded_terminals();
  // Judged before opening: the open alone can act on what the path names (it releases a FIFO's
  // waiting writer, and the last close of a serial port drops DTR).
  struct stat node{};
  if (::stat(path.c_str(), &node) != 0) return failed(sys_text(errno));
  const DeviceNumber number{::major(node.st_rdev), ::minor(node.st_rdev)};
  if (!may_open_as_serial_port(node.st_mode, number, guarded)) return failed("not a serial device");
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(sys_text(errno));
  auto close_fail = [&](const std::string& why) {
    ::close(fd);
    return failed(why);
  };
  // Checked again on what was opened: the path may have been swapped since the stat, and
  // /dev/tty or /dev/console only show the terminal behind them once open.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != node.st_rdev || !::isatty(fd) ||
      refused_as_serial_port(identify_terminal(fd), guarded))
    return close_fail("not a serial device");
  const auto speed = baud_constant(baud);
  if (!speed) return close_fail("unsupported baud rate " + std::to_string(baud));
  // Exclusive access: a second opener of the same bridge would steal half of its records.
  // TIOCEXCL keeps other openers out, but not root; the advisory lock covers that case too. The
  // lock comes first so that a refused open leaves no exclusive flag behind.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return close_fail(sys_text(errno == EWOULDBLOCK ? EBUSY : errno));
  int already_exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &already_exclusive) != 0) already_exclusive = 0;
  if (::ioctl(fd, TIOCEXCL) != 0) return close_fail(sys_text(errno));
  const bool took_exclusive = already_exclusive == 0;
  auto release_fail = [&](int err) {
    if (took_exclusive) ::ioctl(fd, TIOCNXCL);
    return close_fail(sys_text(err));
  };
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return release_fail(errno);
  termios tio = saved;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, *speed);
  ::cfsetospeed(&tio, *speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    ::tcsetattr(fd, TCSANOW, &saved);  // a partial change is still a change
    return release_fail(err);
  }
  return std::shared_ptr<DmSerialBus>(new DmSerialBus(fd, saved, took_exclusive));
}

Status DmSerialBus::send(const CanFrame& frame) {
  auto rec = encode_dm_send_record(frame);
  if (!rec) return fail(rec.error());
  auto g = tx_fd_.lock();
  if (!g) return fail(g.error());
  const int fd = **g;
  std::size_t done = 0;
  while (done < rec->size()) {
    const ssize_t n = ::write(fd, rec->data() + done, rec->size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The port is non-blocking; wait for room instead of spinning.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
      return fail(MotorError::io("dm-serial write failed: " + sys_text(ETIMEDOUT)));
    }
    return fail(MotorError::io("dm-serial write failed: " + sys_text(n < 0 ? errno : EIO)));
  }
  return {};
}

Result<std::optional<CanFrame>> DmSerialBus::recv(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now0 = Clock::now();
  const auto deadline = deadline_after(now0, timeout);
  auto g = inner_.lock();
  if (!g) return fail(g.error());
  Inner& in = **g;
  for (;;) {
    if (auto f = in.rx.next()) return std::optional<CanFrame>(*f);
    // One read of up to 256 bytes, waiting at most the port's 2 ms read time-out.
    pollfd p{in.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kReadTimeoutMs);
    if (ready < 0 && errno != EINTR) return fail(MotorError::io("dm-serial read failed: " + sys_text(errno)));
    if (ready > 0) {
      uint8_t buf[256];
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n > 0) {
        in.rx.push(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(MotorError::io("dm-serial read failed: " + sys_text(errno)));
      } else if (n == 0 || (p.revents & (POLLHUP | POLLERR))) {
        // The other end went away: nothing more will arrive, so do not spin through the deadline.
        if (Clock::now() >= deadline) return std::optional<CanFrame>{};
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadTimeoutMs));
      }
    }
    if (Clock::now() >= deadline) return std::optional<CanFrame>{};
  }
}

Status DmSerialBus::shutdown() {
  auto g = tx_fd_.lock();
  if (!g) return fail(g.error());
  if (::tcdrain(**g) != 0) return fail(MotorError::io("dm-serial flush failed: " + sys_text(errno)));
  return {};
}

}  // namespace motor_core
