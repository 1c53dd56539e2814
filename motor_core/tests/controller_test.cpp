// The core controller on the simulated bus: pacing, routing, bulk operations, lock failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "motor_core/controller.hpp"
#include "test_support/eventually.hpp"
#include "fake_device.hpp"
#include "test_support/lock_access.hpp"
#include "test_support/sim_bus.hpp"
#include "motor_core/vendor_controller.hpp"

using namespace motor_core;
using namespace std::chrono_literals;
using test_support::SimBusHub;
using test_support::eventually;
using test_support::std_frame;

namespace {
// Wires a CoreController to a simulated bus hub; added devices record their calls in `log` with
// times, which the bulk tests compare.
struct Rig {
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  std::unique_ptr<CoreController> core;
  CallLog log;
  explicit Rig(const char* gap_env = nullptr) {
    // The variable is set only while the controller is built and removed right after, so each Rig
    // sees its own value and no later test inherits it.
    if (gap_env) ::setenv("QUILLOMARIN_TX_GAP_US", gap_env, 1);
    else ::unsetenv("QUILLOMARIN_TX_GAP_US");
    core = std::make_unique<CoreController>(hub->endpoint());
    ::unsetenv("QUILLOMARIN_TX_GAP_US");
  }
  std::shared_ptr<FakeDevice> add(uint16_t id) {
    // The feedback id is 0x10 plus the motor id, which is why tests inject 0x11 for motor 1 and
    // 0x15 for motor 5.
    auto d = std::make_shared<FakeDevice>(id, static_cast<uint16_t>(0x10 + id), core->bus(), &log);
    EXPECT_TRUE(core->add_device(d));
    return d;
  }
  // Time from before the first send to the logging of the last of `n` back-to-back sends. Pacing
  // releases each send at least one gap after the previous one, so this is at least (n-1) gaps;
  // measuring single gaps between log entries would be fooled by a sender preempted in between.
  std::chrono::nanoseconds send_burst(std::shared_ptr<FakeDevice> d, int n) {
    // Clearing first makes `sent` hold only this burst, so back() is its last send.
    hub->clear_log();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) EXPECT_TRUE(d->enable());
    auto sent = hub->sent();
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(n));
    return sent.back().at - start;
  }
};

}  // namespace

