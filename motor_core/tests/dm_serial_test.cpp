// The serial-bridge transport through a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "motor_core/dm_serial.hpp"
#include "test_support/pty_bridge.hpp"
#include "test_support/terminal_owner.hpp"
#include "test_support/terminal_state.hpp"

using namespace motor_core;
using namespace std::chrono_literals;
using test_support::hex;
using test_support::PtyBridge;
using test_support::unhex;

namespace {
std::shared_ptr<DmSerialBus> open_bus(const PtyBridge& b) {
  auto bus = DmSerialBus::open(b.path(), 921600);
  EXPECT_TRUE(bus) << bus.error().text();
  return *bus;
}

// Receives until a frame arrives or the time is up, the way a polling thread would.
std::optional<CanFrame> recv_within(DmSerialBus& bus, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = bus.recv(0ns);
    EXPECT_TRUE(r);
    if (r && *r) return **r;
  }
  return std::nullopt;
}
}  // namespace

TEST(DmSerial, SendWritesOneThirtyByteRecord) {
  auto bridge = PtyBridge::open();
  auto bus = open_bus(*bridge);
  CanFrame f;
  f.arbitration_id = 0x3FFFFFFF;
  f.is_extended = true;
  f.dlc = 8;
  f.data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(bus->send(f));
  ASSERT_TRUE(bridge->wait_frames(1, 2s));
  EXPECT_EQ(hex(bridge->raw_received()),
            "55 AA 1E 03 01 00 00 00 0A 00 00 00 01 FF FF FF 3F 00 08 00 00 01 02 03 04 05 06 07 08 00");
  f.dlc = 9;
  auto bad = bus->send(f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid DLC 9, expected <= 8");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge->raw_received().size(), 30u);  // nothing written for the refused frame
  // shutdown flushes but leaves the port usable.
  ASSERT_TRUE(bus->shutdown());
  f.dlc = 1;
  ASSERT_TRUE(bus->send(f));
  EXPECT_TRUE(bridge->wait_frames(2, 2s));
}

TEST(DmSerial, ReceivesRecordsWithStrayAndMalformedBytes) {
  auto bridge = PtyBridge::open();
  auto bus = open_bus(*bridge);
  bridge->write_raw(unhex("00 13 AA 11 08 01 02 00 00 11 22 33 44 55 66 77 88 55"));
  auto f = recv_within(*bus, 2000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->arbitration_id, 0x201u);
  EXPECT_FALSE(f->is_extended);
  EXPECT_EQ(f->dlc, 8);
  EXPECT_TRUE(f->is_rx);
  EXPECT_EQ(hex(f->data), "11 22 33 44 55 66 77 88");
  // Ignored record, then a bad end byte, then a good extended record.
  bridge->write_raw(unhex("AA 11 88 01 00 00 00 00 00 00 00 00 00 00 00 55"
                          "AA 11 08 01 00 00 00 00 00 00 00 00 00 00 00 54"
                          "AA 11 48 FD 00 00 10 01 02 03 04 05 06 07 08 55"));
  auto g = recv_within(*bus, 2000ms);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->arbitration_id, 0x100000FDu);
  EXPECT_TRUE(g->is_extended);
  EXPECT_FALSE(recv_within(*bus, 50ms));
}

TEST(DmSerial, FifteenPlusOneSplit) {
  auto bridge = PtyBridge::open();
  auto bus = open_bus(*bridge);
  auto rec = unhex("AA 11 02 05 00 00 00 0A 0B 00 00 00 00 00 00 55");
  bridge->write_raw({rec.begin(), rec.begin() + 15});
  std::this_thread::sleep_for(20ms);
  // A zero time-out still performs one read, and an incomplete record yields nothing.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = bus->recv(0ns);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  bridge->write_raw({rec.begin() + 15, rec.end()});
  auto f = recv_within(*bus, 2000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->arbitration_id, 5u);
  EXPECT_EQ(f->dlc, 2);
}

