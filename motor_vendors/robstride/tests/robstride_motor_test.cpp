// The RobStride driver end to end: RobstrideController on the simulated bus with a simulated
// motor, asserting the exact frames on the wire, the texts returned and the waits.
#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "robstride_test_rig.hpp"
#include "test_support/lock_access.hpp"

// The driver's named locks, for the tests of what it reports when one is left broken.
template <>
struct motor_core::TestAccess<motor_vendor_robstride::RobstrideMotor> {
  // std::tie yields references, so the test helpers reach the driver's own state_, fault_report_,
  // ping_reply_ and param_state_ rather than copies of them.
  static auto locks(motor_vendor_robstride::RobstrideMotor& m) { return std::tie(m.state_, m.fault_report_, m.ping_reply_, m.param_state_); }
};

namespace motor_vendor_robstride {
// This lets gtest print a ParameterValue in failure messages as, for example, F32(1.5).
inline void PrintTo(const ParameterValue& v, std::ostream* os) { *os << to_string(v); }
}  // namespace motor_vendor_robstride

namespace {

using namespace robstride_test;
using namespace motor_vendor_robstride;
using motor_core::MotorError;
using motor_core::MotorErrorKind;
using test_support::ext_frame;
using test_support::SimBusHub;
using test_support::SimRobstride;
using test_support::std_frame;
using test_support::unhex;

// An all-zero 8-byte payload, written in the hex text form the rig logs frames in.
const std::string kZeros = "00 00 00 00 00 00 00 00";

// Every refusal is InvalidArgument with an exact text. motor_id must be in 1..255 and the feedback
// id in 0..255, and the motor id is checked first. Model names match case-sensitively, so "RS-00",
// "auto" and the empty string are all refused.
TEST(RobstrideController, AddMotorRefusals) {
  struct Case {
    uint16_t id, fb;
    const char* model;
    const char* text;
  };
  constexpr Case kCases[] = {
      {0, 0xFD, "rs-00", "RobStride motor_id must be in 1..255, got 0"},
      {256, 0xFD, "rs-00", "RobStride motor_id must be in 1..255, got 256"},
      {1, 256, "rs-00", "RobStride feedback_id/host_id must be in 0..255, got 256"},
      {0, 300, "rs-09", "RobStride motor_id must be in 1..255, got 0"},  // id checked first
      {1, 300, "rs-09", "RobStride feedback_id/host_id must be in 0..255, got 300"},
      {1, 0xFD, "RS-00", "unknown RobStride model: RS-00"},
      {1, 0xFD, "auto", "unknown RobStride model: auto"},
      {1, 0xFD, "", "unknown RobStride model: "},
  };
  auto hub = SimBusHub::create();
  RobstrideController ctl(hub->endpoint());
  for (const auto& c : kCases) {
    auto r = ctl.add_motor(c.id, c.fb, c.model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_FALSE(ctl.core().polling());  // nothing registered, no thread
  EXPECT_EQ(*ctl.motor_count(), 0u);

  // Valid edges are accepted and nothing is sent when a motor is created.
  for (uint16_t id : {1, 255}) ASSERT_TRUE(ctl.add_motor(id, 0, "rs-06"));
  // Creating motors at ids 1 and 255 sends no frame. A second motor 1 is refused even with another
  // host and model, and the count stays at 2.
  EXPECT_TRUE(hub->sent_frames().empty());
  auto dup = ctl.add_motor(1, 0xFD, "rs-00");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "device with motor_id 1 already exists");
  EXPECT_EQ(*ctl.motor_count(), 2u);
}

// A nonexistent interface name makes both constructors return an error instead of a controller.
TEST(RobstrideController, OpeningAMissingInterfaceFails) {
  EXPECT_FALSE(RobstrideController::new_socketcan("qmnosuch0"));
  EXPECT_FALSE(RobstrideController::new_socketcanfd("qmnosuch0"));
}

// Rig(0x7F) places the motor at id 0x7F. latest_state stays empty until the first status frame
// arrives.
TEST(RobstrideMotor, EnableMitDisableOnTheWire) {
  Rig rig(0x7F);
  auto& m = *rig.motor;
  EXPECT_EQ(m.vendor(), "robstride");
  EXPECT_EQ(m.model(), "rs-00");
  EXPECT_FALSE(m.latest_state());

  // enable returns only after the simulator's status reply, whose id carries device 0x7F and host
  // FD in its low bytes. Raw temperature 400 decodes to 40.0.
  ASSERT_TRUE(m.enable());
  EXPECT_TRUE(rig.sim->enabled());
  auto st = m.latest_state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->arbitration_id, 0x02807FFDu);  // mode 2 (running) in bits 23..22
  EXPECT_EQ(st->device_id, 0x7F);
  EXPECT_EQ(st->position, 0.0f);
  EXPECT_EQ(st->temperature, 40.0f);

  // The MIT frames carry the torque code in id bits 8..23: x0100007F holds code 0 and x017FFF7F
  // holds 7FFF. The payload holds position, velocity, kp and kd.
  ASSERT_TRUE(m.send_cmd_mit(std::bit_cast<float>(0x41490FDBu), 0, 0, 5, -17));
  ASSERT_TRUE(m.send_cmd_mit(1000, 0, -3, 0, 0));
  ASSERT_TRUE(m.disable());
  EXPECT_FALSE(rig.sim->enabled());

  const std::vector<std::string> want{
      "x0300FD7F#" + kZeros,
      "x0100007F#FF FE 7F FF 00 00 FF FF",  // +p_max, kd max, torque -t_max: torque code 0
      "x017FFF7F#FF FE 7F FF 00 00 00 00",  // position clamps to p_max, negative kp to 0
      "x0400FD7F#" + kZeros,
  };
  EXPECT_EQ(rig.sent(), want);
  // The simulated motor decoded the same codes from the wire.
  auto mit = rig.sim->last_mit();
  ASSERT_TRUE(mit);
  EXPECT_EQ(mit->position, 0xFFFE);
  EXPECT_EQ(mit->torque, 0x7FFF);
}

// The same command gives different codes on different models because each has its own maxima. A
// velocity at half of v_max gives 1.5 * 32767 = 49150.5, which truncates to BF FE. A gain at half
// its maximum truncates to 7F FF, and rs-06 at its maxima gives FF FF for both gains.
TEST(RobstrideMotor, MitScalesWithTheModel) {
  struct Case {
    const char* model;
    float kp, kd, vel;
    const char* frame;
  };
  constexpr Case kCases[] = {
      {"rs-00", 250, 2.5f, 25, "x017FFF01#7F FF BF FE 7F FF 7F FF"},
      {"rs-03", 2500, 50, 25, "x017FFF01#7F FF BF FE 7F FF 7F FF"},  // kp 5000, kd 100, v 50
      {"rs-03", 500, 10, 0, "x017FFF01#7F FF 7F FF 19 99 19 99"},
      {"rs-04", 0, 0, 7.5f, "x017FFF01#7F FF BF FE 00 00 00 00"},   // v_max 15
      {"rs-06", 5000, 100, 20, "x017FFF01#7F FF FF FE FF FF FF FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    Rig rig(1, 0xFD, c.model);
    ASSERT_TRUE(rig.motor->send_cmd_mit(0, c.vel, c.kp, c.kd, 0));
    ASSERT_EQ(rig.sent().size(), 1u);
    EXPECT_EQ(rig.sent()[0], c.frame);
  }
}

// host_ids lists feedback_id first, then FD, FF and FE. FD is listed once when it is the feedback
// id, but FF and FE are not deduplicated and appear twice.
TEST(RobstrideMotor, HostIdOrder) {
  struct Case {
    uint16_t fb;
    std::vector<uint16_t> hosts;
  };
  const Case kCases[] = {
      {0x11, {0x11, 0xFD, 0xFF, 0xFE}}, {0xFD, {0xFD, 0xFF, 0xFE}}, {0xFF, {0xFF, 0xFD, 0xFF, 0xFE}},
      {0xFE, {0xFE, 0xFD, 0xFF, 0xFE}}, {0x00, {0x00, 0xFD, 0xFF, 0xFE}},
  };
  for (const auto& c : kCases) {
    auto m = RobstrideMotor::create(1, c.fb, "rs-00", SimBusHub::create()->endpoint());
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->host_ids(), c.hosts) << c.fb;
  }
}

// With the simulator silent, every host id is tried in order. Control commands wait 240 ms per
// host, an explicit 50 ms is raised to 120 ms per host, and save waits 500 ms for any frame, so
// the minimum time is the number of hosts times the wait: 3 * 240 = 720, 4 * 240 = 960, 4 * 120 =
// 480 and 3 * 500 = 1500.
TEST(RobstrideMotor, UnansweredCommandsTryEveryHostThenTimeOut) {
  struct Case {
    const char* what;
    uint16_t fb;
    std::function<motor_core::Status(RobstrideMotor&)> op;
    std::vector<std::string> frames;
    double min_ms;
    const char* text;
  };
  const Case kCases[] = {
      {"enable, factory host", 0xFD, [](RobstrideMotor& m) { return m.enable(); },
       {"x0300FD01#" + kZeros, "x0300FF01#" + kZeros, "x0300FE01#" + kZeros}, 720,
       "control ack timeout: comm_type=3"},
      {"enable, own host first", 0x11, [](RobstrideMotor& m) { return m.enable(); },
       {"x03001101#" + kZeros, "x0300FD01#" + kZeros, "x0300FF01#" + kZeros, "x0300FE01#" + kZeros}, 960,
       "control ack timeout: comm_type=3"},
      {"a 50 ms time-out still waits 120 ms per host", 0xFF,
       [](RobstrideMotor& m) { return m.send_with_status_ack(6, {1}, 1, std::chrono::milliseconds(50)); },
       {"x0600FF01#01", "x0600FD01#01", "x0600FF01#01", "x0600FE01#01"}, 480, "control ack timeout: comm_type=6"},
      {"save waits 500 ms per host for any frame", 0xFD, [](RobstrideMotor& m) { return m.save_parameters(); },
       {"x1600FD01#01 02 03 04 05 06 07 08", "x1600FF01#01 02 03 04 05 06 07 08",
        "x1600FE01#01 02 03 04 05 06 07 08"},
       1500, "response ack timeout: comm_type=22"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Rig rig(1, c.fb);
    rig.sim->set_silent(true);
    const auto t0 = Clock::now();
    auto r = c.op(*rig.motor);
    const double took = ms_since(t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Timeout);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(rig.sent(), c.frames);
    EXPECT_GE(took, c.min_ms);
    // kSlack bounds how much longer than the minimum a call may take.
    EXPECT_LT(took, c.min_ms + kSlack);
    // The motor stays usable after a time-out.
    rig.sim->set_silent(false);
    EXPECT_TRUE(rig.motor->enable());
  }
}

// Only host FE answers, so three 240 ms waits pass before the fourth attempt succeeds.
TEST(RobstrideMotor, AckArrivesOnALaterHost) {
  Rig rig(1, 0x11);
  rig.sim->answer_hosts({0xFE});
  const auto t0 = Clock::now();
  ASSERT_TRUE(rig.motor->enable());
  const double took = ms_since(t0);
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x03001101#" + kZeros, "x0300FD01#" + kZeros,
                                                  "x0300FF01#" + kZeros, "x0300FE01#" + kZeros}));
  EXPECT_GE(took, 3 * 240.0);
  EXPECT_LT(took, 3 * 240.0 + kSlack);
}