TEST(CorePacing, OneDeviceUnpacedThenAutomaticGapFromTheSecond) {
  Rig r;
  auto d1 = r.add(1);
  EXPECT_EQ(r.core->tx_gap_ns(), 0u);  // the paced bus forwards at once with a zero gap
  r.add(2);
  // A second device switches on the automatic gap of 120 µs.
  EXPECT_EQ(r.core->tx_gap_ns(), 120'000u);
  // Ten sends take at least nine gaps.
  EXPECT_GE(r.send_burst(d1, 10), 9 * 120us);
}

TEST(CorePacing, EnvironmentGapWinsOverTheAutomaticOne) {
  struct Case {
    const char* env;
    uint64_t gap_with_three;
  };
  // Gaps are in microseconds, read as a plain unsigned decimal with an optional '+': "0", "500"
  // and "+300" apply, while a leading space, a unit suffix, a bare "+", an empty value and "-5"
  // are ignored and the automatic 120 µs applies.
  const Case cases[] = {{"0", 0}, {"500", 500'000}, {"+300", 300'000}, {" 300", 120'000}, {"300us", 120'000},
                        {"+", 120'000}, {"", 120'000}, {"-5", 120'000}};
  for (const auto& c : cases) {
    Rig r(c.env);
    auto d = r.add(1);
    // Any expected gap other than 120 µs came from the variable; such a gap holds even with one
    // device, whereas the automatic gap is 0 until a second device joins.
    const bool from_env = c.gap_with_three != 120'000;
    EXPECT_EQ(r.core->tx_gap_ns(), from_env ? c.gap_with_three : 0u) << c.env;
    r.add(2);
    r.add(3);
    EXPECT_EQ(r.core->tx_gap_ns(), c.gap_with_three) << "'" << c.env << "'";
  }
  Rig paced("500");
  auto d = paced.add(1);
  EXPECT_GE(paced.send_burst(d, 5), 4 * 500us);  // paced from the first device on
}

TEST(CorePacing, ConcurrentSendersAreReleasedOneGapApart) {
  Rig r("400");
  auto d1 = r.add(1);
  auto d2 = r.add(2);
  const auto start = std::chrono::steady_clock::now();
  // Both threads go through the one paced bus, so the gap separates sends from different devices
  // too.
  std::thread a([&] { for (int i = 0; i < 5; ++i) (void)d1->enable(); });
  std::thread b([&] { for (int i = 0; i < 5; ++i) (void)d2->enable(); });
  a.join();
  b.join();
  auto sent = r.hub->sent();
  ASSERT_EQ(sent.size(), 10u);
  // Ten sends from two threads: the first is released at once, each other one gap later.
  EXPECT_GE(sent.back().at - start, 9 * 400us);
}

TEST(CoreRouting, FirstAcceptingDeviceGetsTheFrameAndTxEchoesAreSkipped) {
  Rig r;
  auto a = std::make_shared<FakeDevice>(1, 0x20, r.core->bus());
  auto b = std::make_shared<FakeDevice>(2, 0x20, r.core->bus());  // same feedback id
  auto c = std::make_shared<FakeDevice>(3, 0x30, r.core->bus());
  ASSERT_TRUE(r.core->add_device(a));
  ASSERT_TRUE(r.core->add_device(b));
  ASSERT_TRUE(r.core->add_device(c));
  EXPECT_TRUE(r.core->polling());
  // Ten frames on the shared feedback id 0x20; the test asserts only that a and b together got
  // ten, so whichever device takes a frame, no frame reaches both.
  for (int i = 0; i < 10; ++i) r.hub->inject(std_frame(0x20, {static_cast<uint8_t>(i)}));
  r.hub->inject(std_frame(0x30, {0x42}));
  ASSERT_TRUE(eventually([&] { return a->frames() + b->frames() == 10 && c->frames() == 1; }));
  EXPECT_EQ(c->last_byte.load(), 0x42);
  // The wait lets any duplicate delivery arrive before the count is checked again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a->frames() + b->frames(), 10);  // each frame reached exactly one device
}

TEST(CoreRouting, OneShotPollSkipsFramesNotMarkedReceived) {
  // A transport handing back a frame without is_rx set: the frame must not reach any device.
  struct EchoBus : CanBus {
    std::vector<CanFrame> q;
    Status send(const CanFrame&) override { return {}; }
    // Hands out queued frames in order, then an empty optional once the queue is empty.
    Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds) override {
      if (q.empty()) return std::optional<CanFrame>{};
      auto f = q.front();
      q.erase(q.begin());
      return std::optional<CanFrame>(f);
    }
    Status shutdown() override { return {}; }
  };
  auto bus = std::make_shared<EchoBus>();
  auto tx = std_frame(0x20, {1});
  auto rx = std_frame(0x20, {2});
  rx.is_rx = true;
  // Only the middle frame has is_rx set, so of the three frames on the device's id only the one
  // carrying byte 2 may arrive.
  bus->q = {tx, rx, tx};
  CoreController core(bus);
  auto d = std::make_shared<FakeDevice>(1, 0x20, core.bus());
  // Registered without add_device's thread so the one-shot poll is the only reader.
  ASSERT_TRUE(core.add_device(d));
  ASSERT_TRUE(core.stop_polling_thread());
  ASSERT_TRUE(core.poll_feedback_once());
  EXPECT_EQ(d->frames(), 1);
  EXPECT_EQ(d->last_byte.load(), 2);
}

TEST(CoreRouting, PollingThreadReportsDecodeErrorsAndKeepsGoing) {
  Rig r;
  auto d = r.add(1);
  // The fake still counts the frame but reports a decode error; the worker prints one line per
  // error and keeps running, so the second, clean frame also arrives and the captured output holds
  // exactly one line.
  d->fail_feedback = true;
  testing::internal::CaptureStderr();
  r.hub->inject(std_frame(0x11, {1}));
  ASSERT_TRUE(eventually([&] { return d->frames() == 1; }));
  d->fail_feedback = false;
  r.hub->inject(std_frame(0x11, {2}));
  ASSERT_TRUE(eventually([&] { return d->frames() == 2; }));
  ASSERT_TRUE(r.core->stop_polling_thread());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[motor_core] polling worker: process_feedback_frame failed: bad feedback\n");
}

TEST(CoreRouting, ReceiveErrorsDoNotStopPolling) {
  Rig r;
  auto d = r.add(1);
  // Five failing receives come before the frame; the worker must retry past each to deliver it.
  r.hub->fail_recvs(MotorError::io("poll failed: boom"), 5);
  r.hub->inject(std_frame(0x11, {1}));
  EXPECT_TRUE(eventually([&] { return d->frames() == 1; }));
}

TEST(CoreDevices, DuplicateIdRefusedFirstStaysRegistered) {
  Rig r;
  auto first = r.add(5);
  auto second = std::make_shared<FakeDevice>(5, 0x99, r.core->bus());
  // The refusal must not replace or unregister the first device: a frame on 0x15 still reaches
  // `first`.
  auto res = r.core->add_device(second);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), MotorErrorKind::InvalidArgument);
  EXPECT_EQ(res.error().text(), "device with motor_id 5 already exists");
  r.hub->inject(std_frame(0x15, {7}));
  EXPECT_TRUE(eventually([&] { return first->frames() == 1; }));
  EXPECT_EQ(second->frames(), 0);
}

