// Which paths the serial bridge may be opened on. The port path can come from a remote client,
// so a terminal that a person types on, or that this process itself talks through, must be
// refused before a byte is written to it or one of its settings changes: taking it would put the
// server's own terminal in raw mode (Ctrl-C no longer stops it) and scatter bridge records over
// someone's screen. Whatever is not a terminal at all is refused before it is opened, since the
// open alone can already act: it releases a FIFO's waiting writer, and some devices start doing
// their job on open (a watchdog arms itself).
//
// The path is judged from its stat() (links followed, as open follows them) before anything is
// opened:
//   - it must be a character device of the terminal kind: sysfs puts it in the "tty" class, or
//     /proc/tty/drivers lists a driver serving its number, or it is a Unix98 pseudo-terminal
//     slave (sysfs lists none of those). When neither source can be read, only such a slave
//     passes. This is the kind of the device, not a list of serial drivers: USB and on-board
//     serial adapters come with many drivers, several on majors the kernel hands out at run
//     time, so a list of "known serial majors" would lock out working hardware;
//   - it must not be on the refusal list: /dev/tty, /dev/console, /dev/ptmx and any other
//     pseudo-terminal master, the virtual consoles, and the terminals this process or the
//     kernel console are on;
//   - it must be no process's controlling terminal (a shell's, a terminal multiplexer's pane):
//     every /proc/<pid>/stat is read for its tty. Processes this one cannot read, or cannot see
//     (another PID namespace, /proc mounted with hidepid), are skipped, so a terminal only they
//     hold is not recognised by this rule.
// What was opened is checked again (same device number as the stat, still a terminal, not
// refused by what the kernel says is behind it), which also closes the window between the stat
// and the open. Pseudo-terminal slaves that nobody has as a terminal stay usable (a bridge
// simulator's is one).
#pragma once

#include <sys/types.h>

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

// A tty driver's device numbers from one line of /proc/tty/drivers: "name /dev/path major minors
// type", minors being one number or "first-last".
struct TtyDriverRange {
  unsigned major = 0;
  unsigned first_minor = 0;
  unsigned last_minor = 0;
  friend bool operator==(const TtyDriverRange&, const TtyDriverRange&) = default;
};
std::vector<TtyDriverRange> parse_tty_drivers(std::string_view text);

// The controlling terminal named by the text of a /proc/<pid>/stat file (its tty_nr field), or
// nothing when it has none or the text is not such a file.
std::optional<DeviceNumber> parse_stat_controlling_terminal(std::string_view stat);

// True when the character device `node` is a terminal of any driver, by the rule above.
bool is_terminal_device(DeviceNumber node);

// A process whose controlling terminal is `node`, found by reading /proc/<pid>/stat; processes
// that cannot be read are skipped.
std::optional<int> process_with_controlling_terminal(DeviceNumber node);

// The decision made from the path's stat() alone, before opening: false for anything but a
// character device of the terminal kind that is neither on the refusal list (with `guarded`)
// nor any process's controlling terminal.
bool may_open_as_serial_port(mode_t mode, DeviceNumber node, std::span<const DeviceNumber> guarded);

// What the terminal open on `fd` is (fstat, TIOCGDEV, TIOCGPTN); no setting is changed.
TerminalIdentity identify_terminal(int fd);

// The terminals of this process and of the console right now: those behind the standard streams
// (0, 1, 2; a pseudo-terminal master there counts for nothing), the controlling terminal, the
// node /dev/console and the devices in /proc/consoles.
// Reads only; it opens no terminal, since a last close can hang up a real serial line.
std::vector<DeviceNumber> guarded_terminals();

}  // namespace motor_core
