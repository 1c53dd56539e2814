// Which terminals the serial bridge may be opened on. The port path can come from a remote
// client, so a terminal that a person types on, or that this process itself talks through, must
// be refused before a byte is written to it or one of its settings changes: taking it would put
// the server's own terminal in raw mode (Ctrl-C no longer stops it) and scatter bridge records
// over someone's screen.
//
// The rule is a refusal list, not an allow-list of serial drivers: USB and on-board serial
// adapters come with many drivers, several of them on majors the kernel hands out at run time,
// so a list of "known serial majors" would lock out working hardware. What must never be taken
// is a short, stable list: /dev/tty, /dev/console, /dev/ptmx and any other pseudo-terminal
// master, the virtual consoles, and the terminals this process or the kernel console are on.
// Pseudo-terminal slaves that belong to neither stay usable (a bridge simulator is one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace motor_core {

struct DeviceNumber {
  unsigned major = 0;
  unsigned minor = 0;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// The kernel's 32-bit device encoding, as TIOCGDEV and the tty field of /proc/<pid>/stat give it:
// minor bits 0-7 | major << 8 | minor bits 8-19 << 12.
DeviceNumber decode_kernel_device(std::uint32_t encoded);

// An opened terminal as far as the refusal rule cares: the device node that was opened, the
// terminal the kernel says is behind it (they differ for /dev/tty and /dev/console, which stand
// for another terminal) and whether the descriptor is the master side of a pseudo-terminal.
struct TerminalIdentity {
  DeviceNumber node;
  std::optional<DeviceNumber> device;
  bool pty_master = false;
};

// True when the terminal must not serve as a serial port: a pseudo-terminal master, /dev/tty
// (5:0), /dev/console (5:1), /dev/ptmx (5:2), a virtual console (4:0..63), a legacy pty master
// (major 2, or 128..135), or a terminal in `guarded`. Node and device are both checked.
bool refused_as_serial_port(const TerminalIdentity& terminal, std::span<const DeviceNumber> guarded);

// The device numbers listed in /proc/consoles text: the last field of each line, "major:minor".
std::vector<DeviceNumber> parse_console_devices(std::string_view text);

// What the terminal open on `fd` is (fstat, TIOCGDEV, TIOCGPTN); no setting is changed.
TerminalIdentity identify_terminal(int fd);

// The terminals of this process and of the console right now: those behind the standard streams
// (0, 1, 2; a pseudo-terminal master there counts for nothing), the controlling terminal, the
// node /dev/console and the devices in /proc/consoles.
// Reads only; it opens no terminal, since a last close can hang up a real serial line.
std::vector<DeviceNumber> guarded_terminals();

}  // namespace motor_core