// A send failure returns its own Io error at once instead of moving on to the next host, and
// nothing reaches the log.
TEST(RobstrideMotor, SendErrorEndsTheFallbackAtOnce) {
  Rig rig;
  rig.hub->fail_sends(MotorError::io("socketcan write failed: boom"));
  const auto t0 = Clock::now();
  auto r = rig.motor->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(r.error().text(), "socketcan write failed: boom");
  EXPECT_LT(ms_since(t0), 500.0);
  EXPECT_TRUE(rig.sent().empty());
}

// ping raises the 10 ms time-out to 120 ms per host. The reply's low id byte names FE as the
// answering host, and its payload becomes the unique id.
TEST(RobstrideMotor, PingFallsBackThroughTheHostIds) {
  Rig rig(1, 0x11);
  rig.sim->answer_hosts({0xFE});
  const auto t0 = Clock::now();
  auto r = rig.motor->ping(std::chrono::milliseconds(10));  // raised to 120 ms per host
  const double took = ms_since(t0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->device_id, 1);
  EXPECT_EQ(r->responder_id, 0xFE);
  EXPECT_EQ(test_support::hex(r->unique_id), "10 32 54 76 98 BA DC FE");
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x00001101#" + kZeros, "x0000FD01#" + kZeros,
                                                  "x0000FF01#" + kZeros, "x0000FE01#" + kZeros}));
  EXPECT_GE(took, 3 * 120.0);
  EXPECT_LT(took, 3 * 120.0 + kSlack);
}

