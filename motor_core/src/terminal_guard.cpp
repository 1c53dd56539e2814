#include "motor_core/terminal_guard.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace motor_core {

namespace {
constexpr unsigned kTtyAuxMajor = 5;        // 5:0 /dev/tty, 5:1 /dev/console, 5:2 /dev/ptmx
constexpr unsigned kVirtualConsoleMajor = 4;  // minors 0..63; 64 and up are the on-board UARTs
constexpr unsigned kLastVirtualConsoleMinor = 63;
constexpr unsigned kBsdPtyMasterMajor = 2;
constexpr unsigned kFirstUnix98MasterMajor = 128;
constexpr unsigned kLastUnix98MasterMajor = 135;

bool refused_node(DeviceNumber d, std::span<const DeviceNumber> guarded) {
  if (d.major == kTtyAuxMajor && d.minor <= 2) return true;
  if (d.major == kVirtualConsoleMajor && d.minor <= kLastVirtualConsoleMinor) return true;
  if (d.major == kBsdPtyMasterMajor) return true;
  if (d.major >= kFirstUnix98MasterMajor && d.major <= kLastUnix98MasterMajor) return true;
  return std::ranges::find(guarded, d) != guarded.end();
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<unsigned> parse_unsigned(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The controlling terminal from /proc/self/stat: the seventh field, counted after the command
// name, which is in parentheses and may itself hold spaces and parentheses.
std::optional<DeviceNumber> controlling_terminal() {
  const auto stat = read_text("/proc/self/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // state, ppid, pgrp, session, tty_nr
  std::string_view field;
  for (int i = 0; i < 5; ++i) {
    const auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(b);
    const auto e = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, e);
    rest.remove_prefix(e);
  }
  int encoded = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), encoded);
  if (ec != std::errc() || end != field.data() + field.size() || encoded == 0) return std::nullopt;
  return decode_kernel_device(static_cast<std::uint32_t>(encoded));
}
}  // namespace

DeviceNumber decode_kernel_device(std::uint32_t encoded) {
  return {(encoded >> 8) & 0xFFFu, (encoded & 0xFFu) | ((encoded >> 12) & 0xFFF00u)};
}

bool refused_as_serial_port(const TerminalIdentity& t, std::span<const DeviceNumber> guarded) {
  if (t.pty_master) return true;
  if (refused_node(t.node, guarded)) return true;
  return t.device && refused_node(*t.device, guarded);
}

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
  if (auto consoles = read_text("/proc/consoles")) {
    const auto devices = parse_console_devices(*consoles);
    out.insert(out.end(), devices.begin(), devices.end());
  }
  return out;
}

}  // namespace motor_core
