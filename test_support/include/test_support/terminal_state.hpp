// What a test compares to show that a terminal was left as it was found: its settings and its
// exclusive-access flag.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <string>

namespace test_support {

// Every termios field that opening a serial bridge would change, in one comparable line.
inline std::string terminal_settings(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return "tcgetattr failed";
  std::string cc;
  for (int i = 0; i < NCCS; ++i) cc += " " + std::to_string(t.c_cc[i]);
  return "iflag " + std::to_string(t.c_iflag) + " oflag " + std::to_string(t.c_oflag) + " cflag " +
         std::to_string(t.c_cflag) + " lflag " + std::to_string(t.c_lflag) + " ispeed " +
         std::to_string(::cfgetispeed(&t)) + " ospeed " + std::to_string(::cfgetospeed(&t)) + " cc" + cc;
}

// 1 while the terminal is held exclusively (TIOCEXCL), 0 when not.
inline int terminal_exclusive(int fd) {
  int on = -1;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &on), 0);
  return on;
}

}  // namespace test_support
