// Which terminals the serial bridge refuses: the rule over device numbers, the /proc texts it
// reads, and what it decides for real nodes before opening them.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "motor_core/terminal_guard.hpp"
#include "test_support/terminal_owner.hpp"

using namespace motor_core;

namespace {
std::string text(DeviceNumber d) { return std::to_string(d.major) + ":" + std::to_string(d.minor); }

std::string text(const std::vector<DeviceNumber>& ds) {
  std::string out;
  for (const auto& d : ds) out += (out.empty() ? "" : " ") + text(d);
  return out;
}
}  // namespace

TEST(TerminalGuard, RefusesSomeonesTerminalAndKeepsSerialAdapters) {
  struct Case {
    const char* what;
    TerminalIdentity terminal;
    std::vector<DeviceNumber> guarded;
    bool refused;
  };
  const std::vector<DeviceNumber> none;
  const Case cases[] = {
      // Serial adapters of any driver, and pseudo-terminal slaves nobody here sits on.
      {"ttyUSB0", {{188, 0}, DeviceNumber{188, 0}, false}, none, false},
      {"ttyACM0", {{166, 0}, DeviceNumber{166, 0}, false}, none, false},
      {"ttyS0", {{4, 64}, DeviceNumber{4, 64}, false}, none, false},
      {"ttyAMA0, another driver", {{204, 64}, DeviceNumber{204, 64}, false}, none, false},
      {"a driver on a run-time major", {{240, 0}, DeviceNumber{240, 0}, false}, none, false},
      {"a pty slave", {{136, 3}, DeviceNumber{136, 3}, false}, {{136, 0}, {5, 1}}, false},
      {"a pty slave, last Unix98 slave major", {{143, 1}, DeviceNumber{143, 1}, false}, none, false},
      {"a legacy pty slave", {{3, 0}, DeviceNumber{3, 0}, false}, none, false},
      {"a kernel without TIOCGDEV", {{188, 1}, std::nullopt, false}, none, false},
      // The fixed list.
      {"/dev/tty", {{5, 0}, DeviceNumber{136, 3}, false}, none, true},
      {"/dev/tty without a device", {{5, 0}, std::nullopt, false}, none, true},
      {"/dev/console", {{5, 1}, DeviceNumber{4, 64}, false}, none, true},
      {"/dev/ptmx", {{5, 2}, DeviceNumber{136, 4}, true}, none, true},
      {"/dev/ptmx by number alone", {{5, 2}, std::nullopt, false}, none, true},
      {"a pty master on another node", {{230, 0}, DeviceNumber{136, 4}, true}, none, true},
      {"tty0", {{4, 0}, DeviceNumber{4, 1}, false}, none, true},
      {"tty1", {{4, 1}, DeviceNumber{4, 1}, false}, none, true},
      {"tty63", {{4, 63}, DeviceNumber{4, 63}, false}, none, true},
      {"a legacy pty master", {{2, 0}, std::nullopt, false}, none, true},
      {"a Unix98 master major, first", {{128, 0}, std::nullopt, false}, none, true},
      {"a Unix98 master major, last", {{135, 7}, std::nullopt, false}, none, true},
      // This process's and the console's terminals, by node or by the terminal behind it.
      {"the own pty slave", {{136, 3}, DeviceNumber{136, 3}, false}, {{136, 3}}, true},
      {"the own terminal through a link", {{188, 0}, DeviceNumber{136, 3}, false}, {{136, 3}}, true},
      {"the kernel console's UART", {{4, 64}, DeviceNumber{4, 64}, false}, {{4, 64}}, true},
      {"same minor, other major", {{137, 3}, DeviceNumber{137, 3}, false}, {{136, 3}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refused_as_serial_port(c.terminal, c.guarded), c.refused) << c.what;
}

TEST(TerminalGuard, DecodesTheKernelsDeviceEncoding) {
  struct Case {
    std::uint32_t encoded;
    const char* device;
  };
  constexpr Case cases[] = {
      {0x8800, "136:0"},     // /dev/pts/0
      {0x8803, "136:3"},
      {0x0440, "4:64"},      // ttyS0
      {0x0501, "5:1"},
      {0x108800, "136:256"}, // minor bits above 7 sit above the major
      {0xFFFFFFFF, "4095:1048575"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(decode_kernel_device(c.encoded)), c.device) << c.encoded;
}

TEST(TerminalGuard, ReadsTheConsoleDevicesFromTheirLastField) {
  EXPECT_EQ(text(parse_console_devices("ttyS0                -W- (EC  p a)    4:64\n"
                                       "tty0                 -WU (E  p  )    4:1\n")),
            "4:64 4:1");
  EXPECT_EQ(text(parse_console_devices("hvc0                 -W- (E  p  )  229:0")), "229:0");  // no final newline
  EXPECT_EQ(text(parse_console_devices("")), "");
  EXPECT_EQ(text(parse_console_devices("\n  \nnetcon0              -W- (E     )\nttyS1 -W- (E) 4:x\nttyS2 -W- (E) 4:66  \n")),
            "4:66");
}

TEST(TerminalGuard, ReadsTheTtyDriversAndTheirMinorRanges) {
  const std::string drivers =
      "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
      "/dev/console         /dev/console    5       1 system:console\n"
      "serial               /dev/ttyS       4 64-111 serial\n"
      "usbserial            /dev/ttyUSB   188 0-511 serial\n"
      "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
      "\n"
      "broken               /dev/x        abc 0 serial\n"
      "reversed             /dev/y        200 9-3 serial\n"
      "short                /dev/z        201\n"
      "acm                  /dev/ttyACM   166 0-255 serial";  // no final newline
  const std::vector<TtyDriverRange> want = {
      {5, 0, 0}, {5, 1, 1}, {4, 64, 111}, {188, 0, 511}, {136, 0, 1048575}, {166, 0, 255}};
  EXPECT_EQ(parse_tty_drivers(drivers), want);
  EXPECT_TRUE(parse_tty_drivers("").empty());
}

TEST(TerminalGuard, ReadsTheControllingTerminalOfAProcessStatLine) {
  struct Case {
    const char* stat;
    const char* tty;  // "" when there is none
  };
  const Case cases[] = {
      {"4242 (bash) S 4241 4242 4242 34816 4242 4194560 1 2 3", "136:0"},
      {"4242 (tmux: server) S 1 4242 4242 34819 -1 4194624", "136:3"},
      {"4242 (a) b) (c) S 1 4242 4242 1088 -1 0", "4:64"},  // the name ends at the last ')'
      {"1 (init) S 0 1 1 0 -1 4194560", ""},                 // no controlling terminal
      {"1 (init) S 0 1 1", ""},                              // too short
      {"1 init S 0 1 1 34816 -1", ""},                       // no name in parentheses
      {"1 (x) S 0 1 1 88x00 -1", ""},
  };
  for (const auto& c : cases) {
    const auto tty = parse_stat_controlling_terminal(c.stat);
    EXPECT_EQ(tty ? text(*tty) : "", c.tty) << c.stat;
  }
}

namespace {
DeviceNumber number_of(const char* path) {
  struct stat st{};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return {::major(st.st_rdev), ::minor(st.st_rdev)};
}
}  // namespace

TEST(TerminalGuard, TellsTerminalsFromOtherDevicesBeforeOpeningThem) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  const DeviceNumber pty = number_of(name);
  const std::vector<DeviceNumber> none;

  EXPECT_TRUE(is_terminal_device(pty));
  EXPECT_TRUE(is_terminal_device(number_of("/dev/tty")));
  EXPECT_TRUE(is_terminal_device(number_of("/dev/ptmx")));
  EXPECT_FALSE(is_terminal_device(number_of("/dev/null")));
  EXPECT_FALSE(is_terminal_device(number_of("/dev/zero")));

  struct Case {
    const char* what;
    mode_t mode;
    DeviceNumber node;
    bool may_open;
  };
  const Case cases[] = {
      {"a pseudo-terminal slave nobody has as a terminal", S_IFCHR | 0620, pty, true},
      {"the same number on a FIFO", S_IFIFO | 0600, pty, false},
      {"the same number on a socket", S_IFSOCK | 0600, pty, false},
      {"the same number on a regular file", S_IFREG | 0600, pty, false},
      {"the same number on a block device", S_IFBLK | 0600, pty, false},
      {"a directory", S_IFDIR | 0700, {0, 0}, false},
      {"/dev/null", S_IFCHR | 0666, number_of("/dev/null"), false},
      {"/dev/ptmx", S_IFCHR | 0666, number_of("/dev/ptmx"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_open_as_serial_port(c.mode, c.node, none), c.may_open) << c.what;
  const DeviceNumber own[] = {pty};
  EXPECT_FALSE(may_open_as_serial_port(S_IFCHR | 0620, pty, own)) << "one of this process's terminals";

  {
    test_support::TerminalOwner shell(name);
    EXPECT_EQ(process_with_controlling_terminal(pty), shell.pid());
    EXPECT_FALSE(may_open_as_serial_port(S_IFCHR | 0620, pty, none)) << "another process's controlling terminal";
  }
  EXPECT_EQ(process_with_controlling_terminal(pty), std::nullopt);
  EXPECT_TRUE(may_open_as_serial_port(S_IFCHR | 0620, pty, none));
  ::close(slave);
  ::close(master);
}