// The send to host 0x11 fails and is skipped. FD then waits the full 200 ms, which is kept because
// it exceeds the 120 ms floor, and FF answers.
TEST(RobstrideMotor, PingKeepsALongerCallerTimeOutAndDropsSendErrors) {
  Rig rig(1, 0x11);
  rig.sim->answer_hosts({0xFF});
  rig.hub->fail_sends(MotorError::io("boom"));  // the first attempt fails to send; the next goes on
  const auto t0 = Clock::now();
  auto r = rig.motor->ping(std::chrono::milliseconds(200));
  const double took = ms_since(t0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x0000FD01#" + kZeros, "x0000FF01#" + kZeros}));
  EXPECT_GE(took, 200.0);
  EXPECT_LT(took, 200.0 + kSlack);
}

// A host id above 255 is refused before anything is sent.
TEST(RobstrideMotor, PingTimeOutTexts) {
  Rig rig;
  rig.sim->set_silent(true);
  auto bad = rig.motor->ping_with_host_id(256, std::chrono::milliseconds(10));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), MotorErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().text(), "RobStride feedback_id/host_id must be in 0..255, got 256");
  EXPECT_TRUE(rig.sent().empty());

  auto t0 = Clock::now();
  // The single-host form waits only the given 30 ms, and its text names the host.
  auto one = rig.motor->ping_with_host_id(0xA, std::chrono::milliseconds(30));  // no minimum here
  double took = ms_since(t0);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), MotorErrorKind::Timeout);
  EXPECT_EQ(one.error().text(), "ping 1 timed out for host_id 0xA");
  EXPECT_GE(took, 30.0);
  EXPECT_LT(took, 100.0 + kSlack);

  t0 = Clock::now();
  // Pinging all hosts with 0 ms waits 120 ms on each of the three hosts, and the text names no
  // host.
  auto all = rig.motor->ping(std::chrono::milliseconds(0));
  took = ms_since(t0);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "ping 1 timed out");
  EXPECT_GE(took, 3 * 120.0);
}

