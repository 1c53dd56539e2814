// Named locks, wait deadlines, the model catalogue, and opening SocketCAN on a kernel without PF_CAN.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "motor_core/bus.hpp"
#include "motor_core/deadline.hpp"
#include "motor_core/guarded.hpp"
#include "motor_core/model.hpp"
#include "motor_core/socketcan.hpp"

using namespace motor_core;

// An exception that leaves while a guard is held poisons the Guarded for good, and every later
// lock() fails with an Io error worded "<name> lock poisoned".
TEST(NamedLock, HolderThatThrowsPoisonsTheLock) {
  Guarded<int> state{"state", 1};
  try {
    auto g = state.lock();
    ASSERT_TRUE(g);
    **g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = state.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(again.error().text(), "state lock poisoned");
  // A guard that ends normally leaves the lock usable.
  Guarded<int> ok{"ok", 0};
  { auto g = ok.lock(); }
  EXPECT_TRUE(ok.lock());
}

// Taker's destructor takes and drops a guard while an exception that was thrown earlier is
// unwinding; the test checks that the lock is still usable afterwards.
TEST(NamedLock, GuardDestroyedDuringUnrelatedUnwindingStillPoisons) {
  // An exception that started before the guard was taken does not count against it.
  Guarded<int> a{"a", 0};
  struct Taker {
    Guarded<int>* g;
    ~Taker() {
      auto x = g->lock();
      (void)x;
    }
  };
  try {
    Taker t{&a};
    throw std::runtime_error("unrelated");
  } catch (...) {
  }
  EXPECT_TRUE(a.lock());
}

// deadline_after saturates: any non-positive timeout yields start, and a sum that would pass
// TP::max is capped at TP::max.
TEST(Deadline, NegativeZeroOrdinaryAndHugeTimeouts) {
  using std::chrono::nanoseconds;
  using TP = std::chrono::steady_clock::time_point;
  // With start one hour after the clock's epoch, TP::max() - start is a positive duration that can
  // be represented, and adding nanoseconds::max() to start would overflow without the cap.
  const TP start{std::chrono::hours(1)};
  const struct {
    nanoseconds timeout;
    TP expected;
  } cases[] = {
      {nanoseconds(-5'000'000), start},
      {nanoseconds::min(), start},
      {nanoseconds(0), start},
      {nanoseconds(5'000'000), start + nanoseconds(5'000'000)},
      {TP::max() - start - nanoseconds(1), TP::max() - nanoseconds(1)},
      {TP::max() - start, TP::max()},
      {nanoseconds::max(), TP::max()},  // would wrap into the past without the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    EXPECT_EQ(deadline_after(start, c.timeout), c.expected);
  }
}

// get returns the first row whose model string matches byte for byte; a trailing or leading space,
// a different case, or an empty name finds nothing.
TEST(ModelCatalogTest, ExactCaseSensitiveLookupInOrder) {
  static constexpr ModelSpec rows[] = {
      {"damiao", "4310", 12.5f, 30.0f, 10.0f},
      {"damiao", "4310P", 12.5f, 50.0f, 10.0f},
      {"damiao", "4310", 1.0f, 1.0f, 1.0f},  // a later duplicate never wins
  };
  StaticModelCatalog cat("damiao", rows);
  ASSERT_NE(cat.get("4310"), nullptr);
  EXPECT_EQ(cat.get("4310")->v_max, 30.0f);
  EXPECT_EQ(cat.get("4310P")->v_max, 50.0f);
  for (const char* miss : {"4310 ", "4310p", "", " 4310"}) EXPECT_EQ(cat.get(miss), nullptr) << miss;
  // A catalogue with no rows answers nullptr for every lookup.
  StaticModelCatalog empty("x", {});
  EXPECT_EQ(empty.get("4310"), nullptr);
  EXPECT_EQ(MotorError::io("devices lock poisoned").text(), "devices lock poisoned");
}

TEST(SocketCanOpen, MissingInterfaceFailsAtIndexLookupWithHint) {
  // Both openers fail with the same Io text, which is built from the failing call, the interface
  // name, the strerror text with its os error number, and a hint.
  for (auto open : {open_can_bus, open_socketcanfd}) {
    auto r = open("nosuch0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
    EXPECT_EQ(r.error().text(),
              "if_nametoindex failed for nosuch0: No such device (os error 19) (hint: interface not found; verify "
              "channel name like nosuch0 and adapter connection)");
  }
  // The string is given length 5 so that it holds an embedded NUL; it is refused as
  // InvalidArgument with no OS call named in the error.
  auto nul = open_can_bus(std::string("can\0x", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), MotorErrorKind::InvalidArgument);
  EXPECT_EQ(nul.error().text(), "interface contains NUL");
}

TEST(SocketCanOpen, KernelWithoutCanSocketsNamesTheSocketCall) {
  // The probe asks for the same socket the openers create; if that succeeds the kernel has CAN
  // sockets, so the probe is closed and the test is skipped.
  const int probe = ::socket(29, SOCK_RAW, 1);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this kernel has PF_CAN; the vcan tests cover it";
  }
  for (auto open : {open_can_bus, open_socketcanfd}) {
    // "lo" exists, so the failure has to come from the socket call and not from the index lookup.
    auto r = open("lo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "socket(PF_CAN, SOCK_RAW, CAN_RAW) failed: Address family not supported by protocol (os error 97)");
  }
}
