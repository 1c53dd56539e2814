// The real tessiva program, asked over WebSocket to open the Damiao serial bridge on a terminal
// that is not a bridge: its own terminal by every name a client could use, the pseudo-terminal
// multiplexer and the consoles. Nothing may reach that terminal and none of its settings may
// change. A real bridge port (the simulator's pseudo-terminal) gets its settings back when the
// client closes the bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/eventually.hpp"
#include "test_support/pty_bridge.hpp"
#include "test_support/terminal_owner.hpp"
#include "test_support/terminal_state.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_call.hpp"

namespace serial_port_guard_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessiva_test::ProcessOptions;
using tessiva_test::ServerProcess;
using tessiva_test::WsClient;

// Cooked mode at 9600 with odd read counts: nothing a bridge open would leave in place.
void set_recognisable_settings(int fd) {
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  t.c_iflag = ICRNL | IXON;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ECHOE | ISIG;
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | CREAD | HUPCL;
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VMIN] = 3;
  t.c_cc[VTIME] = 7;
  ::cfsetispeed(&t, B9600);
  ::cfsetospeed(&t, B9600);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
}

// Everything the terminal shows within `wait`, or until `until` appears in it.
std::string read_terminal(int master, std::chrono::milliseconds wait, const std::string& until = {}) {
  std::string out;
  const auto end = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || (!until.empty() && out.find(until) != std::string::npos)) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The reply to `request`, pushes skipped.
Json call(WsClient& c, Json request) {
  static int next_id = 1;
  request["req_id"] = next_id++;
  return tessiva_test::reply_to(c, request, 10s);
}

std::unique_ptr<WsClient> connect(std::uint16_t port) {
  std::string err;
  auto c = WsClient::connect(port, {}, &err);
  if (!c) throw std::runtime_error("connect failed: " + err);
  const std::string hello = c->next_text();
  EXPECT_NE(hello.find(R"("event":"connected")"), std::string::npos) << hello;
  return c;
}

Json dm_serial_target(const std::string& port) {
  return {{"op", "set_target"}, {"vendor", "damiao"}, {"transport", "dm-serial"}, {"serial_port", port},
          {"model", "4310"}};
}

// tessiva in a session of its own whose controlling terminal, stdin, stdout and stderr are one
// pseudo-terminal; the test holds its master (what a person's terminal window would show).
struct ServerOnTerminal {
  int master = -1;
  int slave = -1;
  std::string slave_path;
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;

  ServerOnTerminal() {
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    slave_path = name;
    for (int attempt = 0; attempt < 5 && !process; ++attempt) {
      port = tessiva_test::free_loopback_port();
      ProcessOptions o;
      o.args = {"--bind", "127.0.0.1:" + std::to_string(port)};
      auto p = std::make_unique<ServerProcess>(o, slave);
      const std::string shown = read_terminal(master, 10s, "tessiva listening on ws://");
      if (shown.find("tessiva listening on ws://") != std::string::npos) {
        process = std::move(p);
        // The banner's line end may still be on its way.
        (void)read_terminal(master, 50ms);
      } else if (shown.find("in use") == std::string::npos) {
        throw std::runtime_error("tessiva did not start on its terminal: " + shown);
      }
    }
    if (!process) throw std::runtime_error("tessiva found no free port");
  }
  ~ServerOnTerminal() {
    process.reset();
    ::close(slave);
    ::close(master);
  }
  ServerOnTerminal(const ServerOnTerminal&) = delete;
  ServerOnTerminal& operator=(const ServerOnTerminal&) = delete;
};

