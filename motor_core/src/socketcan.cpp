/*
 * Opens raw CAN sockets bound to one named interface and converts between CanFrame and the
 * kernel's fixed-size frame records. send packs a frame as a classic or FD record, depending on
 * how the bus was opened, and writes it in one call. recv polls up to the timeout, reads one
 * record and unpacks it. The descriptor is held as an optional behind a lock: shutdown takes it
 * out, every later send or recv fails with "socket already closed", and the destructor closes only
 * what is still held.
 */
#include "motor_core/socketcan.hpp"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "motor_core/text.hpp"

namespace motor_core {

namespace {
constexpr int kPfCan = 29;
constexpr int kCanRaw = 1;
constexpr int kSolCanRaw = 101;
constexpr int kCanRawFdFrames = 5;
constexpr uint32_t kEffFlag = 0x80000000u;
constexpr uint32_t kEffMask = 0x1FFFFFFFu;
constexpr uint32_t kSffMask = 0x7FFu;

void put_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Checks the id against the width that is_extended claims and sets bit 31 for extended ids. For
// example, extended 0x123 gives 0x80000123, while standard 0x800 fails. The fd flag only changes
// the DLC error text.
Result<uint32_t> id_word(const CanFrame& f, bool fd) {
  if (f.is_extended) {
    if (f.arbitration_id > kEffMask)
      return fail(MotorError::invalid_argument("invalid arbitration_id " + hex_upper(f.arbitration_id) +
                                               ", expected 29-bit ext id"));
  } else if (f.arbitration_id > kSffMask) {
    return fail(MotorError::invalid_argument("invalid arbitration_id " + hex_upper(f.arbitration_id) +
                                             ", expected 11-bit std id"));
  }
  if (f.dlc > 8)
    return fail(MotorError::invalid_argument("invalid DLC " + std::to_string(f.dlc) +
                                             (fd ? ", expected <= 8 for current frame model" : ", expected <= 8")));
  return f.is_extended ? (f.arbitration_id | kEffFlag) : f.arbitration_id;
}
}  // namespace

Result<std::array<uint8_t, kClassicFrameSize>> pack_classic(const CanFrame& frame) {
  auto word = id_word(frame, false);
  if (!word) return fail(word.error());
  std::array<uint8_t, kClassicFrameSize> out{};
  put_u32le(out.data(), *word);
  out[4] = frame.dlc;
  std::memcpy(out.data() + 8, frame.data.data(), 8);
  return out;
}

// Uses the classic layout, plus byte 5 set to 1 when bit-rate switching is on. Only the first
// eight payload bytes are filled; the rest of the record stays zero.
Result<std::array<uint8_t, kFdFrameSize>> pack_fd(const CanFrame& frame, bool brs) {
  auto word = id_word(frame, true);
  if (!word) return fail(word.error());
  std::array<uint8_t, kFdFrameSize> out{};
  put_u32le(out.data(), *word);
  out[4] = frame.dlc;
  out[5] = brs ? 1 : 0;
  std::memcpy(out.data() + 8, frame.data.data(), 8);
  return out;
}

// Expects a whole record as recv reads it. A span of exactly kFdFrameSize is taken as FD, and any
// other size as classic, which needs at least 16 bytes.
Result<CanFrame> unpack_frame(std::span<const uint8_t> bytes) {
  CanFrame f;
  const uint32_t word = get_u32le(bytes.data());
  f.is_extended = (word & kEffFlag) != 0;
  // Remote-request and error flags are dropped: such a frame arrives as a plain data frame.
  f.arbitration_id = word & (f.is_extended ? kEffMask : kSffMask);
  f.is_rx = true;
  const uint8_t len = bytes[4];
  // An FD length above 8 cannot fit CanFrame's eight data bytes, so it is refused. A classic DLC
  // above 8 is clamped to 8.
  if (bytes.size() == kFdFrameSize) {
    if (len > 8)
      return fail(MotorError::unsupported("received CAN-FD payload length " + std::to_string(len) +
                                          " > 8 is not supported by current CanFrame"));
    f.dlc = len;
    std::memcpy(f.data.data(), bytes.data() + 8, len);
  } else {
    f.dlc = len > 8 ? 8 : len;
    std::memcpy(f.data.data(), bytes.data() + 8, 8);
  }
  return f;
}

// Wraps the errno text in an Io error and appends a setup hint for errno values that point at a
// missing, absent or down interface. The EINVAL hint is added only in FD mode.
MotorError os_error(const std::string& context, int err, const std::string& iface, bool fd) {
  std::string msg = context + ": " + os_error_text(err);
  switch (err) {
    case ENXIO:
      msg += " (hint: can device/address is unavailable; check USB-CAN adapter and `ip link show`)";
      break;
    case ENODEV:
      msg += " (hint: interface not found; verify channel name like " + iface + " and adapter connection)";
      break;
    case ENETDOWN:
      msg += " (hint: can interface is down; run `ip -details link show " + iface + "` then bring it up)";
      break;
    case EINVAL:
      if (fd) msg += " (hint: invalid argument; interface may not be in CAN-FD mode, run canfd_restart)";
      break;
    default:
      break;
  }
  return MotorError::io(std::move(msg));
}

// Rounds down to whole milliseconds and clamps to INT_MAX. Splitting off whole seconds first keeps
// the multiply from overflowing. For example, 1.5 s gives 1500, 999 µs gives 0 (poll returns at
// once), and zero or negative gives 0.
int poll_timeout_ms(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const long long sub_ns = (timeout - secs).count();
  const long long s = secs.count();
  if (s > INT_MAX / 1000) return INT_MAX;
  const long long ms = s * 1000 + sub_ns / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Trims ASCII whitespace and accepts only 1, true, TRUE, on or ON. Null, blank or anything else,
// such as "True" or "yes", means no bit-rate switch.
bool brs_from_env_value(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  const auto first = v.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return false;
  v = v.substr(first, v.find_last_not_of(" \t\n\r\f\v") - first + 1);
  return v == "1" || v == "true" || v == "TRUE" || v == "on" || v == "ON";
}

// The order is: resolve the interface index, create the socket, enable FD frames if asked, then
// bind. Each later failure closes the socket, and errno is saved first so close cannot overwrite
// it.
Result<int> SocketCanBus::open_socket(const std::string& iface, bool fd_mode) {
  if (iface.find('\0') != std::string::npos) return fail(MotorError::invalid_argument("interface contains NUL"));
  const unsigned index = if_nametoindex(iface.c_str());
  if (index == 0) return fail(os_error("if_nametoindex failed for " + iface, errno, iface, fd_mode));
  const int s = ::socket(kPfCan, SOCK_RAW | SOCK_CLOEXEC, kCanRaw);
  if (s < 0) return fail(os_error("socket(PF_CAN, SOCK_RAW, CAN_RAW) failed", errno, iface, fd_mode));
  if (fd_mode) {
    const int one = 1;
    if (::setsockopt(s, kSolCanRaw, kCanRawFdFrames, &one, sizeof one) != 0) {
      const int err = errno;
      ::close(s);
      return fail(os_error("setsockopt(CAN_RAW_FD_FRAMES) failed", err, iface, fd_mode));
    }
  }
  // struct sockaddr_can: family at 0, interface index at 4, the rest zero.
  uint8_t addr[16]{};
  const uint16_t family = kPfCan;
  std::memcpy(addr, &family, 2);
  const int32_t ifindex = static_cast<int32_t>(index);
  std::memcpy(addr + 4, &ifindex, 4);
  if (::bind(s, reinterpret_cast<const sockaddr*>(addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(s);
    return fail(os_error("bind on " + iface + " failed", err, iface, fd_mode));
  }
  return s;
}

Result<std::shared_ptr<SocketCanBus>> SocketCanBus::open(const std::string& iface) {
  auto s = open_socket(iface, false);
  if (!s) return fail(s.error());
  return std::shared_ptr<SocketCanBus>(new SocketCanBus(iface, *s, false, false));
}

Result<std::shared_ptr<SocketCanFdBus>> SocketCanFdBus::open(const std::string& iface) {
  // The environment variable is read on each open; open_with_brs bypasses it.
  return open_with_brs(iface, brs_from_env_value(std::getenv("MOTOR_SOCKETCANFD_BRS")));
}

Result<std::shared_ptr<SocketCanFdBus>> SocketCanFdBus::open_with_brs(const std::string& iface, bool brs) {
  auto s = open_socket(iface, true);
  if (!s) return fail(s.error());
  return std::shared_ptr<SocketCanFdBus>(new SocketCanFdBus(iface, *s, true, brs));
}

SocketCanBus::~SocketCanBus() {
  // Closes only if shutdown has not already taken the descriptor out.
  if (auto g = fd_.lock(); g && **g) ::close(***g);
}

Status SocketCanBus::send(const CanFrame& frame) {
  auto g = fd_.lock();
  if (!g) return fail(g.error());
  if (!**g) return fail(MotorError::io("socket already closed"));
  const int fd = ***g;
  ssize_t n;
  std::size_t want;
  if (fd_mode_) {
    auto bytes = pack_fd(frame, brs_);
    if (!bytes) return fail(bytes.error());
    want = bytes->size();
    n = ::write(fd, bytes->data(), want);
  } else {
    auto bytes = pack_classic(frame);
    if (!bytes) return fail(bytes.error());
    want = bytes->size();
    n = ::write(fd, bytes->data(), want);
  }
  // Any count other than the whole record, including a partial write, is an error: errno when
  // write failed, EIO otherwise.
  if (n != static_cast<ssize_t>(want)) {
    const int err = n < 0 ? errno : EIO;
    return fail(os_error(fd_mode_ ? "socketcanfd write failed" : "socketcan write failed", err, iface_, fd_mode_));
  }
  return {};
}

Result<std::optional<CanFrame>> SocketCanBus::recv(std::chrono::nanoseconds timeout) {
  auto g = fd_.lock();
  if (!g) return fail(g.error());
  if (!**g) return fail(MotorError::io("socket already closed"));
  const int fd = ***g;
  pollfd p{fd, POLLIN, 0};
  // A single poll covers the whole timeout; when nothing is ready, the result is an empty optional
  // rather than an error.
  const int ready = ::poll(&p, 1, poll_timeout_ms(timeout));
  if (ready < 0) return fail(os_error("poll failed", errno, iface_, fd_mode_));
  if (ready == 0) return std::optional<CanFrame>{};
  uint8_t buf[kFdFrameSize];
  const ssize_t n = ::read(fd, buf, fd_mode_ ? kFdFrameSize : kClassicFrameSize);
  // Only a full classic record, or in FD mode a full FD record, is accepted. On an FD socket
  // either size may arrive, and the byte count decides how it is unpacked.
  const bool ok = n == static_cast<ssize_t>(kClassicFrameSize) || (fd_mode_ && n == static_cast<ssize_t>(kFdFrameSize));
  if (!ok) {
    const int err = n < 0 ? errno : EIO;
    return fail(os_error(fd_mode_ ? "socketcanfd read failed" : "socketcan read failed", err, iface_, fd_mode_));
  }
  auto f = unpack_frame(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
  if (!f) return fail(f.error());
  return std::optional<CanFrame>(*f);
}

Status SocketCanBus::shutdown() {
  auto g = fd_.lock();
  if (!g) return fail(g.error());
  // Taking the descriptor out under the lock makes a second shutdown a no-op that succeeds.
  auto fd = std::exchange(**g, std::nullopt);
  if (fd && ::close(*fd) != 0)
    return fail(os_error(fd_mode_ ? "close socketcanfd fd failed" : "close socketcan fd failed", errno, iface_, fd_mode_));
  return {};
}

Result<CanBusPtr> open_can_bus(const std::string& channel) {
  auto b = SocketCanBus::open(channel);
  if (!b) return fail(b.error());
  return CanBusPtr(*b);
}

Result<CanBusPtr> open_socketcanfd(const std::string& channel) {
  auto b = SocketCanFdBus::open(channel);
  if (!b) return fail(b.error());
  return CanBusPtr(*b);
}

}  // namespace motor_core