TEST(DmSerial, RecvWaitsUntilItsDeadline) {
  auto bridge = PtyBridge::open();
  auto bus = open_bus(*bridge);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = bus->recv(30ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

// A command must not wait behind a receive that waits on an idle port: at 1 kHz the polling
// thread is always in one.
TEST(DmSerial, SendDoesNotWaitForAReceiveWaitingOnAnIdlePort) {
  auto bridge = PtyBridge::open();
  auto bus = open_bus(*bridge);
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> receiving{false};
  Clock::time_point recv_start, recv_end;
  Result<std::optional<CanFrame>> got = std::optional<CanFrame>{};
  std::thread receiver([&] {
    receiving = true;
    recv_start = Clock::now();
    got = bus->recv(1000ms);
    recv_end = Clock::now();
  });
  while (!receiving) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  CanFrame f;
  f.arbitration_id = 0x001;
  f.dlc = 8;
  f.data = {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x00, 0x07, 0xFF};
  const auto send_start = Clock::now();
  ASSERT_TRUE(bus->send(f));
  const auto send_end = Clock::now();
  receiver.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_GE(recv_end - recv_start, 1000ms);
  EXPECT_LT(send_end - send_start, 400ms);
  EXPECT_TRUE(send_end < recv_end) << "the send waited for the receive to end";
  ASSERT_TRUE(bridge->wait_frames(1, 2s));
  EXPECT_EQ(hex(bridge->raw_received()),
            "55 AA 1E 03 01 00 00 00 0A 00 00 00 00 01 00 00 00 00 08 00 00 7F FF 7F F0 00 00 07 FF 00");
}

TEST(DmSerial, OpenRefusesWhatIsNotASerialDevice) {
  char tmpl[] = "/tmp/dmserial-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string file = tmpl;
  auto r = DmSerialBus::open(file, 921600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(r.error().text(), "open serial port " + file + " failed: not a serial device");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // never written
  ::unlink(file.c_str());

  auto null_dev = DmSerialBus::open("/dev/null", 921600);  // a character device, but no terminal
  ASSERT_FALSE(null_dev);
  EXPECT_EQ(null_dev.error().text(), "open serial port /dev/null failed: not a serial device");

  auto missing = DmSerialBus::open("/dev/nonexistent-bridge", 921600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open serial port /dev/nonexistent-bridge failed: No such file or directory (os error 2)");
}

TEST(DmSerial, ExclusiveAccess) {
  auto bridge = PtyBridge::open();
  auto first = open_bus(*bridge);
  auto second = DmSerialBus::open(bridge->path(), 921600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "open serial port " + bridge->path() + " failed: Device or resource busy (os error 16)");
}

namespace {
// A pseudo-terminal of the test's own: the slave is what the bus opens, the test keeps both ends.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[256];
    EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

void restore_stdin(int saved) {
  if (saved < 0) {
    ::close(0);
    return;
  }
  ::dup2(saved, 0);
  ::close(saved);
}

std::string not_a_serial_device(const std::string& path) {
  return "open serial port " + path + " failed: not a serial device";
}
}  // namespace

TEST(DmSerial, DestroyingTheBusGivesThePortBackAsItWas) {
  Pty pty;
  // Settings no bridge would use: cooked mode at 9600 with echo, signals and odd read counts.
  termios mine{};
  ASSERT_EQ(::tcgetattr(pty.slave, &mine), 0);
  mine.c_iflag = ICRNL | IXON | IXANY;
  mine.c_oflag = OPOST | ONLCR;
  mine.c_lflag = ICANON | ECHO | ECHOE | ISIG;
  mine.c_cflag = (mine.c_cflag & ~(CSIZE | PARENB)) | CS7 | PARENB | CSTOPB | CREAD;
  mine.c_cc[VMIN] = 3;
  mine.c_cc[VTIME] = 7;
  mine.c_cc[VINTR] = 0x05;
  ::cfsetispeed(&mine, B9600);
  ::cfsetospeed(&mine, B9600);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &mine), 0);
  const std::string before = test_support::terminal_settings(pty.slave);
  ASSERT_EQ(test_support::terminal_exclusive(pty.slave), 0);

  {
    auto bus = DmSerialBus::open(pty.path, 921600);
    ASSERT_TRUE(bus) << bus.error().text();
    // Open really changed the port, so the comparison below can tell.
    EXPECT_NE(test_support::terminal_settings(pty.slave), before);
    termios raw{};
    ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(::cfgetospeed(&raw), static_cast<speed_t>(B921600));
    EXPECT_EQ(test_support::terminal_exclusive(pty.slave), 1);
    CanFrame f;
    f.arbitration_id = 0x1;
    ASSERT_TRUE((*bus)->send(f));
  }
  EXPECT_EQ(test_support::terminal_settings(pty.slave), before);
  EXPECT_EQ(test_support::terminal_exclusive(pty.slave), 0);
  // Neither the exclusive flag nor the lock is left behind.
  auto again = DmSerialBus::open(pty.path, 921600);
  EXPECT_TRUE(again) << again.error().text();
}

TEST(DmSerial, AnExclusiveHoldTheBusDidNotTakeIsNotReleased) {
  // Only root gets past somebody else's TIOCEXCL.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open a port another holder made exclusive";
  Pty pty;
  ASSERT_EQ(::ioctl(pty.slave, TIOCEXCL), 0);
  {
    auto bus = DmSerialBus::open(pty.path, 921600);
    ASSERT_TRUE(bus) << bus.error().text();
  }
  EXPECT_EQ(test_support::terminal_exclusive(pty.slave), 1);
}

TEST(DmSerial, RefusesTheConsolesAndPseudoTerminalMasters) {
  struct Row {
    const char* path;
    bool must_exist;
  };
  const Row rows[] = {{"/dev/ptmx", true}, {"/dev/pts/ptmx", false}, {"/dev/console", false},
                      {"/dev/tty0", false}, {"/dev/tty1", false}};
  for (const auto& row : rows) {
    struct stat st{};
    if (::stat(row.path, &st) != 0) {
      EXPECT_FALSE(row.must_exist) << row.path;
      std::printf("[ SKIPPED  ] %s: no such device node here\n", row.path);
      continue;
    }
    auto r = DmSerialBus::open(row.path, 921600);
    ASSERT_FALSE(r) << row.path;
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
    EXPECT_EQ(r.error().text(), not_a_serial_device(row.path));
  }
  // The kernel console's own device, whatever its name (a UART on many boards and VMs).
  std::ifstream consoles("/proc/consoles");
  std::string name;
  bool any = false;
  for (std::string line; std::getline(consoles, line);) {
    name = line.substr(0, line.find(' '));
    const std::string path = "/dev/" + name;
    struct stat st{};
    if (name.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    any = true;
    auto r = DmSerialBus::open(path, 921600);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), not_a_serial_device(path));
  }
  if (!any) std::printf("[ SKIPPED  ] kernel console device: none listed with a node here\n");
}

TEST(DmSerial, RefusesATerminalThatIsOneOfTheProcesssStandardStreams) {
  Pty pty;
  const std::string before = test_support::terminal_settings(pty.slave);
  const int saved_stdin = ::dup(0);  // -1 when the test runs without a stdin
  ASSERT_EQ(::dup2(pty.slave, 0), 0);
  auto refused = DmSerialBus::open(pty.path, 921600);
  // The same terminal through a link to the stream.
  auto by_link = DmSerialBus::open("/proc/self/fd/0", 921600);
  restore_stdin(saved_stdin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), not_a_serial_device(pty.path));
  ASSERT_FALSE(by_link);
  EXPECT_EQ(by_link.error().text(), not_a_serial_device("/proc/self/fd/0"));
  EXPECT_EQ(test_support::terminal_settings(pty.slave), before);
  EXPECT_EQ(test_support::terminal_exclusive(pty.slave), 0);
  // Once it is no longer the process's own, the same pseudo-terminal is a usable port.
  auto accepted = DmSerialBus::open(pty.path, 921600);
  EXPECT_TRUE(accepted) << accepted.error().text();
}