TEST(SerialPortGuard, TheServersOwnTerminalAndTheConsolesAreNeverOpenedAsABridge) {
  ServerOnTerminal server;
  auto client = connect(server.port);
  const std::string before = test_support::terminal_settings(server.slave);
  ASSERT_EQ(test_support::terminal_exclusive(server.slave), 0);

  struct Row {
    std::string port;
    const char* what;
  };
  const Row rows[] = {
      {"/dev/tty", "the controlling terminal's alias"},
      {"/proc/self/fd/1", "the server's own stdout"},
      {server.slave_path, "the terminal the server runs on"},
      {"/dev/ptmx", "the pseudo-terminal multiplexer"},
      {"/dev/console", "the system console"},
      {"/dev/tty0", "the current virtual console"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port + " (" + row.what + ")");
    struct stat st{};
    if (::stat(row.port.c_str(), &st) != 0) {
      std::printf("[ SKIPPED  ] %s (%s): no such device node in this container\n", row.port.c_str(), row.what);
      continue;
    }
    const Json target = call(*client, dm_serial_target(row.port));
    ASSERT_EQ(target.value("ok", false), true) << target.dump();
    const std::string refused = "open bus failed: open serial port " + row.port + " failed: not a serial device";
    for (const Json& op : {Json{{"op", "enable"}},
                           Json{{"op", "mit"}, {"pos", 0.5}, {"vel", 0}, {"kp", 10}, {"kd", 1}, {"tau", 0}}}) {
      const Json r = call(*client, op);
      EXPECT_EQ(r.value("ok", true), false) << r.dump();
      EXPECT_EQ(r.value("error", std::string("<none>")), refused) << op.dump();
    }
    EXPECT_EQ(read_terminal(server.master, 100ms), "");
    EXPECT_EQ(test_support::terminal_settings(server.slave), before);
    EXPECT_EQ(test_support::terminal_exclusive(server.slave), 0);
  }

  // The terminal still works as one: Ctrl-C still stops the server.
  ASSERT_TRUE(server.process->running());
  ASSERT_EQ(::write(server.master, "\x03", 1), 1);
  EXPECT_EQ(server.process->wait_exit(5s), 128 + SIGINT);
}

TEST(SerialPortGuard, AnotherProgramsTerminalIsNeverOpenedAsABridge) {
  // A shell's terminal in a session of its own, as in a terminal multiplexer's pane; the test
  // holds the master side, which is what that pane shows.
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const std::string path = name;
  set_recognisable_settings(slave);
  {
    test_support::TerminalOwner shell(path);
    const std::string before = test_support::terminal_settings(slave);

    ProcessOptions o;
    auto server = tessiva_test::start_listening_server(o);
    auto client = connect(server.port);
    ASSERT_EQ(call(*client, dm_serial_target(path)).value("ok", false), true);
    const std::string refused = "open bus failed: open serial port " + path + " failed: not a serial device";
    for (const Json& op : {Json{{"op", "enable"}},
                           Json{{"op", "mit"}, {"pos", 0.5}, {"vel", 0}, {"kp", 10}, {"kd", 1}, {"tau", 0}}}) {
      const Json r = call(*client, op);
      EXPECT_EQ(r.value("ok", true), false) << r.dump();
      EXPECT_EQ(r.value("error", std::string("<none>")), refused) << op.dump();
    }
    EXPECT_EQ(read_terminal(master, 100ms), "");
    EXPECT_EQ(test_support::terminal_settings(slave), before);
    EXPECT_EQ(test_support::terminal_exclusive(slave), 0);
  }
  ::close(slave);
  ::close(master);
}

TEST(SerialPortGuard, ClosingTheBusGivesTheBridgePortItsSettingsBack) {
  auto bridge = test_support::PtyBridge::open();
  bridge->attach(std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310"));
  // The test's own view of the bridge port, to read its settings and exclusive flag.
  const int port = ::open(bridge->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(port, 0);
  set_recognisable_settings(port);
  const std::string before = test_support::terminal_settings(port);

  ProcessOptions o;
  auto server = tessiva_test::start_listening_server(o);
  auto client = connect(server.port);
  ASSERT_EQ(call(*client, dm_serial_target(bridge->path())).value("ok", false), true);
  EXPECT_EQ(call(*client, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
  ASSERT_TRUE(bridge->wait_frames(1, 2s));
  // While the server has it, the port is raw at the bridge's speed and exclusive.
  EXPECT_NE(test_support::terminal_settings(port), before);
  EXPECT_EQ(test_support::terminal_exclusive(port), 1);

  EXPECT_EQ(call(*client, {{"op", "close_bus"}})["data"].dump(), R"({"closed":true})");
  EXPECT_TRUE(test_support::eventually([&] { return test_support::terminal_settings(port) == before; })) << test_support::terminal_settings(port);
  EXPECT_EQ(test_support::terminal_exclusive(port), 0);

  // Released for good: the server opens it again.
  const std::size_t sent = bridge->received_frames().size();
  EXPECT_EQ(call(*client, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
  EXPECT_TRUE(bridge->wait_frames(sent + 1, 2s));
  EXPECT_EQ(test_support::terminal_exclusive(port), 1);
  ::close(port);
}

}  // namespace
}  // namespace serial_port_guard_test