// set_device_id refuses 0 with nothing sent. Otherwise it pings to learn the unique id, then sends
// a type-7 frame whose second id byte is the new id and whose payload is that unique id.
TEST(RobstrideMotor, SetDeviceId) {
  {
    Rig rig;
    auto r = rig.motor->set_device_id(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), "RobStride new_device_id must be in 1..255, got 0");
    EXPECT_TRUE(rig.sent().empty());
  }
  {
    Rig rig(1, 0x11);
    rig.sim->answer_hosts({0xFD});
    ASSERT_TRUE(rig.motor->set_device_id(5));
    // The change carries the host of feedback_id, whatever host answered the ping.
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x00001101#" + kZeros, "x0000FD01#" + kZeros,
                                                    "x07051101#10 32 54 76 98 BA DC FE"}));
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.motor->set_device_id(0xC8));
    EXPECT_EQ(rig.sent().back(), "x07C8FD01#10 32 54 76 98 BA DC FE");
    EXPECT_EQ(rig.sim->motor_id(), 0xC8);
    EXPECT_EQ(rig.motor->motor_id(), 1);  // callers build a new motor for the new id
  }
  {
    // If the ping fails, its time-out text is returned and no change frame follows.
    Rig rig;
    rig.sim->set_silent(true);
    const auto t0 = Clock::now();
    auto r = rig.motor->set_device_id(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ping 1 timed out");
    EXPECT_GE(ms_since(t0), 3 * 140.0);
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x0000FD01#" + kZeros, "x0000FF01#" + kZeros,
                                                    "x0000FE01#" + kZeros}));
  }
}

// fault_frame(0x4005, 1) sets stall_overload, undervoltage and overtemperature plus the warning
// bit. The report is taken up asynchronously, so the test polls with eventually.
TEST(RobstrideMotor, FaultReportArrivesAndClearErrorEmptiesIt) {
  Rig rig(3);
  EXPECT_FALSE(rig.motor->latest_fault_report());
  rig.hub->inject(rig.sim->fault_frame(0x00004005, 0x00000001));
  ASSERT_TRUE(eventually([&] { return rig.motor->latest_fault_report().has_value(); }));
  auto f = *rig.motor->latest_fault_report();
  EXPECT_EQ(f.fault_raw, 0x4005u);
  EXPECT_EQ(f.warning_raw, 1u);
  EXPECT_TRUE(f.stall_overload);
  EXPECT_TRUE(f.undervoltage);
  EXPECT_TRUE(f.overtemperature);
  EXPECT_FALSE(f.driver_fault);
  EXPECT_TRUE(f.overtemperature_warning);

  // A fault report for another motor on the bus is not taken.
  rig.hub->inject(ext_frame(0x1500FD04, unhex("FF FF FF FF 00 00 00 00")));
  // clear_error sends type 4 with payload 01 and empties the cached report. The report injected
  // just before for motor 4 was ignored, so nothing reappears.
  ASSERT_TRUE(rig.motor->clear_error());
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x0400FD03#01 00 00 00 00 00 00 00"}));
  EXPECT_FALSE(rig.motor->latest_fault_report());

  // A failed clear leaves the report in place.
  rig.hub->inject(rig.sim->fault_frame(0x2, 0));
  ASSERT_TRUE(eventually([&] { return rig.motor->latest_fault_report().has_value(); }));
  rig.hub->fail_sends(MotorError::io("boom"));
  EXPECT_FALSE(rig.motor->clear_error());
  EXPECT_TRUE(rig.motor->latest_fault_report());
}