TEST(CoreDevices, EnableAllInIdOrderWithPausesBetweenMotors) {
  Rig r;
  // Added as 3, 1, 2 but enabled in ascending id order, each enable sending one frame to 0x100
  // plus the id.
  auto d3 = r.add(3);
  auto d1 = r.add(1);
  auto d2 = r.add(2);
  ASSERT_TRUE(r.core->enable_all());
  ASSERT_EQ(r.log.names(), (std::vector<std::string>{"enable 1", "enable 2", "enable 3"}));
  std::lock_guard lk(r.log.mu);
  // Default bulk gap: 2 ms after each motor but the last.
  EXPECT_GE(r.log.calls[1].second - r.log.calls[0].second, 2ms);
  EXPECT_GE(r.log.calls[2].second - r.log.calls[1].second, 2ms);
  auto frames = r.hub->sent_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].arbitration_id, 0x101u);
  EXPECT_EQ(frames[2].arbitration_id, 0x103u);
}

TEST(CoreDevices, EnableAllStopsAtTheFirstFailingMotor) {
  Rig r;
  r.add(1);
  auto d2 = r.add(2);
  r.add(3);
  // The failing fake returns an error without sending, so only motor 1's enable frame is on the
  // wire and motor 3 is never called.
  d2->fail_enable = true;
  auto res = r.core->enable_all();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "motor 2 silent");
  EXPECT_EQ(r.log.names(), (std::vector<std::string>{"enable 1", "enable 2"}));
  EXPECT_EQ(test_support::sent(*r.hub), (std::vector<std::string>{"101#FF FF FF FF FF FF FF FC"}));
}

