// SocketCAN against a real kernel (run inside can-vm): vcan0 is classic (mtu 16), vcan1 is FD
// (mtu 72).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "motor_core/controller.hpp"
#include "fake_device.hpp"
#include "test_support/sim_bus.hpp"
#include "motor_core/socketcan.hpp"

using namespace motor_core;
using namespace std::chrono_literals;
using test_support::ext_frame;
using test_support::hex;
using test_support::std_frame;

namespace {
// A failed open is recorded and nullptr is returned, so the test keeps going until its own ASSERT
// on the bus stops it.
CanBusPtr must(Result<CanBusPtr> r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : nullptr;
}

// An error from recv fails the test, while a timeout comes back as an empty optional; callers then
// assert that a frame is present.
std::optional<CanFrame> recv_one(CanBus& bus, std::chrono::milliseconds t = 2000ms) {
  auto r = bus.recv(t);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::nullopt;
}

// A raw FD socket on `iface` for checking what actually went on the wire.
int raw_fd_socket(const char* iface) {
  const int s = ::socket(29, SOCK_RAW, 1);
  const int one = 1;
  ::setsockopt(s, 101, 5, &one, sizeof one);
  // The bind address is 16 zeroed bytes, with the family in the first two and the interface index
  // at byte 4.
  uint8_t addr[16]{};
  const uint16_t fam = 29;
  std::memcpy(addr, &fam, 2);
  const int idx = static_cast<int>(if_nametoindex(iface));
  std::memcpy(addr + 4, &idx, 4);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(addr), sizeof addr), 0);
  return s;
}

// Writes a raw 72-byte FD frame with `len` payload bytes.
void write_fd_frame(int s, uint32_t id, uint8_t len, uint8_t fill) {
  // The frame is written as the id in bytes 0–3 in host order, the payload length in byte 4 and
  // the payload from byte 8 on; the rest stays zero and all 72 bytes go out in one write.
  uint8_t b[72]{};
  std::memcpy(b, &id, 4);
  b[4] = len;
  std::memset(b + 8, fill, len);
  ASSERT_EQ(::write(s, b, sizeof b), 72);
}
}  // namespace

// Two separate sockets on vcan0 play the two ends; received frames carry is_rx, and 0x1FFFFFFF is
// the largest 29-bit id.
TEST(Vcan, TwoClassicBusesExchangeStandardAndExtendedFramesBothWays) {
  auto a = must(open_can_bus("vcan0"));
  auto b = must(open_can_bus("vcan0"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(std_frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8})));
  auto f = recv_one(*b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->arbitration_id, 0x7FFu);
  EXPECT_FALSE(f->is_extended);
  EXPECT_TRUE(f->is_rx);
  EXPECT_EQ(f->dlc, 8);
  EXPECT_EQ(hex(f->data), "01 02 03 04 05 06 07 08");
  ASSERT_TRUE(b->send(ext_frame(0x1FFFFFFF, {0xAA, 0xBB})));
  auto g = recv_one(*a);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->arbitration_id, 0x1FFFFFFFu);
  EXPECT_TRUE(g->is_extended);
  EXPECT_EQ(g->dlc, 2);
  // A bus does not hear its own transmissions.
  auto none = a->recv(20ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // 0x800 is one past the largest 11-bit id, so send refuses it and names the id in hex.
  auto bad = a->send(std_frame(0x800, {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid arbitration_id 800, expected 11-bit std id");
}

TEST(Vcan, FdBusReceivesClassicAndFdFramesAndRefusesLongPayloads) {
  ::unsetenv("MOTOR_SOCKETCANFD_BRS");
  auto fd = must(open_socketcanfd("vcan1"));
  ASSERT_TRUE(fd);
  const int raw = raw_fd_socket("vcan1");
  // A classic frame written on the FD interface arrives as 16 bytes.
  auto classic = must(open_can_bus("vcan1"));
  ASSERT_TRUE(classic->send(std_frame(0x123, {9, 8, 7})));
  auto c = recv_one(*fd);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->arbitration_id, 0x123u);
  EXPECT_EQ(c->dlc, 3);
  write_fd_frame(raw, 0x456, 6, 0x5A);
  auto d = recv_one(*fd);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->arbitration_id, 0x456u);
  // The 6 payload bytes arrive with the last two of the 8 data bytes left as zero.
  EXPECT_EQ(hex(d->data), "5A 5A 5A 5A 5A 5A 00 00");
  write_fd_frame(raw, 0x457, 12, 0x11);
  write_fd_frame(raw, 0x458, 2, 0x22);
  auto long_one = fd->recv(2000ms);
  // A 12-byte payload fails only the recv that reads it; the socket stays usable, and the next
  // recv gets the 2-byte frame 0x458.
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error().kind(), MotorErrorKind::Unsupported);
  EXPECT_EQ(long_one.error().text(), "received CAN-FD payload length 12 > 8 is not supported by current CanFrame");
  auto next = recv_one(*fd);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->arbitration_id, 0x458u);
  ::close(raw);
}

