/*
 * Decides whether a device node may be opened as a serial port, refusing terminals and consoles in
 * use. Device numbers come from stat, fstat and ioctls, and from /proc text parsed here: a stat
 * line's tty_nr, /proc/consoles and /proc/tty/drivers. guarded_terminals gathers this process's
 * terminals and the consoles. may_open_as_serial_port judges a node by number before it is opened;
 * refused_as_serial_port judges what identify_terminal reports for the open descriptor.
 */
#include "motor_core/terminal_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

namespace motor_core {

namespace {
constexpr unsigned kTtyAuxMajor = 5;        // 5:0 /dev/tty, 5:1 /dev/console, 5:2 /dev/ptmx
constexpr unsigned kVirtualConsoleMajor = 4;  // minors 0..63; 64 and up are the on-board UARTs
constexpr unsigned kLastVirtualConsoleMinor = 63;
constexpr unsigned kBsdPtyMasterMajor = 2;
constexpr unsigned kFirstUnix98MasterMajor = 128;
constexpr unsigned kLastUnix98MasterMajor = 135;
constexpr unsigned kFirstUnix98SlaveMajor = 136;
constexpr unsigned kLastUnix98SlaveMajor = 143;

// Refuses the three aux nodes, virtual consoles, BSD pty masters, the Unix98 master majors and
// anything listed in guarded. For example, 4:64 passes the console test.
bool refused_node(DeviceNumber d, std::span<const DeviceNumber> guarded) {
  if (d.major == kTtyAuxMajor && d.minor <= 2) return true;
  if (d.major == kVirtualConsoleMajor && d.minor <= kLastVirtualConsoleMinor) return true;
  if (d.major == kBsdPtyMasterMajor) return true;
  if (d.major >= kFirstUnix98MasterMajor && d.major <= kLastUnix98MasterMajor) return true;
  return std::ranges::find(guarded, d) != guarded.end();
}

// The whole string must be digits that fit in unsigned; empty input, a sign, trailing text or
// overflow give nullopt.
std::optional<unsigned> parse_unsigned(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A /proc file read with one descriptor and no stream: the scan reads one per process.
std::optional<std::string> read_small_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  // Reads to end of file and retries on EINTR; any other read error discards what was read.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

std::optional<DeviceNumber> controlling_terminal() {
  const auto stat = read_small_file("/proc/self/stat");
  if (!stat) return std::nullopt;
  return parse_stat_controlling_terminal(*stat);
}

// The class sysfs gives the device: the last part of its "subsystem" link.
bool sysfs_says_tty(DeviceNumber d) {
  // readlink does not terminate its output, so n bounds the view; a missing link means not a tty.
  const std::string link = "/sys/dev/char/" + std::to_string(d.major) + ":" + std::to_string(d.minor) + "/subsystem";
  char target[256];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view t(target, static_cast<std::size_t>(n));
  const auto slash = t.rfind('/');
  return (slash == std::string_view::npos ? t : t.substr(slash + 1)) == "tty";
}

bool tty_drivers_serve(DeviceNumber d) {
  const auto text = read_small_file("/proc/tty/drivers");
  if (!text) return false;
  for (const auto& r : parse_tty_drivers(*text))
    if (r.major == d.major && d.minor >= r.first_minor && d.minor <= r.last_minor) return true;
  return false;
}

// Skips spaces and tabs, returns the next run of other characters and advances rest past it. A
// blank remainder empties rest and returns an empty field, so calls past the end keep returning
// empty.
std::string_view next_field(std::string_view& rest) {
  const auto b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  const auto e = std::min(rest.find_first_of(" \t"), rest.size());
  const std::string_view field = rest.substr(0, e);
  rest.remove_prefix(e);
  return field;
}
}  // namespace

// Major comes from bits 8..19; minor comes from bits 0..7 plus bits 20 and up. For example, 0x8801
// gives 136:1.
DeviceNumber decode_kernel_device(std::uint32_t encoded) {
  return {(encoded >> 8) & 0xFFFu, (encoded & 0xFFu) | ((encoded >> 12) & 0xFFF00u)};
}

// A pty master is refused outright. Otherwise both the opened node and, when TIOCGDEV answered,
// the device behind it are checked, which catches /dev/tty or /dev/console pointing at a guarded
// terminal.
bool refused_as_serial_port(const TerminalIdentity& t, std::span<const DeviceNumber> guarded) {
  if (t.pty_master) return true;
  if (refused_node(t.node, guarded)) return true;
  return t.device && refused_node(*t.device, guarded);
}

// Takes the last whitespace-separated field of each line as major:minor, so a line ending in "4:1"
// yields 4:1. Lines without a colon or with bad numbers are skipped.
std::vector<DeviceNumber> parse_console_devices(std::string_view text) {
  std::vector<DeviceNumber> out;
  while (!text.empty()) {
    const auto nl = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(std::min(nl + 1, text.size()));
    const auto e = line.find_last_not_of(" \t");
    if (e == std::string_view::npos) continue;
    line = line.substr(0, e + 1);
    const auto b = line.find_last_of(" \t");
    const std::string_view last = b == std::string_view::npos ? line : line.substr(b + 1);
    const auto colon = last.find(':');
    if (colon == std::string_view::npos) continue;
    const auto major = parse_unsigned(last.substr(0, colon));
    const auto minor = parse_unsigned(last.substr(colon + 1));
    if (major && minor) out.push_back({*major, *minor});
  }
  return out;
}

// Each line holds a name, a path, a major, then a minor or a first-last range. A single minor
// becomes a one-wide range; a bad number or a reversed range drops the line. For example, "... 4
// 64-111 ..." gives 4 with minors 64..111.
std::vector<TtyDriverRange> parse_tty_drivers(std::string_view text) {
  std::vector<TtyDriverRange> out;
  while (!text.empty()) {
    const auto nl = std::min(text.find('\n'), text.size());
    std::string_view rest = text.substr(0, nl);
    text.remove_prefix(std::min(nl + 1, text.size()));
    (void)next_field(rest);  // name
    (void)next_field(rest);  // /dev path
    const auto major = parse_unsigned(next_field(rest));
    const std::string_view minors = next_field(rest);
    if (!major || minors.empty()) continue;
    const auto dash = minors.find('-');
    const auto first = parse_unsigned(minors.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : parse_unsigned(minors.substr(dash + 1));
    if (!first || !last || *last < *first) continue;
    out.push_back({*major, *first, *last});
  }
  return out;
}

// The tty_nr field: the seventh, counted after the command name, which is in parentheses and may
// itself hold spaces and parentheses (so the last ')' ends it).
std::optional<DeviceNumber> parse_stat_controlling_terminal(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view field;
  // If the line is too short, field ends empty and is rejected below.
  for (int i = 0; i < 5; ++i) field = next_field(rest);  // state, ppid, pgrp, session, tty_nr
  int encoded = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), encoded);
  // A tty_nr of 0 means no controlling terminal.
  if (field.empty() || ec != std::errc() || end != field.data() + field.size() || encoded == 0) return std::nullopt;
  return decode_kernel_device(static_cast<std::uint32_t>(encoded));
}

// Unix98 slave majors count without any lookup; otherwise sysfs or the tty driver table must claim
// the node.
bool is_terminal_device(DeviceNumber node) {
  if (node.major >= kFirstUnix98SlaveMajor && node.major <= kLastUnix98SlaveMajor) return true;
  return sysfs_says_tty(node) || tty_drivers_serve(node);
}

// Returns the first numeric /proc entry whose controlling terminal is node. If /proc cannot be
// opened, the result is none.
std::optional<int> process_with_controlling_terminal(DeviceNumber node) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<int> found;
  while (const dirent* e = ::readdir(proc)) {
    const auto pid = parse_unsigned(e->d_name);
    if (!pid) continue;
    // A process that ended since the listing, or one this process may not read, is skipped.
    const auto stat = read_small_file(("/proc/" + std::string(e->d_name) + "/stat").c_str());
    if (!stat) continue;
    if (parse_stat_controlling_terminal(*stat) == node) {
      found = static_cast<int>(*pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

bool may_open_as_serial_port(mode_t mode, DeviceNumber node, std::span<const DeviceNumber> guarded) {
  if (!S_ISCHR(mode)) return false;
  // Before the open only the node number is known, so the device and pty-master checks wait for
  // identify_terminal.
  if (refused_as_serial_port(TerminalIdentity{.node = node, .device = {}, .pty_master = false}, guarded)) return false;
  if (!is_terminal_device(node)) return false;
  return !process_with_controlling_terminal(node);
}

// device stays empty when TIOCGDEV is refused, and node keeps its initial value when fstat fails.
TerminalIdentity identify_terminal(int fd) {
  TerminalIdentity t;
  struct stat st{};
  if (::fstat(fd, &st) == 0) t.node = {::major(st.st_rdev), ::minor(st.st_rdev)};
  unsigned encoded = 0;
  if (::ioctl(fd, TIOCGDEV, &encoded) == 0) t.device = decode_kernel_device(encoded);
  // Only a pseudo-terminal master answers with its number.
  unsigned pty_number = 0;
  t.pty_master = ::ioctl(fd, TIOCGPTN, &pty_number) == 0;
  return t;
}

// Entries come from each standard stream that is a terminal (its node and underlying device), the
// controlling terminal, /dev/console's number and the /proc/consoles list. Duplicates are kept,
// which the find in refused_node tolerates.
std::vector<DeviceNumber> guarded_terminals() {
  std::vector<DeviceNumber> out;
  for (int fd = 0; fd <= 2; ++fd) {
    if (!::isatty(fd)) continue;
    const TerminalIdentity t = identify_terminal(fd);
    // A pseudo-terminal master on a standard stream is no terminal anybody reads: it is a stream
    // the process was started without, whose number a later open (a bridge simulator's) reused.
    if (t.pty_master) continue;
    out.push_back(t.node);
    if (t.device) out.push_back(*t.device);
  }
  if (auto ctty = controlling_terminal()) out.push_back(*ctty);
  // A container's /dev/console is often a pseudo-terminal bound over the node, so its number is
  // whatever that terminal's is.
  struct stat console{};
  if (::stat("/dev/console", &console) == 0 && S_ISCHR(console.st_mode))
    out.push_back({::major(console.st_rdev), ::minor(console.st_rdev)});
  if (auto consoles = read_small_file("/proc/consoles")) {
    const auto devices = parse_console_devices(*consoles);
    out.insert(out.end(), devices.begin(), devices.end());
  }
  return out;
}

}  // namespace motor_core