// set_zero_position first sends a type-6 frame and then writes 1 to 0x7029. The velocity target
// goes to 0x700A, and the active-report switch travels in byte 6 of a type-0x18 frame.
TEST(RobstrideMotor, ZeroSaveActiveReportAndVelocityTarget) {
  Rig rig;
  auto& m = *rig.motor;
  ASSERT_TRUE(m.set_zero_position());
  EXPECT_EQ(rig.sim->param(0x7029)->raw, 1u);
  ASSERT_TRUE(m.save_parameters());
  EXPECT_EQ(rig.sim->saves(), 1);
  ASSERT_TRUE(m.set_velocity_target(2.0f));
  ASSERT_TRUE(m.set_active_report(true));
  EXPECT_TRUE(rig.sim->active_report());

  // While active report is on, each tick yields status frames, so three ticks must raise
  // status_count by at least 3. Once it is switched off, tick yields none.
  const uint64_t before = m.status_count();
  for (int i = 0; i < 3; ++i)
    for (const auto& f : rig.sim->tick()) rig.hub->inject(f);
  ASSERT_TRUE(eventually([&] { return m.status_count() >= before + 3; }));

  ASSERT_TRUE(m.set_active_report(false));
  EXPECT_TRUE(rig.sim->tick().empty());
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{
                            "x0600FD01#01",
                            "x1200FD01#29 70 00 00 01 00 00 00",
                            "x1600FD01#01 02 03 04 05 06 07 08",
                            "x1200FD01#0A 70 00 00 00 00 00 40",
                            "x1800FD01#01 02 03 04 05 06 01 00",
                            "x1800FD01#01 02 03 04 05 06 00 00",
                        }));
}

// When the type-6 step times out across the hosts, the zero_sta write is never sent.
TEST(RobstrideMotor, ZeroingStopsWhenTheMotorDoesNotAnswer) {
  Rig rig;
  rig.sim->set_silent(true);
  auto r = rig.motor->set_zero_position();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "control ack timeout: comm_type=6");
  for (const auto& s : rig.sent()) EXPECT_EQ(s.substr(0, 3), "x06");  // no zero_sta write
}

// ---- parameters ----

TEST(RobstrideParameters, ReadsOfEveryType) {
  // Each read is one type-0x11 frame with the index in bytes 0..1. Index 0x1234 is not in the
  // table, so its reply decodes as U32 even though its bits would form a float.
  Rig rig;
  rig.sim->set_param_i8(0x7005, -3);
  rig.sim->set_param_u8(0x7029, 0xAB);
  rig.sim->set_param_u16(0x7026, 0xBEEF);
  rig.sim->set_param_u32(0x7028, 0x12345678);
  rig.sim->set_param_f32(0x7019, 1.5f);
  rig.sim->set_param_u32(0x1234, 0x3F800000);  // not in the driver's table: read as U32
  struct Case {
    uint16_t index;
    ParameterValue want;
    const char* frame;
  };
  const Case kCases[] = {
      {0x7005, ParameterValue::I8(-3), "x1100FD01#05 70 00 00 00 00 00 00"},
      {0x7029, ParameterValue::U8(0xAB), "x1100FD01#29 70 00 00 00 00 00 00"},
      {0x7026, ParameterValue::U16(0xBEEF), "x1100FD01#26 70 00 00 00 00 00 00"},
      {0x7028, ParameterValue::U32(0x12345678), "x1100FD01#28 70 00 00 00 00 00 00"},
      {0x7019, ParameterValue::F32(1.5f), "x1100FD01#19 70 00 00 00 00 00 00"},
      {0x1234, ParameterValue::U32(0x3F800000), "x1100FD01#34 12 00 00 00 00 00 00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.frame);
    rig.hub->clear_log();
    auto r = rig.motor->get_parameter(c.index, kAnswered);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(rig.sent(), std::vector<std::string>{c.frame});
  }
  // The typed getters return the bare value when the table type matches.
  auto i8 = rig.motor->get_parameter_i8(0x7005, kAnswered);
  ASSERT_TRUE(i8);
  EXPECT_EQ(*i8, -3);
  auto f32 = rig.motor->get_parameter_f32(0x7019, kAnswered);
  ASSERT_TRUE(f32);
  EXPECT_EQ(*f32, 1.5f);
}

// A typed getter whose type differs from the table's fails with a Protocol error and does no
// conversion.
TEST(RobstrideParameters, TypedReadsRefuseOtherTypes) {
  Rig rig;
  rig.sim->set_param_f32(0x7019, 1.5f);
  auto a = rig.motor->get_parameter_i8(0x7019, kAnswered);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), MotorErrorKind::Protocol);
  EXPECT_EQ(a.error().text(), "parameter 0x7019 is not i8");
  auto b = rig.motor->get_parameter_f32(0x7005, kAnswered);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), MotorErrorKind::Protocol);
  EXPECT_EQ(b.error().text(), "parameter 0x7005 is not f32");
}