TEST(Vcan, FdBusOnAClassicInterfaceFailsWithTheEinvalHint) {
  auto r = open_socketcanfd("vcan0");
  // Opening succeeds (the socket option is accepted); the kernel refuses the 72-byte write.
  ASSERT_TRUE(r) << r.error().text();
  auto s = (*r)->send(std_frame(0x10, {1}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "socketcanfd write failed: Invalid argument (os error 22) (hint: invalid argument; interface may not be "
            "in CAN-FD mode, run canfd_restart)");
}

// Each env value is used by a bus opened after it is set; " on " with its spaces turns the flag on
// and "off" leaves it off, and the test reads bit 0 of byte 5 from the raw socket as that flag.
TEST(Vcan, BitRateSwitchFlagReachesTheWire) {
  const int raw = raw_fd_socket("vcan1");
  for (const char* env : {" on ", "off"}) {
    ::setenv("MOTOR_SOCKETCANFD_BRS", env, 1);
    auto bus = must(open_socketcanfd("vcan1"));
    ASSERT_TRUE(bus->send(std_frame(0x321, {1, 2})));
    uint8_t b[72];
    ASSERT_EQ(::read(raw, b, sizeof b), 72);
    EXPECT_EQ(b[5] & 1, std::string(env) == " on " ? 1 : 0) << env;
    EXPECT_EQ(b[4], 2);
  }
  ::unsetenv("MOTOR_SOCKETCANFD_BRS");
  ::close(raw);
}

// After shutdown, both send and a zero-length recv fail with the Io text "socket already closed"
// rather than timing out.
TEST(Vcan, ShutdownThenSendSaysSocketClosed) {
  for (auto open : {open_can_bus, open_socketcanfd}) {
    auto bus = must(open("vcan1"));
    ASSERT_TRUE(bus->shutdown());
    auto s = bus->send(std_frame(1, {}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), MotorErrorKind::Io);
    EXPECT_EQ(s.error().text(), "socket already closed");
    auto r = bus->recv(0ns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "socket already closed");
    EXPECT_TRUE(bus->shutdown());  // a second shutdown succeeds
  }
}

// The controller hands each received frame to the device whose feedback id matches; because this
// happens on another thread, the test polls for up to 5 s.
TEST(Vcan, PollingThreadRoutesRealFrames) {
  auto core_bus = must(open_can_bus("vcan0"));
  auto peer = must(open_can_bus("vcan0"));
  CoreController core(core_bus);
  auto d1 = std::make_shared<FakeDevice>(1, 0x11, core.bus());
  auto d2 = std::make_shared<FakeDevice>(2, 0x12, core.bus());
  ASSERT_TRUE(core.add_device(d1));
  ASSERT_TRUE(core.add_device(d2));
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(peer->send(std_frame(0x12, {i})));
  ASSERT_TRUE(peer->send(std_frame(0x11, {0x77})));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while ((d1->frames() < 1 || d2->frames() < 5) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // Exact counts of 1 and 5 show that no frame went to the wrong device or was delivered twice.
  EXPECT_EQ(d1->frames(), 1);
  EXPECT_EQ(d2->frames(), 5);
  EXPECT_EQ(d1->last_byte.load(), 0x77);
  // Enable goes out through the paced bus onto the wire.
  ASSERT_TRUE(d1->enable());
  auto f = recv_one(*peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(test_support::describe(*f), "101#FF FF FF FF FF FF FF FC");
  // close_bus succeeds when called a second time as well.
  ASSERT_TRUE(core.close_bus());
  ASSERT_TRUE(core.close_bus());
}
