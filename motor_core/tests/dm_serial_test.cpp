// The serial-bridge transport through a real pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "motor_core/dm_serial.hpp"
#include "test_support/pty_bridge.hpp"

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