// The single-host read keeps the caller's 20.5 ms and prints it as 20.5ms. The all-hosts read
// raises 10 ms to 150 ms on each of four hosts, but its text still reports 10ms.
TEST(RobstrideParameters, ReadTimeOuts) {
  Rig rig(1, 0x11);
  rig.sim->set_silent(true);
  auto bad = rig.motor->get_parameter_with_host_id(0x7019, 256, std::chrono::milliseconds(10));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "RobStride feedback_id/host_id must be in 0..255, got 256");
  EXPECT_TRUE(rig.sent().empty());

  auto t0 = Clock::now();
  auto one = rig.motor->get_parameter_with_host_id(0x7019, 0xFD, std::chrono::microseconds(20500));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), MotorErrorKind::Timeout);
  EXPECT_EQ(one.error().text(), "parameter 0x7019 not received within 20.5ms for host_id 0xFD");
  EXPECT_GE(ms_since(t0), 20.5);

  rig.hub->clear_log();
  t0 = Clock::now();
  auto all = rig.motor->get_parameter(0x7005, std::chrono::milliseconds(10));
  const double took = ms_since(t0);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), MotorErrorKind::Timeout);
  EXPECT_EQ(all.error().text(), "parameter 0x7005 not received within 10ms");
  EXPECT_GE(took, 4 * 150.0);
  EXPECT_LT(took, 4 * 150.0 + kSlack);
  const std::string req = "#05 70 00 00 00 00 00 00";
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x11001101" + req, "x1100FD01" + req, "x1100FF01" + req,
                                                  "x1100FE01" + req}));
}

// Replies are matched by index. The run-mode reply that arrives during the position read is stored
// under 0x7005, and the position read waits until its own reply comes at 200 ms.
TEST(RobstrideParameters, LateReplyNeverBecomesTheNextReadsValue) {
  Rig rig;
  rig.sim->set_param_i8(0x7005, 2);
  rig.sim->set_param_f32(0x7019, 1.5f);
  rig.sim->set_param_reply_delay(0x7005, std::chrono::milliseconds(80));
  rig.sim->set_param_reply_delay(0x7019, std::chrono::milliseconds(200));

  // The run-mode read gives up before its reply; the reply then arrives while the position read
  // is pending, and must not be taken as the position.
  auto first = rig.motor->get_parameter_with_host_id(0x7005, 0xFD, std::chrono::milliseconds(20));
  ASSERT_FALSE(first);
  const auto t0 = Clock::now();
  auto second = rig.motor->get_parameter_with_host_id(0x7019, 0xFD, kAnswered);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, ParameterValue::F32(1.5f));
  EXPECT_GE(ms_since(t0), 200.0);
  // The late reply is kept under its own index.
  EXPECT_EQ(rig.motor->cached_parameter(0x7005), ParameterValue::I8(2));

  // The same when the second read never gets an answer: it times out instead of returning the
  // late value.
  rig.sim->set_param_reply_delay(0x7019, std::chrono::milliseconds(0));
  // Only FD answers now, so the read on FE gets no reply of its own. The delayed 0x7005 reply that
  // arrives meanwhile must not satisfy it.
  rig.sim->answer_hosts({0xFD});
  ASSERT_FALSE(rig.motor->get_parameter_with_host_id(0x7005, 0xFD, std::chrono::milliseconds(20)));
  auto third = rig.motor->get_parameter_with_host_id(0x7019, 0xFE, std::chrono::milliseconds(150));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "parameter 0x7019 not received within 150ms for host_id 0xFE");
}