TEST(CoreDevices, DisableAllReachesEveryMotorAndReturnsTheFirstFailure) {
  const std::string kDisable1 = "101#FF FF FF FF FF FF FF FD";
  const std::string kDisable2 = "102#FF FF FF FF FF FF FF FD";
  const std::string kDisable3 = "103#FF FF FF FF FF FF FF FD";
  struct Case {
    const char* what;
    std::vector<uint16_t> failing;
    const char* error;  // nullptr: success
    std::vector<std::string> wire;
  };
  const Case cases[] = {
      {"none fails", {}, nullptr, {kDisable1, kDisable2, kDisable3}},
      {"the first fails", {1}, "motor 1 silent", {kDisable2, kDisable3}},
      {"the middle one fails", {2}, "motor 2 silent", {kDisable1, kDisable3}},
      {"the last fails", {3}, "motor 3 silent", {kDisable1, kDisable2}},
      {"two fail: the lower id is reported", {3, 1}, "motor 1 silent", {kDisable2}},
      {"all fail", {1, 2, 3}, "motor 1 silent", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    std::map<uint16_t, std::shared_ptr<FakeDevice>> devices;
    for (uint16_t id : {3, 1, 2}) devices[id] = r.add(id);
    // Here fail_enable also makes the fake's disable fail and send nothing, which is why failing
    // motors are missing from `wire`.
    for (uint16_t id : c.failing) devices[id]->fail_enable = true;
    // Unlike enable_all, disable_all calls every motor in id order and returns the error of the
    // lowest failing id, whatever order the failures were listed in.
    auto res = r.core->disable_all();
    if (c.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind(), MotorErrorKind::Timeout);
      EXPECT_EQ(res.error().text(), c.error);
    } else {
      EXPECT_TRUE(res) << res.error().text();
    }
    EXPECT_EQ(r.log.names(), (std::vector<std::string>{"disable 1", "disable 2", "disable 3"}));
    EXPECT_EQ(test_support::sent(*r.hub), c.wire);
    // The bulk gap still separates every motor from the next, failing ones included.
    std::lock_guard lk(r.log.mu);
    ASSERT_EQ(r.log.calls.size(), 3u);
    EXPECT_GE(r.log.calls[1].second - r.log.calls[0].second, 2ms);
    EXPECT_GE(r.log.calls[2].second - r.log.calls[1].second, 2ms);
  }
}

TEST(CoreDevices, DisableAllGoesOnPastAFailedSend) {
  Rig r;
  for (uint16_t id : {1, 2, 3}) r.add(id);
  // Only the first send fails: motor 1's disable is lost, motors 2 and 3 still go out, and the
  // injected error comes back unchanged.
  r.hub->fail_sends(MotorError::io("No buffer space available (os error 105)"), 1);
  auto res = r.core->disable_all();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), MotorError::io("No buffer space available (os error 105)"));
  EXPECT_EQ(test_support::sent(*r.hub),
            (std::vector<std::string>{"102#FF FF FF FF FF FF FF FD", "103#FF FF FF FF FF FF FF FD"}));
}

TEST(CoreDevices, PoisonedDevicesLock) {
  Rig r;
  r.add(1);
  // Stopping the worker first keeps it from tripping over the poisoned lock and leaves the
  // one-shot poll as the only reader.
  ASSERT_TRUE(r.core->stop_polling_thread());
  test_support::poison_lock(*r.core, "devices");
  auto d = std::make_shared<FakeDevice>(2, 0x12, r.core->bus());
  for (auto res : {r.core->add_device(d), r.core->enable_all()}) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), MotorErrorKind::Io);
    EXPECT_EQ(res.error().text(), "devices lock poisoned");
  }
  EXPECT_TRUE(r.core->poll_feedback_once());  // nothing pending: the map is never needed
  auto sorted = r.core->sorted_devices();
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error().text(), "devices lock poisoned");
  // With a frame pending, routing needs the device map, so the one-shot poll now fails.
  r.hub->inject(std_frame(0x11, {1}));
  auto once = r.core->poll_feedback_once();
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().text(), "devices lock poisoned");
}

TEST(CoreDevices, PollingThreadStopsOnPoisonedDevicesLockWithItsLine) {
  Rig r;
  r.add(1);
  testing::internal::CaptureStderr();
  // The worker ends on a poisoned devices lock with a single stderr line, and stop_polling_thread
  // still succeeds on the finished thread.
  test_support::poison_lock(*r.core, "devices");
  r.hub->inject(std_frame(0x11, {1}));
  EXPECT_TRUE(eventually([&] { return !r.core->polling(); }));
  EXPECT_TRUE(r.core->stop_polling_thread());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[motor_core] polling worker: devices lock poisoned, stopping\n");
}

