// Which terminals the serial bridge refuses, as a pure rule over device numbers.
#include <gtest/gtest.h>

#include <vector>

#include "motor_core/terminal_guard.hpp"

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