TEST(RobstrideParameters, WritesWithoutAcknowledgement) {
  // The test runs only when write_ack_timeout is zero, the mode in which each write is exactly one
  // frame with no wait.
  if (write_ack_timeout().count() != 0) GTEST_SKIP() << "QUILLOMARIN_ROBSTRIDE_WRITE_ACK_TIMEOUT_MS is set";
  Rig rig(1, 0x11);
  rig.sim->set_param_u16(0x7026, 0);
  rig.sim->set_param_u32(0x7028, 0);
  rig.sim->set_param_f32(0x7016, 0);
  struct Case {
    uint16_t index;
    ParameterValue value;
    const char* frame;
  };
  // I8 -1 goes out as FF followed by zeros, U16 and U32 are little-endian from byte 4, and F32 is
  // the raw bit pattern.
  const Case kCases[] = {
      {0x7005, ParameterValue::I8(-1), "x12001101#05 70 00 00 FF 00 00 00"},
      {0x7029, ParameterValue::U8(7), "x12001101#29 70 00 00 07 00 00 00"},
      {0x7026, ParameterValue::U16(0x1234), "x12001101#26 70 00 00 34 12 00 00"},
      {0x7028, ParameterValue::U32(0xA1B2C3D4), "x12001101#28 70 00 00 D4 C3 B2 A1"},
      {0x7016, ParameterValue::F32(-0.5f), "x12001101#16 70 00 00 00 00 00 BF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.frame);
    rig.hub->clear_log();
    ASSERT_TRUE(rig.motor->write_parameter(c.index, c.value));
    EXPECT_EQ(rig.sent(), std::vector<std::string>{c.frame});
    // Read back through the motor: the simulated store took the typed value.
    auto back = rig.motor->get_parameter(c.index, kAnswered);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.value);
  }
  // Unacknowledged writes go out once, even to a silent motor.
  rig.sim->set_silent(true);
  rig.hub->clear_log();
  const auto t0 = Clock::now();
  ASSERT_TRUE(rig.motor->write_parameter(0x700A, ParameterValue::F32(2.0f)));
  // Finishing in under a second shows that no acknowledgement wait or host fallback took place.
  EXPECT_LT(ms_since(t0), 1000.0);
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"x12001101#0A 70 00 00 00 00 00 40"});
}

// A type mismatch, even U8 for an I8 parameter, and an unknown index are both refused before any
// frame is sent.
TEST(RobstrideParameters, WriteRefusalsSendNothing) {
  Rig rig;
  struct Case {
    uint16_t index;
    ParameterValue value;
    const char* text;
  };
  const Case kCases[] = {
      {0x7005, ParameterValue::F32(1.0f), "type mismatch for parameter 0x7005"},
      {0x7005, ParameterValue::U8(1), "type mismatch for parameter 0x7005"},
      {0x1234, ParameterValue::U32(0), "unknown RobStride parameter 0x1234"},
  };
  for (const auto& c : kCases) {
    auto r = rig.motor->write_parameter(c.index, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(rig.sent().empty());
}

// When the read mode already matches, that single read is all that is sent. Otherwise one stop
// frame (type 4) is sent, then the mode is written and read back. A mismatch repeats the write and
// read up to three pairs in all before a Protocol error, and the motor is left stopped.
TEST(RobstrideParameters, EnsureControlMode) {
  const std::string read = "x1100FD01#05 70 00 00 00 00 00 00";
  {
    Rig rig;
    rig.sim->set_param_i8(0x7005, 2);
    ASSERT_TRUE(rig.motor->ensure_control_mode(2, kAnswered));
    EXPECT_EQ(rig.sent(), std::vector<std::string>{read});
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.motor->enable());
    rig.hub->clear_log();
    ASSERT_TRUE(rig.motor->ensure_control_mode(2, kAnswered));
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{read, "x0400FD01#" + kZeros,
                                                    "x1200FD01#05 70 00 00 02 00 00 00", read}));
    EXPECT_EQ(rig.sim->param(0x7005)->raw, 2u);
    EXPECT_FALSE(rig.sim->enabled());  // left stopped
  }
  {
    Rig rig;
    rig.sim->set_drop_writes(true);
    auto r = rig.motor->ensure_control_mode(2, kAnswered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Protocol);
    EXPECT_EQ(r.error().text(), "control mode verify failed: expected 2, got Some(0), last_error=None");
    const std::string write = "x1200FD01#05 70 00 00 02 00 00 00";
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{read, "x0400FD01#" + kZeros, write, read, write, read, write,
                                                    read}));
  }
}