TEST(CoreDevices, DeviceThatThrowsPoisonsItsOwnLockWithoutEndingTheProcess) {
  Rig r;
  auto d = r.add(1);
  // A throw inside feedback handling ends polling without terminating the process.
  d->throw_on_feedback = true;
  r.hub->inject(std_frame(0x11, {1}));
  EXPECT_TRUE(eventually([&] { return !r.core->polling(); }));
  EXPECT_EQ(d->frames(), -1);  // its "state" lock now reports the failed holder
  // The controller itself is still usable: a new device restarts polling.
  EXPECT_TRUE(r.core->add_device(std::make_shared<FakeDevice>(2, 0x12, r.core->bus())));
  EXPECT_TRUE(r.core->polling());
}

TEST(CoreLifecycle, CloseAndShutdown) {
  Rig r;
  auto d = r.add(1);
  ASSERT_TRUE(r.core->shutdown());  // disables, then shuts the bus down
  EXPECT_FALSE(r.core->polling());
  EXPECT_EQ(r.log.names(), (std::vector<std::string>{"disable 1"}));
  // After shutdown the bus itself refuses sends.
  auto res = r.core->bus()->send(std_frame(1, {}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "socket already closed");
  Rig c;
  c.add(1);
  EXPECT_TRUE(c.core->close_bus());
  // A second close_bus succeeds too.
  EXPECT_TRUE(c.core->close_bus());
  EXPECT_TRUE(c.log.names().empty());  // close_bus does not disable
}

TEST(CoreLifecycle, ShutdownDisablesTheMotorsAfterOneThatFailsAndStillShutsTheBusDown) {
  Rig r;
  for (uint16_t id : {1, 2, 3}) r.add(id);
  // The first send fails, so motor 1's disable is lost, yet motors 2 and 3 are still disabled and
  // the bus still closes.
  r.hub->fail_sends(MotorError::io("No buffer space available (os error 105)"), 1);
  EXPECT_TRUE(r.core->shutdown());  // what shutdown answers does not change
  EXPECT_FALSE(r.core->polling());
  EXPECT_EQ(test_support::sent(*r.hub),
            (std::vector<std::string>{"102#FF FF FF FF FF FF FF FD", "103#FF FF FF FF FF FF FF FD"}));
  auto res = r.core->bus()->send(std_frame(1, {}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "socket already closed");
}

TEST(VendorControllerTest, AddMotorRegistersBeforeReturningAndRefusesDuplicates) {
  auto hub = SimBusHub::create();
  VendorController<FakeDevice> vc(hub->endpoint());
  // Returns a builder that makes a fake on whatever bus the controller hands it.
  auto build = [](uint16_t id) {
    return [id](CanBusPtr bus) -> Result<std::shared_ptr<FakeDevice>> {
      return std::make_shared<FakeDevice>(id, static_cast<uint16_t>(0x10 + id), std::move(bus));
    };
  };
  // A builder error is passed through as is and nothing is registered.
  auto bad = vc.add_motor_with(9, [](CanBusPtr) -> Result<std::shared_ptr<FakeDevice>> {
    return fail(MotorError::invalid_argument("unknown model"));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown model");
  EXPECT_FALSE(vc.core().polling());  // a failed first motor starts no thread
  auto m = vc.add_motor_with(1, build(1));
  ASSERT_TRUE(m);
  auto dup = vc.add_motor_with(1, build(1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "device with motor_id 1 already exists");
  EXPECT_EQ(*vc.motor_count(), 1u);
  // The motor was given the paced bus.
  ASSERT_TRUE((*m)->enable());
  EXPECT_EQ(hub->sent_frames().size(), 1u);
  hub->inject(std_frame(0x11, {3}));
  EXPECT_TRUE(eventually([&] { return (*m)->frames() == 1; }));
  // Poisoning the vendor controller's own motors lock makes motor_count fail with a lock error.
  test_support::poison_lock(vc, "motors");
  auto c = vc.motor_count();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "motors lock poisoned");
}