TEST(DmSerial, AMissingStdinReusedByAPseudoTerminalMasterGuardsNothing) {
  // A process started without stdin: the next descriptor opened takes number 0. Here that is a
  // bridge simulator's master, and its slave must still be usable as the bridge port.
  const int saved_stdin = ::dup(0);
  ::close(0);
  int master = -1, slave = -1;
  char name[256];
  const int made = ::openpty(&master, &slave, name, nullptr, nullptr);
  std::string outcome = "openpty failed";
  if (made == 0) {
    auto bus = DmSerialBus::open(name, 921600);
    outcome = bus ? "opened" : bus.error().text();
  }
  if (made == 0) {
    ::close(slave);
    ::close(master);
  }
  restore_stdin(saved_stdin);
  ASSERT_EQ(made, 0);
  EXPECT_EQ(master, 0);
  EXPECT_EQ(outcome, "opened");
}

namespace {
// A fresh directory under /tmp for the nodes a test makes, removed with everything in it.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/dmserial-dir-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// True once the thread `tid` of this process sleeps inside openat(), as a FIFO's writer waiting
// for a reader does.
bool blocked_in_open(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream syscall_file(task + "/syscall");
  long number = -1;
  if (!(syscall_file >> number) || number != SYS_openat) return false;
  std::ifstream stat_file(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'S';
}
}  // namespace

TEST(DmSerial, OpenRefusesEveryKindOfNodeThatIsNoTerminal) {
  ScratchDir dir;
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir.path + "/socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "";
  const std::string link_to_null = dir.path + "/null-link";
  ASSERT_EQ(::symlink("/dev/null", link_to_null.c_str()), 0);

  const std::string rows[] = {fifo, socket_path, file, dir.path, "/dev/null", "/dev/zero", link_to_null};
  for (const auto& path : rows) {
    auto r = DmSerialBus::open(path, 921600);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Io) << path;
    EXPECT_EQ(r.error().text(), "open serial port " + path + " failed: not a serial device");
  }
  // Nobody connected to the socket: its listener has no connection waiting.
  pollfd p{sock, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(sock);
}

TEST(DmSerial, AFifosWaitingWriterIsNotReleasedByARefusedOpen) {
  ScratchDir dir;
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> writer_returned{false};
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::gettid());
    // Blocks until somebody opens the FIFO for reading.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    writer_returned = true;
    if (fd >= 0) ::close(fd);
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until && (writer_tid == 0 || !blocked_in_open(writer_tid)))
    std::this_thread::sleep_for(1ms);
  const bool writer_waiting = writer_tid != 0 && blocked_in_open(writer_tid);

  auto r = DmSerialBus::open(fifo, 921600);
  std::this_thread::sleep_for(300ms);
  const bool released = writer_returned;
  // Let the writer go, whatever happened.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);

  ASSERT_TRUE(writer_waiting) << "the writer never got to wait in open()";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open serial port " + fifo + " failed: not a serial device");
  EXPECT_FALSE(released) << "the refused open released the FIFO's writer";
}

TEST(DmSerial, RefusesAPseudoTerminalThatIsAnotherProcesssControllingTerminal) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  const std::string path = name;
  std::string before;
  {
    // A shell's terminal in another session, as in a terminal multiplexer's pane.
    test_support::TerminalOwner shell(path);
    before = test_support::terminal_settings(slave);
    ScratchDir dir;
    const std::string link = dir.path + "/bridge";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& by : {path, link}) {
      SCOPED_TRACE(by);
      auto r = DmSerialBus::open(by, 921600);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
      EXPECT_EQ(r.error().text(), not_a_serial_device(by));
    }
    EXPECT_EQ(test_support::terminal_settings(slave), before);
    EXPECT_EQ(test_support::terminal_exclusive(slave), 0);
    pollfd shown{master, POLLIN, 0};
    EXPECT_EQ(::poll(&shown, 1, 100), 0);  // nothing was written to its screen
  }
  // Once nobody has it as a terminal, the same pseudo-terminal is a usable port.
  auto accepted = DmSerialBus::open(path, 921600);
  EXPECT_TRUE(accepted) << accepted.error().text();
  ::close(slave);
  ::close(master);
}