// Optional values print as Some(...) or None. last_error is quoted with double quotes, and
// embedded quotes and backslashes are escaped.
TEST(RobstrideParameters, ControlModeErrorText) {
  struct Case {
    int8_t mode;
    std::optional<int8_t> observed;
    std::optional<std::string> last;
    const char* text;
  };
  const Case kCases[] = {
      {2, 0, std::nullopt, "control mode verify failed: expected 2, got Some(0), last_error=None"},
      {-1, std::nullopt, "parameter 0x7005 not received within 150ms",
       "control mode verify failed: expected -1, got None, last_error=Some(\"parameter 0x7005 not received within "
       "150ms\")"},
      {5, -3, "a \"quoted\" \\ path", R"(control mode verify failed: expected 5, got Some(-3), last_error=Some("a \"quoted\" \\ path"))"},
  };
  for (const auto& c : kCases) EXPECT_EQ(control_mode_verify_error(c.mode, c.observed, c.last), c.text);
}

// ---- feedback routing ----

TEST(RobstrideFeedback, AcceptsOnlyItsOwnReplyTypes) {
  // Only extended frames with this motor's id (0x21) in bits 8..15 are accepted, and only as ping
  // reply, status, parameter reply or fault report. Save echoes, MIT commands, other motors'
  // frames and standard frames are all rejected.
  auto m = *RobstrideMotor::create(0x21, 0xFD, "rs-00", SimBusHub::create()->endpoint());
  struct Case {
    motor_core::CanFrame frame;
    bool accepted;
  };
  const Case kCases[] = {
      {ext_frame(0x000021FE, {}), true},            // ping reply
      {ext_frame(0x020021FD, {}), true},            // status
      {ext_frame(0x110021FD, {}), true},            // parameter reply
      {ext_frame(0x150021FD, {}), true},            // fault report
      {ext_frame(0x020022FD, {}), false},           // status of another motor
      {ext_frame(0x160021FD, {}), false},           // save echo
      {ext_frame(0x010021FD, {}), false},           // an MIT command
      {ext_frame(0x1F3F21FD, {}), false},
      {std_frame(0x021, unhex("00 00 00 00 00 00 00 00")), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(m->accepts_frame(c.frame), c.accepted) << test_support::describe(c.frame);
}

// Processing a frame while its cache lock is poisoned fails with Io "<name> lock poisoned". The
// frame is still counted, but status_count does not advance.
TEST(RobstrideFeedback, BrokenCacheLocksAreReportedNotFatal) {
  struct Case {
    const char* lock;
    motor_core::CanFrame frame;
  };
  const Case kCases[] = {
      {"state", ext_frame(0x020001FD, unhex("7F FF 7F FF 7F FF 01 90"))},
      {"ping reply", ext_frame(0x000001FE, unhex("01 02 03 04 05 06 07 08"))},
      {"param state", ext_frame(0x110001FD, unhex("05 70 00 00 01 00 00 00"))},
      {"fault report", ext_frame(0x150001FD, unhex("01 00 00 00 00 00 00 00"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lock);
    auto m = *RobstrideMotor::create(1, 0xFD, "rs-00", SimBusHub::create()->endpoint());
    test_support::poison_lock(*m, c.lock);
    auto r = m->process_feedback_frame(c.frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
    EXPECT_EQ(r.error().text(), std::string(c.lock) + " lock poisoned");
    EXPECT_EQ(m->frame_count(), 1u);
    EXPECT_EQ(m->status_count(), 0u);
  }
  auto m = *RobstrideMotor::create(1, 0xFD, "rs-00", SimBusHub::create()->endpoint());
  ASSERT_TRUE(m->process_feedback_frame(ext_frame(0x020001FD, unhex("7F FF 7F FF 7F FF 01 90"))));
  ASSERT_TRUE(m->process_feedback_frame(ext_frame(0x150001FD, unhex("01 00 00 00 00 00 00 00"))));
  // Reads through a poisoned state or fault lock return empty rather than an error. A parameter
  // read through a poisoned param lock fails with that lock's text.
  test_support::poison_lock(*m, "state");
  test_support::poison_lock(*m, "fault report");
  EXPECT_FALSE(m->latest_state());
  EXPECT_FALSE(m->latest_fault_report());
  test_support::poison_lock(*m, "param state");
  auto q = m->get_parameter_with_host_id(0x7005, 0xFD, std::chrono::milliseconds(10));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "param state lock poisoned");
}

}  // namespace
