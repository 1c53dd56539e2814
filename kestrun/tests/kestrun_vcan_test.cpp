// The C interface on real SocketCAN, inside the test VM: vcan0 is a classic interface, vcan1 one
// in CAN FD mode. Simulated motors answer from the other end of the same interface through a
// NodeHost; the tests drive them through kestrun.h and assert the frames the host received and
// the records and texts the library hands back.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.hpp"
#include "motor_core/bus.hpp"
#include "kestrun.h"
#include "test_support/node_host.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::describe;
using test_support::NodeHost;
using Frames = std::vector<std::string>;

// Float constants for pi and 2*pi. The HexFellow and HighTorque cases turn radians into turns with
// them, so kPi is half a turn and kTwoPi a whole one.
constexpr float kPi = 3.14159265f;
constexpr float kTwoPi = 6.2831855f;

// Copies the library's last error text into a std::string, so EXPECT_EQ compares the text and not
// the pointer. It is read right after a call has returned -1 or null.
std::string last_error() { return motor_last_error_message(); }

using test_support::eventually;

// Elapsed wall time in milliseconds as a double. It is used only as a lower bound with EXPECT_GE,
// to show that a failing call waited out its time-out instead of giving up early.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Time-out in ms for reads the simulated motor answers: they return as soon as the answer is in,
// so this is only room for the emulated, loaded machine, where the polling thread runs late.
constexpr uint32_t kAnswered = 5000;

// The far end of an interface: simulated motors behind a NodeHost on a socket of its own.
struct Far {
  // Opens an FD-capable socket or a classic one, depending on `fd`. If opening fails, the failure
  // is recorded as non-fatal and `host` stays null. Every test therefore asserts ok() first,
  // because attach, count and since dereference `host` without checking it.
  Far(const char* iface, bool fd) {
    auto bus = fd ? motor_core::open_socketcanfd(iface) : motor_core::open_can_bus(iface);
    if (!bus) {
      ADD_FAILURE() << "cannot open " << iface << " (these tests run inside can-vm): " << bus.error().text();
      return;
    }
    // From here the NodeHost owns the far end: it records every frame it receives and lets the
    // attached simulated motors answer them.
    host = std::make_unique<NodeHost>(*bus);
  }
  bool ok() const { return host != nullptr; }
  void attach(std::shared_ptr<test_support::SimNode> node) { host->attach(std::move(node)); }
  // A snapshot index into the received frames. Tests take it just before a call and pass it to
  // since or settled, so that only the frames that call produced are compared.
  std::size_t count() const { return host->received().size(); }
  // The frames received from index `from` on, once at least `n` have arrived (or time ran out).
  Frames since(std::size_t from, std::size_t n = 0) const {
    // Waits until `from + n` frames exist, but the result of the wait is ignored. On a time-out
    // the function still returns whatever has arrived, and the caller's EXPECT_EQ then shows the
    // difference. With n = 0 it returns at once.
    eventually([&] { return host->received().size() >= from + n; });
    Frames out;
    // The copy is taken after the wait, so frames that arrive while the wait is ending are
    // included too.
    const auto all = host->received();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(describe(all[i]));
    return out;
  }
  // The frames received from `from` on after the bus has been quiet for a moment: for asserting
  // that nothing (more) was sent.
  Frames settled(std::size_t from) const {
    // since(from) with n = 0 does not wait at all, so this fixed 150 ms sleep is the only chance a
    // stray frame has to show up before the result is compared with an empty list.
    std::this_thread::sleep_for(150ms);
    return since(from);
  }
  std::unique_ptr<NodeHost> host;
};

// One call and the text it must record.
struct Refusal {
  // `what` labels the case in failure output. `call` returns the C status code. `text` must equal
  // the library's last error exactly.
  const char* what;
  std::function<int32_t()> call;
  std::string text;
};

// Each call must return -1 and leave exactly its text. The bus is checked only once, after the
// whole list. A frame from any case fails that final check without saying which case sent it.
void expect_refusals(const Far& far, const std::vector<Refusal>& cases) {
  const std::size_t before = far.count();
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(last_error(), c.text) << c.what;
  }
  // The check counts from the count taken before the first case, so the frames of all cases
  // together must be empty.
  EXPECT_EQ(far.settled(before), Frames{}) << "refusals must not touch the bus";
}

// The RobStride enable frame, with an all-zero payload. The pp and csp cases send it again between
// the run-mode write and the parameter writes, so it is named once here.
const std::string kRsEnable = "x0300FD01#00 00 00 00 00 00 00 00";
// Builds a RobStride parameter-write frame. The payload starts with the parameter index, low byte
// first; the typed write case shows 0x7016 as "16 70". The 32-bit value follows in bytes 4 to 7.
std::string rs_write(const char* bytes) { return std::string("x1200FD01#") + bytes; }

// ============================================================================ transports

// The first motor's vendor picks the socket, whichever constructor name made the controller.
TEST(KestrunVcanTransport, VendorDecidesTheSocket) {
  // Damiao speaks classic CAN, so the far end is the classic vcan0.
  Far far("vcan0", false);
  ASSERT_TRUE(far.ok());
  // The simulated motor's ids match the add call below, so it answers the frames the controller
  // sends.
  auto sim = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  far.attach(sim);

  // Damiao on a controller made with the FD name: a classic socket, so it works on vcan0.
  MotorController* fd_named = motor_controller_new_socketcanfd("vcan0");
  ASSERT_NE(fd_named, nullptr);
  // Adding a motor is where the vendor binds the controller and picks the socket type, even though
  // the controller was made with the FD name.
  MotorHandle* dm = motor_controller_add_damiao_motor(fd_named, 1, 0x11, "4310");
  ASSERT_NE(dm, nullptr) << last_error();
  std::size_t before = far.count();
  ASSERT_EQ(motor_handle_enable(dm), 0) << last_error();
  // The enable frame goes to the motor's id 0x001 with the fixed enable payload.
  EXPECT_EQ(far.since(before, 1), Frames{"001#FF FF FF FF FF FF FF FC"});
  MotorState st;
  // The Damiao reply is decoded on the library's own reader, so the state is polled until a record
  // appears.
  ASSERT_TRUE(eventually([&] { return motor_handle_get_state(dm, &st) == 0 && st.has_value == 1; }));
  EXPECT_EQ(st.arbitration_id, 0x11u);
  EXPECT_EQ(st.status_code, 1);

  // HexFellow on a controller made with the classic name: a CAN FD socket, which a classic
  // interface refuses to carry.
  MotorController* classic_named = motor_controller_new_socketcan("vcan0");
  ASSERT_NE(classic_named, nullptr);
  // Adding the motor succeeds. The wrong socket type only shows up when the first frame is
  // written.
  MotorHandle* hf = motor_controller_add_hexfellow_motor(classic_named, 1, 0, "hexfellow");
  ASSERT_NE(hf, nullptr) << last_error();
  before = far.count();
  // The FD write is rejected by the classic interface, and the OS error and the library's hint are
  // passed through word for word.
  EXPECT_EQ(motor_handle_enable(hf), -1);
  EXPECT_EQ(last_error(),
            "socketcanfd write failed: Invalid argument (os error 22) (hint: invalid argument; interface may not be "
            "in CAN-FD mode, run canfd_restart)");
  // Nothing reached the far end, which proves the failed write did not fall back to a classic
  // frame.
  EXPECT_EQ(far.settled(before), Frames{});

  motor_handle_free(hf);
  motor_controller_free(classic_named);
  motor_handle_free(dm);
  motor_controller_free(fd_named);
}

TEST(KestrunVcanTransport, BindingRules) {
  Far far("vcan0", false);
  ASSERT_TRUE(far.ok());
  // A refused first model still binds the controller and opens its bus.
  MotorController* c = motor_controller_new_socketcan("vcan0");
  ASSERT_NE(c, nullptr);
  // An unknown model is refused, but the controller is bound to RobStride all the same, as the
  // next add shows.
  EXPECT_EQ(motor_controller_add_robstride_motor(c, 1, 0xFD, "rs-99"), nullptr);
  EXPECT_EQ(last_error(), "unknown RobStride model: rs-99");
  // A Damiao motor is refused even though no RobStride motor was ever added.
  EXPECT_EQ(motor_controller_add_damiao_motor(c, 1, 0x11, "4310"), nullptr);
  EXPECT_EQ(last_error(), "controller already bound to RobStride; use a separate controller");
  const std::size_t before = far.count();
  // enable_all on a controller with no motors succeeds and sends nothing. This shows that the bus
  // opened by the binding carries no traffic of its own.
  EXPECT_EQ(motor_controller_enable_all(c), 0) << last_error();
  EXPECT_EQ(far.settled(before), Frames{});
  motor_controller_free(c);

  // `bind` adds the first motor and must succeed. `other` adds a motor of a different vendor to
  // the same controller and must be refused. The HexFellow case uses vcan1, the interface in CAN
  // FD mode.
  struct Case {
    std::function<MotorHandle*(MotorController*)> bind;
    std::function<MotorHandle*(MotorController*)> other;
    const char* iface;
    const char* text;
  };
  const Case cases[] = {
      {[](MotorController* x) { return motor_controller_add_damiao_motor(x, 1, 0x11, "4310"); },
       [](MotorController* x) { return motor_controller_add_robstride_motor(x, 2, 0xFD, "rs-00"); }, "vcan0",
       "controller already bound to Damiao; use a separate controller"},
      {[](MotorController* x) { return motor_controller_add_hexfellow_motor(x, 1, 0, "hexfellow"); },
       [](MotorController* x) { return motor_controller_add_damiao_motor(x, 2, 0x12, "4310"); }, "vcan1",
       "controller already bound to Hexfellow; use a separate controller"},
      {[](MotorController* x) { return motor_controller_add_myactuator_motor(x, 1, 0, "X8"); },
       [](MotorController* x) { return motor_controller_add_hightorque_motor(x, 2, 0, "ht"); }, "vcan0",
       "controller already bound to MyActuator; use a separate controller"},
      {[](MotorController* x) { return motor_controller_add_robstride_motor(x, 1, 0xFD, "rs-00"); },
       [](MotorController* x) { return motor_controller_add_myactuator_motor(x, 2, 0, "X8"); }, "vcan0",
       "controller already bound to RobStride; use a separate controller"},
      {[](MotorController* x) { return motor_controller_add_hightorque_motor(x, 1, 0, "ht"); },
       [](MotorController* x) { return motor_controller_add_hexfellow_motor(x, 2, 0, "hexfellow"); }, "vcan0",
       "controller already bound to HighTorque; use a separate controller"},
  };
  // Each case gets a fresh controller, so the binding from one case cannot leak into the next.
  // Only the texts are compared; no frame is expected here.
  for (const auto& k : cases) {
    MotorController* ctl = motor_controller_new_socketcan(k.iface);
    ASSERT_NE(ctl, nullptr);
    MotorHandle* h = k.bind(ctl);
    ASSERT_NE(h, nullptr) << last_error();
    EXPECT_EQ(k.other(ctl), nullptr);
    // The refusal names the vendor of the first motor, not the one being added.
    EXPECT_EQ(last_error(), k.text);
    motor_handle_free(h);
    motor_controller_free(ctl);
  }
}

// ============================================================================ RobStride

struct RobstrideBench {
  // A RobStride far end on vcan0 with simulated motor 1. The driver is added with host id 0xFD. If
  // the far end cannot open, ctl and motor stay null and each test stops at ASSERT_TRUE(b.motor).
  RobstrideBench() : far("vcan0", false), sim(std::make_shared<test_support::SimRobstride>(1)) {
    if (!far.ok()) return;
    far.attach(sim);
    ctl = motor_controller_new_socketcan("vcan0");
    motor = motor_controller_add_robstride_motor(ctl, 1, 0xFD, "rs-00");
    if (!motor) ADD_FAILURE() << "add: " << last_error();
  }
  // Frees the handle, then the controller. A test that frees the controller itself sets ctl to
  // null first.
  ~RobstrideBench() {
    motor_handle_free(motor);
    motor_controller_free(ctl);
  }
  Far far;
  std::shared_ptr<test_support::SimRobstride> sim;
  MotorController* ctl = nullptr;
  MotorHandle* motor = nullptr;
};

// One command, the status it must return, and the exact frames in the order they must reach the
// far end.
struct WireCase {
  const char* what;
  std::function<int32_t(MotorHandle*)> call;
  Frames frames;
};

// Each case counts from its own snapshot and waits for as many frames as it expects. A non-zero
// return stops the rest of the list, because ASSERT_EQ leaves the helper.
void expect_wire(const Far& far, MotorHandle* h, const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    const std::size_t before = far.count();
    ASSERT_EQ(c.call(h), 0) << c.what << ": " << last_error();
    // The comparison is exact, so extra frames that arrive before the expected number has been
    // seen also fail the case.
    EXPECT_EQ(far.since(before, c.frames.size()), c.frames) << c.what;
  }
}

TEST(KestrunVcanRobstride, CommandsOnTheWire) {
  RobstrideBench b;
  ASSERT_TRUE(b.motor);
  // NaN is passed as the speed limit below; the expected frames then contain no limit write at
  // all.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // The float values are IEEE single precision, written low byte first. For example, vel 3.0f is
  // 0x40400000, which becomes "00 00 40 40". The pos_vel limit -2 becomes 2.0f, "00 00 00 40", so
  // only the magnitude is written. CSP -0.5 becomes "00 00 00 BF". A can timeout of 500 is 0x01F4,
  // which becomes "F4 01". A u16 of 0x1234 becomes "34 12", and an i8 of -2 becomes "FE".
  const std::vector<WireCase> cases = {
      {"enable", motor_handle_enable, {kRsEnable}},
      // rs-00: position and torque clamp to their limits, kd to its maximum.
      {"mit",
       [](MotorHandle* h) { return motor_handle_send_mit(h, 1000, 0, 0, 100, -100); },
       {"x01000001#FF FE 7F FF 00 00 FF FF"}},
      {"vel keeps the run mode",
       [](MotorHandle* h) { return motor_handle_send_vel(h, 3.0f); },
       {rs_write("0A 70 00 00 00 00 40 40")}},
      {"pos_vel without limit",
       [](MotorHandle* h) { return motor_handle_send_pos_vel(h, 1.0f, 0.0f); },
       {rs_write("05 70 00 00 01 00 00 00"), rs_write("16 70 00 00 00 00 80 3F")}},
      {"pos_vel limit magnitude",
       [](MotorHandle* h) { return motor_handle_send_pos_vel(h, 1.0f, -2.0f); },
       {rs_write("05 70 00 00 01 00 00 00"), rs_write("17 70 00 00 00 00 00 40"), rs_write("16 70 00 00 00 00 80 3F")}},
      {"pos_vel NaN limit",
       [&](MotorHandle* h) { return motor_handle_send_pos_vel(h, -1.0f, kNaN); },
       {rs_write("05 70 00 00 01 00 00 00"), rs_write("16 70 00 00 00 00 80 BF")}},
      {"pp",
       [](MotorHandle* h) { return motor_handle_robstride_send_pos_vel_pp(h, 1.0f, 0.0f, 5.0f); },
       {rs_write("05 70 00 00 01 00 00 00"), kRsEnable, rs_write("25 70 00 00 00 00 A0 40"),
        rs_write("16 70 00 00 00 00 80 3F")}},
      {"csp",
       [](MotorHandle* h) { return motor_handle_robstride_send_pos_vel_csp(h, -0.5f, -3.0f); },
       {rs_write("05 70 00 00 05 00 00 00"), kRsEnable, rs_write("17 70 00 00 00 00 40 40"),
        rs_write("16 70 00 00 00 00 00 BF")}},
      {"can timeout",
       [](MotorHandle* h) { return motor_handle_set_can_timeout_ms(h, 500); },
       {rs_write("28 70 00 00 F4 01 00 00")}},
      {"active report on",
       [](MotorHandle* h) { return motor_handle_robstride_set_active_report(h, 7); },
       {"x1800FD01#01 02 03 04 05 06 01 00"}},
      {"active report off",
       [](MotorHandle* h) { return motor_handle_robstride_set_active_report(h, 0); },
       {"x1800FD01#01 02 03 04 05 06 00 00"}},
      {"clear_error", motor_handle_clear_error, {"x0400FD01#01 00 00 00 00 00 00 00"}},
      {"set_zero", motor_handle_set_zero_position, {"x0600FD01#01", rs_write("29 70 00 00 01 00 00 00")}},
      {"store", motor_handle_store_parameters, {"x1600FD01#01 02 03 04 05 06 07 08"}},
      {"typed write",
       [](MotorHandle* h) { return motor_handle_robstride_write_param_f32(h, 0x7016, 2.5f); },
       {rs_write("16 70 00 00 00 00 20 40")}},
      {"alias write",
       [](MotorHandle* h) { return motor_handle_robstride_param_write_i8(h, 0x7005, -2); },
       {rs_write("05 70 00 00 FE 00 00 00")}},
      {"u16 write",
       [](MotorHandle* h) { return motor_handle_robstride_write_param_u16(h, 0x7026, 0x1234); },
       {rs_write("26 70 00 00 34 12 00 00")}},
      {"disable", motor_handle_disable, {"x0400FD01#00 00 00 00 00 00 00 00"}},
  };
  // The cases run in order on one motor, starting with enable.
  expect_wire(b.far, b.motor, cases);

  // Feedback needs no request: the motor answers every command.
  const std::size_t before = b.far.count();
  // For RobStride, request_feedback succeeds and sends nothing, because state arrives in the
  // answers to commands.
  EXPECT_EQ(motor_handle_request_feedback(b.motor), 0) << last_error();
  EXPECT_EQ(b.far.settled(before), Frames{});
}

TEST(KestrunVcanRobstride, StateRecordAndModes) {
  RobstrideBench b;
  ASSERT_TRUE(b.motor);
  MotorState st;
  // The 0x5A fill makes every field non-zero. The zeros read back then prove that get_state wrote
  // the empty record itself, with has_value 0, before any frame had arrived.
  std::memset(&st, 0x5A, sizeof st);
  ASSERT_EQ(motor_handle_get_state(b.motor, &st), 0);
  EXPECT_EQ(st.has_value, 0);
  EXPECT_EQ(st.arbitration_id, 0u);
  EXPECT_EQ(st.t_mos, 0.0f);

  // Flags 0x21 are identifier bits 16 (undervoltage) and 21 (uncalibrated).
  b.sim->set_status_flags(0x21);
  // The enable acknowledgement carries the simulated flags, and its decoded record is in place by
  // the time the call returns.
  ASSERT_EQ(motor_handle_enable(b.motor), 0) << last_error();
  ASSERT_EQ(motor_handle_get_state(b.motor, &st), 0);
  EXPECT_EQ(st.has_value, 1);
  EXPECT_EQ(st.can_id, 1);
  // The flags 0x21, shifted up 16 bits, plus the running mark 0x80 give the 0xA1 in bits 16 to 23.
  EXPECT_EQ(st.arbitration_id, 0x02A101FDu);  // type 2, running, flags, motor 1, host 0xFD
  EXPECT_EQ(st.status_code, 0x21);
  EXPECT_EQ(st.pos, 0.0f);
  EXPECT_EQ(st.vel, 0.0f);
  EXPECT_EQ(st.torq, 0.0f);
  EXPECT_EQ(st.t_mos, 40.0f);
  EXPECT_EQ(st.t_rotor, 0.0f);

  // Mode 5 selects run mode 5: read, stop, write, read back.
  b.sim->set_param_i8(0x7005, 0);
  std::size_t before = b.far.count();
  ASSERT_EQ(motor_handle_ensure_mode(b.motor, 5, 200), 0) << last_error();
  const auto frames = b.far.since(before);
  // Only the write of run mode 5 is looked for. The read and stop frames around it are allowed in
  // any form.
  EXPECT_NE(std::find(frames.begin(), frames.end(), rs_write("05 70 00 00 05 00 00 00")), frames.end());
  ASSERT_TRUE(b.sim->param(0x7005));
  EXPECT_EQ(b.sim->param(0x7005)->raw, 5u);
  // Mode 3 is run mode 2.
  ASSERT_EQ(motor_handle_ensure_mode(b.motor, 3, 200), 0) << last_error();
  EXPECT_EQ(b.sim->param(0x7005)->raw, 2u);

  // Modes 4 and 0 fall outside the accepted set and are refused without a frame, as is
  // send_force_pos.
  expect_refusals(b.far, {
                             {"mode 4", [&] { return motor_handle_ensure_mode(b.motor, 4, 200); },
                              "RobStride mode must be 1(MIT) / 2(POSITION-PP) / 3(VELOCITY) / 5(POSITION-CSP)"},
                             {"mode 0", [&] { return motor_handle_ensure_mode(b.motor, 0, 200); },
                              "RobStride mode must be 1(MIT) / 2(POSITION-PP) / 3(VELOCITY) / 5(POSITION-CSP)"},
                             {"force_pos", [&] { return motor_handle_send_force_pos(b.motor, 1, 1, 1); },
                              "send_force_pos is not supported for RobStride"},
                         });
}

TEST(KestrunVcanRobstride, PingFaultReportAndDeviceId) {
  RobstrideBench b;
  ASSERT_TRUE(b.motor);
  // 0xEE marks the outputs, so a failing ping can be seen to leave them untouched.
  uint8_t dev = 0xEE, resp = 0xEE;
  ASSERT_EQ(motor_handle_robstride_ping(b.motor, &dev, &resp), 0) << last_error();
  EXPECT_EQ(dev, 1);
  // The motor answers the ping with 0xFE as its response id, even though the driver was added with
  // host 0xFD.
  EXPECT_EQ(resp, 0xFE);

  // Only host 0xFE gets an answer: the explicit host fails, the fallback finds it.
  b.sim->answer_hosts({0xFE});
  dev = resp = 0xEE;
  // With only 0xFE answered, a ping that names 0xFD times out after 100 ms, and `dev` keeps its
  // 0xEE.
  EXPECT_EQ(motor_handle_robstride_ping_host_id(b.motor, 0xFD, 100, &dev, &resp), -1);
  EXPECT_EQ(last_error(), "ping 1 timed out for host_id 0xFD");
  EXPECT_EQ(dev, 0xEE);
  ASSERT_EQ(motor_handle_robstride_ping_host_id(b.motor, 0xFE, kAnswered, &dev, &resp), 0) << last_error();
  EXPECT_EQ(dev, 1);
  dev = 0xEE;
  // The plain ping finds the motor, because it also tries other host ids, and 0xFE is the one
  // answered.
  ASSERT_EQ(motor_handle_robstride_ping(b.motor, &dev, &resp), 0) << last_error();
  EXPECT_EQ(dev, 1);
  b.sim->answer_hosts({});
  // A host id of 300 is refused by the range check, and the text quotes the value.
  EXPECT_EQ(motor_handle_robstride_ping_host_id(b.motor, 300, 100, &dev, &resp), -1);
  EXPECT_EQ(last_error(), "RobStride feedback_id/host_id must be in 0..255, got 300");

  // No fault report yet: zeros, and still success.
  uint32_t fault = 0xFFFFFFFF, warning = 0xFFFFFFFF;
  std::size_t before = b.far.count();
  // With no fault frame received yet, the report is all zeros and the call still succeeds. The
  // settled check shows the report comes from what has been received and is not requested on the
  // bus.
  ASSERT_EQ(motor_handle_robstride_get_fault_report(b.motor, &fault, &warning), 0) << last_error();
  EXPECT_EQ(fault, 0u);
  EXPECT_EQ(warning, 0u);
  EXPECT_EQ(b.far.settled(before), Frames{});
  // The far end sends the fault frame on its own, unprompted, as a motor reporting a fault would.
  ASSERT_TRUE(b.far.host->send(b.sim->fault_frame(0x00010004, 0x00000001)));
  // The frame is decoded by the library's reader, so the report is polled until the fault is
  // non-zero.
  ASSERT_TRUE(eventually(
      [&] { return motor_handle_robstride_get_fault_report(b.motor, &fault, &warning) == 0 && fault != 0; }));
  EXPECT_EQ(fault, 0x00010004u);
  EXPECT_EQ(warning, 1u);

  // 0 is outside 1..255 and is refused before anything is sent.
  EXPECT_EQ(motor_handle_robstride_set_device_id(b.motor, 0), -1);
  EXPECT_EQ(last_error(), "RobStride new_device_id must be in 1..255, got 0");
  // The change is addressed by the unique id a ping returns.
  before = b.far.count();
  ASSERT_EQ(motor_handle_robstride_set_device_id(b.motor, 9), 0) << last_error();
  // First the query whose answer carries the motor's unique id, then the change, with the new id 9
  // in the identifier and that unique id as the payload.
  EXPECT_EQ(b.far.since(before, 2), (Frames{"x0000FD01#00 00 00 00 00 00 00 00", "x0709FD01#10 32 54 76 98 BA DC FE"}));
  // The sim applies the new id when it handles the frame, so this is polled.
  EXPECT_TRUE(eventually([&] { return b.sim->motor_id() == 9; }));
}

TEST(KestrunVcanRobstride, TypedParameters) {
  RobstrideBench b;
  ASSERT_TRUE(b.motor);
  b.sim->set_param_i8(0x7005, -3);
  b.sim->set_param_u8(0x7029, 1);
  b.sim->set_param_u16(0x7026, 0x1234);
  b.sim->set_param_u32(0x7028, 0xA0B0C0D0);
  b.sim->set_param_f32(0x7016, 1.5f);
  // The driver's table does not know 0x7100; reading it below as u32 still works and returns 77.
  b.sim->set_param_u32(0x7100, 77);  // an index the driver's table does not know

  int8_t i8 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0, u16_alias = 0;
  uint32_t u32 = 0, unknown = 0;
  float f32 = 0, host_f32 = 0;
  // Every read waits up to kAnswered ms but returns as soon as the sim's answer arrives.
  ASSERT_EQ(motor_handle_robstride_get_param_i8(b.motor, 0x7005, kAnswered, &i8), 0) << last_error();
  ASSERT_EQ(motor_handle_robstride_get_param_u8(b.motor, 0x7029, kAnswered, &u8), 0) << last_error();
  ASSERT_EQ(motor_handle_robstride_get_param_u16(b.motor, 0x7026, kAnswered, &u16), 0) << last_error();
  // param_get_u16 is checked to return the same value as get_param_u16.
  ASSERT_EQ(motor_handle_robstride_param_get_u16(b.motor, 0x7026, kAnswered, &u16_alias), 0) << last_error();
  ASSERT_EQ(motor_handle_robstride_get_param_u32(b.motor, 0x7028, kAnswered, &u32), 0) << last_error();
  ASSERT_EQ(motor_handle_robstride_param_get_f32(b.motor, 0x7016, kAnswered, &f32), 0) << last_error();
  ASSERT_EQ(motor_handle_robstride_get_param_u32(b.motor, 0x7100, kAnswered, &unknown), 0) << last_error();
  // The host-id variant with 0xFD reads the same f32 as the plain read.
  ASSERT_EQ(motor_handle_robstride_get_param_f32_host_id(b.motor, 0x7016, 0xFD, kAnswered, &host_f32), 0)
      << last_error();
  EXPECT_EQ(i8, -3);
  EXPECT_EQ(u8, 1);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(u16_alias, u16);
  EXPECT_EQ(u32, 0xA0B0C0D0u);
  EXPECT_EQ(f32, 1.5f);
  EXPECT_EQ(unknown, 77u);
  EXPECT_EQ(host_f32, 1.5f);

  // Failures leave the outputs as they were.
  constexpr uint32_t kU = 0x5EED5EED;
  constexpr float kF = -9.0f;
  u32 = kU;
  f32 = kF;
  // These mix type checks on reads and writes, a range check and a read time-out. 0x7011 is given
  // no value above, so the 50 ms read ends with the not-received text.
  const std::vector<Refusal> failures = {
      {"u32 on an f32 parameter",
       [&] { return motor_handle_robstride_get_param_u32(b.motor, 0x7016, kAnswered, &u32); },
       "RobStride parameter type mismatch"},
      {"f32 on an unknown index",
       [&] { return motor_handle_robstride_get_param_f32(b.motor, 0x7100, kAnswered, &f32); },
       "RobStride parameter type mismatch"},
      {"host-id read of an i8",
       [&] { return motor_handle_robstride_get_param_f32_host_id(b.motor, 0x7005, 0xFD, kAnswered, &f32); },
       "parameter 0x7005 is not f32"},
      {"host-id range", [&] { return motor_handle_robstride_get_param_f32_host_id(b.motor, 0x7016, 256, 200, &f32); },
       "RobStride feedback_id/host_id must be in 0..255, got 256"},
      {"write of the wrong type", [&] { return motor_handle_robstride_write_param_u8(b.motor, 0x7016, 1); },
       "type mismatch for parameter 0x7016"},
      {"write of an unknown index", [&] { return motor_handle_robstride_write_param_u32(b.motor, 0x7100, 1); },
       "unknown RobStride parameter 0x7100"},
      {"read time-out", [&] { return motor_handle_robstride_get_param_f32(b.motor, 0x7011, 50, &f32); },
       "parameter 0x7011 not received within 50ms"},
  };
  // These are checked without expect_refusals and its quiet-bus test, so they may put read
  // requests on the bus.
  for (const auto& c : failures) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(last_error(), c.text) << c.what;
  }
  // Both outputs still hold their sentinels, so no failed read wrote a partial value.
  EXPECT_EQ(u32, kU);
  EXPECT_EQ(f32, kF);

  // The APIs of other vendors, called on a RobStride motor. The Damiao id 256 is refused by its
  // range check before the vendor is looked at.
  expect_refusals(
      b.far, {
                 {"damiao id range first", [&] { return motor_handle_damiao_get_param_f32(b.motor, 256, 50, &f32); },
                  "Damiao parameter/register id must be in 0..=255"},
                 {"damiao param", [&] { return motor_handle_damiao_write_param_u32(b.motor, 9, 1); },
                  "Damiao parameter access requires a Damiao motor"},
                 {"register read", [&] { return motor_handle_get_register_f32(b.motor, 0, 50, &f32); },
                  "Damiao register read is only available for Damiao motors"},
                 {"register write", [&] { return motor_handle_write_register_u32(b.motor, 9, 1); },
                  "Damiao register write is only available for Damiao motors"},
                 {"myactuator params", [&] { return motor_handle_myactuator_get_param_u32(b.motor, 1, 50, &u32); },
                  "MyActuator parameter API not supported yet"},
             });
}

TEST(KestrunVcanRobstride, SilentMotorAndClosedBus) {
  RobstrideBench b;
  ASSERT_TRUE(b.motor);
  // The sim stops answering, so every wait for an acknowledgement runs to its end.
  b.sim->set_silent(true);
  const auto t0 = Clock::now();
  EXPECT_EQ(motor_handle_enable(b.motor), -1);
  EXPECT_EQ(last_error(), "control ack timeout: comm_type=3");
  // Enable tries three host ids and waits for each in turn, hence the 720 ms lower bound.
  EXPECT_GE(ms_since(t0), 3 * 240.0);  // one wait per host id: 0xFD, 0xFF, 0xFE
  // The ping export names no wait: the driver's 500 ms for each host id.
  uint8_t dev = 0, resp = 0;
  const auto p0 = Clock::now();
  EXPECT_EQ(motor_handle_robstride_ping(b.motor, &dev, &resp), -1);
  EXPECT_EQ(last_error(), "ping 1 timed out");
  // Three host ids at 500 ms each gives at least 1500 ms.
  EXPECT_GE(ms_since(p0), 3 * 500.0);
  // The motor answers again before the bus-sharing check below.
  b.sim->set_silent(false);

  // Freeing the controller leaves the handle working on the shared bus.
  motor_controller_free(b.ctl);
  // Set to null so the bench destructor does not free the controller a second time.
  b.ctl = nullptr;
  const std::size_t before = b.far.count();
  // The same clamped MIT frame as in CommandsOnTheWire, sent through a handle whose controller is
  // gone.
  ASSERT_EQ(motor_handle_send_mit(b.motor, 1000, 0, 0, 100, -100), 0) << last_error();
  EXPECT_EQ(b.far.since(before, 1), Frames{"x01000001#FF FE 7F FF 00 00 FF FF"});
}

TEST(KestrunVcanRobstride, ShutdownStopsTheMotorsAndClosesTheBus) {
  RobstrideBench b;
  ASSERT_TRUE(b.motor);
  ASSERT_EQ(motor_handle_enable(b.motor), 0) << last_error();
  const std::size_t before = b.far.count();
  // Shutdown stops the motor and closes the bus in one call, and it still returns 0 even though
  // the stop's acknowledgement is lost.
  ASSERT_EQ(motor_controller_shutdown(b.ctl), 0) << last_error();
  // The stop frame goes out; its acknowledgement is never decoded because polling stops first,
  // so the driver also tries the other host ids (the core ignores that time-out).
  const Frames frames = b.far.since(before, 1);
  // Guards frames[0]. Frames sent after the stop, for the other host ids, are not asserted.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], "x0400FD01#00 00 00 00 00 00 00 00");
  // The sim saw the stop frame and left the enabled state.
  EXPECT_FALSE(b.sim->enabled());
  // Later commands reach a closed socket; the library passes the transport's text on.
  EXPECT_EQ(motor_handle_send_vel(b.motor, 1.0f), -1);
  EXPECT_EQ(last_error(), "socket already closed");
}

// ============================================================================ MyActuator

TEST(KestrunVcanMyActuator, CommandsStateAndRefusals) {
  Far far("vcan0", false);
  ASSERT_TRUE(far.ok());
  // Simulated MyActuator with id 1, matching the add below.
  auto sim = std::make_shared<test_support::SimMyActuator>(1);
  far.attach(sim);
  MotorController* ctl = motor_controller_new_socketcan("vcan0");
  ASSERT_NE(ctl, nullptr);
  // Id 40 is outside 1..32 and is refused by the range check.
  EXPECT_EQ(motor_controller_add_myactuator_motor(ctl, 40, 0, "X8"), nullptr);
  EXPECT_EQ(last_error(), "MyActuator motor_id out of range [1,32]: 40");
  MotorHandle* h = motor_controller_add_myactuator_motor(ctl, 1, 0, "X8");
  ASSERT_NE(h, nullptr) << last_error();

  MotorState st;
  std::memset(&st, 0x5A, sizeof st);
  // Before any reply, the record is zeroed and flagged as empty.
  ASSERT_EQ(motor_handle_get_state(h, &st), 0);
  EXPECT_EQ(st.has_value, 0);
  EXPECT_EQ(st.can_id, 0);

  // Requests for motor 1 go out on 0x141, with the command byte first. In pos_vel, pi/2 rad is
  // 9000 = 0x2328, giving "28 23 00 00" in bytes 4 to 7, and 1 rad/s is 57 = 0x39 in byte 2. In
  // vel, 1 rad/s is 57.2958 degrees per second, which is 5730 = 0x1662 in hundredths, giving "62
  // 16 00 00".
  const std::vector<WireCase> cases = {
      {"enable releases the brake", motor_handle_enable, {"141#77 00 00 00 00 00 00 00"}},
      {"disable shuts down", motor_handle_disable, {"141#80 00 00 00 00 00 00 00"}},
      {"clear_error stops", motor_handle_clear_error, {"141#81 00 00 00 00 00 00 00"}},
      {"request_feedback", motor_handle_request_feedback, {"141#9C 00 00 00 00 00 00 00"}},
      // pi/2 rad is 90 degrees (9000 hundredths), 1 rad/s is 57 whole degrees per second.
      {"pos_vel",
       [](MotorHandle* m) { return motor_handle_send_pos_vel(m, 1.5707964f, 1.0f); },
       {"141#A4 00 39 00 28 23 00 00"}},
      {"vel", [](MotorHandle* m) { return motor_handle_send_vel(m, 1.0f); }, {"141#A2 00 00 00 62 16 00 00"}},
  };
  expect_wire(far, h, cases);

  // The raw values are read as hundredths of a degree, whole degrees per second and hundredths of
  // an ampere, so they give pi/2 rad, pi rad/s, -1.23 and -5 degrees.
  sim->set_angle_raw(9000);
  sim->set_speed_raw(180);
  sim->set_current_raw(-123);
  sim->set_temperature(-5);
  ASSERT_EQ(motor_handle_request_feedback(h), 0);
  // The record must carry both the 0x9C status and -5 degrees. Records left by earlier replies,
  // made before these raw values were set, therefore do not satisfy the wait.
  ASSERT_TRUE(eventually([&] {
    return motor_handle_get_state(h, &st) == 0 && st.has_value == 1 && st.status_code == 0x9C && st.t_mos == -5.0f;
  }));
  EXPECT_EQ(st.can_id, 1);
  // The record carries the reply's identifier 0x241, not the 0x141 the request went out on.
  EXPECT_EQ(st.arbitration_id, 0x241u);
  EXPECT_NEAR(st.pos, 1.5707964f, 1e-5f);
  EXPECT_NEAR(st.vel, 3.1415927f, 1e-5f);
  EXPECT_NEAR(st.torq, -1.23f, 1e-5f);  // the current in amperes, not converted
  EXPECT_EQ(st.t_rotor, 0.0f);

  float f = 0;
  // Modes 1 to 3 are accepted without a frame.
  std::size_t before = far.count();
  // Modes 1 to 3 are accepted without writing a frame. The settled check below proves that nothing
  // was sent.
  for (uint32_t mode : {1u, 2u, 3u}) EXPECT_EQ(motor_handle_ensure_mode(h, mode, 100), 0) << mode;
  EXPECT_EQ(far.settled(before), Frames{});
  // The null-pointer case must come before the vendor case: with a null output the pointer text
  // wins, even on a motor that is not Damiao.
  expect_refusals(far,
                  {
                      {"mode 4", [&] { return motor_handle_ensure_mode(h, 4, 100); },
                       "MyActuator mode must be 1(CURRENT) / 2(POSITION) / 3(VELOCITY)"},
                      {"mit", [&] { return motor_handle_send_mit(h, 0, 0, 0, 0, 0); },
                       "send_mit is not supported for MyActuator; use pos-vel or vel"},
                      {"zero", [&] { return motor_handle_set_zero_position(h); },
                       "set_zero_position is not supported for MyActuator"},
                      {"store", [&] { return motor_handle_store_parameters(h); },
                       "store_parameters is not supported for MyActuator"},
                      {"force_pos", [&] { return motor_handle_send_force_pos(h, 0, 0, 0); },
                       "send_force_pos is not supported for MyActuator"},
                      {"can timeout", [&] { return motor_handle_set_can_timeout_ms(h, 10); },
                       "set_can_timeout_ms is not supported for MyActuator"},
                      {"pp", [&] { return motor_handle_robstride_send_pos_vel_pp(h, 0, 0, 0); },
                       "robstride_send_pos_vel_pp requires a RobStride motor"},
                      {"params", [&] { return motor_handle_myactuator_get_param_f32(h, 1, 50, &f); },
                       "MyActuator parameter API not supported yet"},
                      {"robstride params", [&] { return motor_handle_robstride_get_param_f32(h, 0x7016, 50, &f); },
                       "RobStride parameter access requires a RobStride motor"},
                      // The pointer test comes before the vendor is looked at.
                      {"register read without output", [&] { return motor_handle_get_register_f32(h, 1, 50, nullptr); },
                       "motor or out_value is null"},
                      {"register read", [&] { return motor_handle_get_register_f32(h, 1, 50, &f); },
                       "Damiao register read is only available for Damiao motors"},
                  });

  // Freeing the handle keeps the motor on the controller: disable_all still reaches it.
  motor_handle_free(h);
  // The handle was freed just above, yet disable_all reaches the motor on the controller and sends
  // the shutdown command 0x80.
  before = far.count();
  ASSERT_EQ(motor_controller_disable_all(ctl), 0) << last_error();
  EXPECT_EQ(far.since(before, 1), Frames{"141#80 00 00 00 00 00 00 00"});
  motor_controller_free(ctl);
}

// ============================================================================ HexFellow

using Write = test_support::SimHexfellowNode::Write;

// The mode goes to 0x6060, then the controlword 0x6040 takes 6, 7 and 15 in that order. The last
// field matches each object's width in bytes: 1 for the mode, 2 for the controlword.
std::vector<Write> enable_writes(uint32_t mode) {
  return {{0x6060, 0, mode, 1}, {0x6040, 0, 6, 2}, {0x6040, 0, 7, 2}, {0x6040, 0, 15, 2}};
}

struct HexfellowBench {
  // HexFellow needs CAN FD, so the far end is vcan1, opened as FD.
  HexfellowBench() : far("vcan1", true), sim(std::make_shared<test_support::SimHexfellowNode>(1)) {
    if (!far.ok()) return;
    far.attach(sim);
    // The classic constructor name on purpose: a HexFellow motor gets CAN FD anyway.
    ctl = motor_controller_new_socketcan("vcan1");
    motor = motor_controller_add_hexfellow_motor(ctl, 1, 0, "hexfellow");
    if (!motor) ADD_FAILURE() << "add: " << last_error();
  }
  ~HexfellowBench() {
    motor_handle_free(motor);
    motor_controller_free(ctl);
  }
  Far far;
  std::shared_ptr<test_support::SimHexfellowNode> sim;
  MotorController* ctl = nullptr;
  MotorHandle* motor = nullptr;
};

TEST(KestrunVcanHexfellow, EnableDisableAndMotion) {
  HexfellowBench b;
  ASSERT_TRUE(b.motor);
  ASSERT_EQ(motor_handle_enable(b.motor), 0) << last_error();
  // Enable writes mode 1, steps through the controlword sequence, and starts the node exactly
  // once.
  EXPECT_EQ(b.sim->writes(), enable_writes(1));
  EXPECT_EQ(b.sim->nmt_starts(), 1);
  b.sim->clear_writes();
  ASSERT_EQ(motor_handle_disable(b.motor), 0) << last_error();
  // Disable writes only controlword 6.
  EXPECT_EQ(b.sim->writes(), (std::vector<Write>{{0x6040, 0, 6, 2}}));

  // MIT: turns and turns per second as 2^21 codes; kp clamps to 65535, a negative kd to 0.
  b.sim->clear_writes();
  // kPi rad is half a turn, 2^20 codes; kTwoPi rad/s is one turn per second, 2^21 codes. kp 70000
  // clamps to 65535 and kd -3 to 0. The expected list begins with enable_writes(5), so send_mit
  // runs the whole enable sequence in the drive's mode 5 before the six MIT writes.
  ASSERT_EQ(motor_handle_send_mit(b.motor, kPi, kTwoPi, 70000.0f, -3.0f, 0.0f), 0) << last_error();
  auto want = enable_writes(5);
  for (const Write& w : std::vector<Write>{{0x2003, 1, 1u << 20, 4},
                                           {0x2003, 2, 1u << 21, 4},
                                           {0x2003, 3, 0, 4},
                                           {0x2003, 4, 65535, 2},
                                           {0x2003, 5, 0, 2},
                                           {0x2003, 6, 1000, 2}})
    want.push_back(w);
  EXPECT_EQ(b.sim->writes(), want);

  // Gains round half away from zero; NaN gives 0.
  b.sim->clear_writes();
  // There are 10 writes: 4 enable writes and 6 MIT writes, so w[7] and w[8] are subindices 4 and
  // 5. kp 2.5 rounds away from zero to 3, and the NaN kd becomes 0.
  ASSERT_EQ(motor_handle_send_mit(b.motor, 0, 0, 2.5f, std::numeric_limits<float>::quiet_NaN(), 0), 0);
  const auto w = b.sim->writes();
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w[7], (Write{0x2003, 4, 3, 2}));
  EXPECT_EQ(w[8], (Write{0x2003, 5, 0, 2}));

  // Position-velocity: profile velocity (magnitude), target, then the new-set-point pulse.
  b.sim->clear_writes();
  // -kTwoPi rad/s goes to 0x6081 as its magnitude, 2^21. kPi goes to 0x607A as 2^20. The
  // controlword then goes 0x2F, 0x3F, 0x2F, raising bit 0x10 and dropping it again.
  ASSERT_EQ(motor_handle_send_pos_vel(b.motor, kPi, -kTwoPi), 0) << last_error();
  want = enable_writes(1);
  for (const Write& x : std::vector<Write>{{0x6081, 0, 1u << 21, 4},
                                           {0x607A, 0, 1u << 20, 4},
                                           {0x6040, 0, 0x2F, 2},
                                           {0x6040, 0, 0x3F, 2},
                                           {0x6040, 0, 0x2F, 2}})
    want.push_back(x);
  EXPECT_EQ(b.sim->writes(), want);

  // Modes: 1 is the drive's MIT mode 5, 2 its profile position mode 1.
  b.sim->clear_writes();
  // Each ensure_mode runs the full enable sequence with its drive mode: first 5, then 1.
  ASSERT_EQ(motor_handle_ensure_mode(b.motor, 1, 200), 0) << last_error();
  ASSERT_EQ(motor_handle_ensure_mode(b.motor, 2, 200), 0) << last_error();
  want = enable_writes(5);
  for (const Write& x : enable_writes(1)) want.push_back(x);
  EXPECT_EQ(b.sim->writes(), want);
}

TEST(KestrunVcanHexfellow, StateIsALiveQuery) {
  HexfellowBench b;
  ASSERT_TRUE(b.motor);
  // At 2^21 codes per turn, 2^19 is 0.25 turn and -(2^21) is -1 turn/s. The casts keep the
  // two's-complement bits in the 32-bit and 16-bit widths the sim stores.
  b.sim->set_value(0x6064, 0, 1u << 19);                               // 0.25 turn
  b.sim->set_value(0x606C, 0, static_cast<uint32_t>(-(1 << 21)));      // -1 turn/s
  b.sim->set_value(0x6077, 0, static_cast<uint16_t>(int16_t{-1500}));  // -1.5
  MotorState st;
  // The live query gives each of its reads a fixed 20 ms, which an emulated, loaded machine can
  // miss now and then; a miss is retried, what an answered query returns is checked below.
  ASSERT_TRUE(eventually([&] { return motor_handle_get_state(b.motor, &st) == 0; }, 10s)) << last_error();
  EXPECT_EQ(st.has_value, 1);
  EXPECT_EQ(st.can_id, 1);
  // The arbitration id stays 0, because this record is built from queried values and not from a
  // received frame.
  EXPECT_EQ(st.arbitration_id, 0u);
  EXPECT_EQ(st.status_code, 0);  // no heartbeat seen yet
  EXPECT_FLOAT_EQ(st.pos, 0.25f * kTwoPi);
  EXPECT_FLOAT_EQ(st.vel, -kTwoPi);
  EXPECT_FLOAT_EQ(st.torq, -1.5f);
  EXPECT_EQ(st.t_mos, 0.0f);
  EXPECT_EQ(st.t_rotor, 0.0f);

  ASSERT_EQ(motor_handle_enable(b.motor), 0) << last_error();
  // The far end sends the node's heartbeat itself. The state code it carries appears as
  // status_code once the library has decoded it.
  ASSERT_TRUE(b.far.host->send(b.sim->heartbeat()));
  ASSERT_TRUE(eventually([&] { return motor_handle_get_state(b.motor, &st) == 0 && st.status_code != 0; }));
  EXPECT_EQ(st.status_code, test_support::SimHexfellowNode::kStateOperational);
  // request_feedback succeeds here, while the drive still answers.
  EXPECT_EQ(motor_handle_request_feedback(b.motor), 0) << last_error();

  // A drive that does not answer fails the call and leaves the record alone.
  b.sim->set_silent(true);
  std::memset(&st, 0x5A, sizeof st);
  const auto t0 = Clock::now();
  EXPECT_EQ(motor_handle_get_state(b.motor, &st), -1);
  // The query waits its fixed 20 ms for the drive's answer before failing.
  EXPECT_GE(ms_since(t0), 20.0);
  EXPECT_EQ(last_error(), "sdo response timeout idx=0x6061 sub=0x00");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&st);
  // Every byte of the record still holds 0x5A, so a failed query writes nothing into it.
  for (std::size_t i = 0; i < sizeof st; ++i) ASSERT_EQ(bytes[i], 0x5A) << i;
  // request_feedback runs the same query and fails with the same text. Disable fails on its
  // controlword write to 0x6040.
  EXPECT_EQ(motor_handle_request_feedback(b.motor), -1);
  EXPECT_EQ(last_error(), "sdo response timeout idx=0x6061 sub=0x00");
  EXPECT_EQ(motor_handle_disable(b.motor), -1);
  EXPECT_EQ(last_error(), "sdo response timeout idx=0x6040 sub=0x00");
}

TEST(KestrunVcanHexfellow, Refusals) {
  HexfellowBench b;
  ASSERT_TRUE(b.motor);
  MotorHandle* h = b.motor;
  float f = 0;
  // Each call is refused before the bus, including the RobStride-only CSP call on a HexFellow
  // handle.
  expect_refusals(
      b.far,
      {
          {"mode 3", [&] { return motor_handle_ensure_mode(h, 3, 100); }, "Hexfellow mode must be 1(MIT) / 2(POS_VEL)"},
          {"clear", [&] { return motor_handle_clear_error(h); }, "clear_error is not supported for Hexfellow"},
          {"zero", [&] { return motor_handle_set_zero_position(h); },
           "set_zero_position is not supported for Hexfellow"},
          {"store", [&] { return motor_handle_store_parameters(h); },
           "store_parameters is not supported for Hexfellow"},
          {"vel", [&] { return motor_handle_send_vel(h, 1); },
           "send_vel is not supported for Hexfellow; use MIT or POS_VEL"},
          {"force_pos", [&] { return motor_handle_send_force_pos(h, 0, 0, 0); },
           "send_force_pos is not supported for Hexfellow"},
          {"can timeout", [&] { return motor_handle_set_can_timeout_ms(h, 1); },
           "set_can_timeout_ms is not supported for Hexfellow"},
          {"params", [&] { return motor_handle_hexfellow_get_param_f32(h, 1, 50, &f); },
           "Hexfellow parameter API not supported yet"},
          {"csp", [&] { return motor_handle_robstride_send_pos_vel_csp(h, 0, 0); },
           "robstride_send_pos_vel_csp requires a RobStride motor"},
      });

  // A refused first motor binds the controller all the same.
  MotorController* c = motor_controller_new_socketcanfd("vcan1");
  ASSERT_NE(c, nullptr);
  // A model of only blanks and a tab is refused as empty, but it still binds the controller to
  // Hexfellow.
  EXPECT_EQ(motor_controller_add_hexfellow_motor(c, 1, 0, " \t "), nullptr);
  EXPECT_EQ(last_error(), "hexfellow model cannot be empty");
  // 128 is outside 1..127.
  EXPECT_EQ(motor_controller_add_hexfellow_motor(c, 128, 0, "hexfellow"), nullptr);
  EXPECT_EQ(last_error(), "invalid Hexfellow motor-id 128, expected 1..127");
  // The RobStride add is refused because the two refused HexFellow adds bound the controller.
  EXPECT_EQ(motor_controller_add_robstride_motor(c, 1, 0xFD, "rs-00"), nullptr);
  EXPECT_EQ(last_error(), "controller already bound to Hexfellow; use a separate controller");
  // There are no motors, so enable_all has nothing to do and returns 0.
  EXPECT_EQ(motor_controller_enable_all(c), 0) << last_error();
  motor_controller_free(c);
}

// ============================================================================ HighTorque

TEST(KestrunVcanHightorque, CommandsStateAndRefusals) {
  Far far("vcan0", false);
  ASSERT_TRUE(far.ok());
  // Simulated HighTorque motor with id 1, matching the add below.
  auto sim = std::make_shared<test_support::SimHightorque>(1);
  far.attach(sim);
  MotorController* ctl = motor_controller_new_socketcan("vcan0");
  ASSERT_NE(ctl, nullptr);
  // An unknown model text is refused with the text quoted.
  EXPECT_EQ(motor_controller_add_hightorque_motor(ctl, 1, 0, "ht-x"), nullptr);
  EXPECT_EQ(last_error(), "unsupported HighTorque model hint: ht-x");
  // " HT " is accepted, so surrounding blanks and upper case do not prevent a match.
  MotorHandle* h = motor_controller_add_hightorque_motor(ctl, 1, 0, " HT ");
  ASSERT_NE(h, nullptr) << last_error();

  MotorState st;
  // The 0x5A fill shows that get_state wrote the empty record.
  std::memset(&st, 0x5A, sizeof st);
  ASSERT_EQ(motor_handle_get_state(h, &st), 0);
  EXPECT_EQ(st.has_value, 0);
  EXPECT_EQ(st.pos, 0.0f);

  // Each command is one extended frame to 0x8001, and its first byte tells the frame kind. kp and
  // kd are not sent in MIT. The last case shows that set_zero is followed by the same frame that
  // store sends.
  const std::vector<WireCase> cases = {
      {"mit (kp, kd not sent)",
       [](MotorHandle* m) { return motor_handle_send_mit(m, kPi, -kTwoPi, 10, 1, 1.5f); },
       {"x00008001#07 35 60 F0 96 00 88 13"}},
      {"pos_vel",
       [](MotorHandle* m) { return motor_handle_send_pos_vel(m, 0, 0); },
       {"x00008001#07 35 00 00 00 80 00 00"}},
      {"vel", [](MotorHandle* m) { return motor_handle_send_vel(m, kTwoPi); }, {"x00008001#07 07 00 80 A0 0F 00 80"}},
      {"disable", motor_handle_disable, {"x00008001#01 00 00"}},
      {"store", motor_handle_store_parameters, {"x00008001#05 B3 02 00 00"}},
      {"set_zero then store",
       motor_handle_set_zero_position,
       {"x00008001#40 01 04 64 20 63 0A", "x00008001#05 B3 02 00 00"}},
  };
  expect_wire(far, h, cases);

  // The status request; the reply lands in the cache whichever reader takes it off the bus.
  sim->set_raw(5000, -4000, 150);
  std::size_t before = far.count();
  (void)motor_handle_request_feedback(h);
  EXPECT_EQ(far.since(before, 1), Frames{"x00008001#17 01 00 00 00 00 00 00"});
  ASSERT_TRUE(eventually([&] { return motor_handle_get_state(h, &st) == 0 && st.has_value == 1; }));
  EXPECT_EQ(st.can_id, 1);
  EXPECT_EQ(st.arbitration_id, 0x100u);
  EXPECT_EQ(st.status_code, 0);
  EXPECT_FLOAT_EQ(st.pos, kPi);
  EXPECT_FLOAT_EQ(st.vel, -kTwoPi);
  EXPECT_FLOAT_EQ(st.torq, 1.5f);
  EXPECT_EQ(st.t_mos, 0.0f);
  EXPECT_EQ(st.t_rotor, 0.0f);

  // A silent motor: the wait ends with the driver's time-out text after the 500 ms.
  sim->set_silent(true);
  const auto t0 = Clock::now();
  EXPECT_EQ(motor_handle_request_feedback(h), -1);
  // The silent motor makes the call wait its full 500 ms before returning -1.
  EXPECT_GE(ms_since(t0), 500.0);
  EXPECT_EQ(last_error(), "HighTorque read timeout on motor id 1");
  sim->set_silent(false);

  before = far.count();
  // Mode 4 is accepted without a frame, even though send_force_pos is refused below.
  EXPECT_EQ(motor_handle_ensure_mode(h, 4, 100), 0) << last_error();
  EXPECT_EQ(far.settled(before), Frames{});
  float f = 0;
  // The controller-level enable_all fails with the same text as the per-motor enable.
  expect_refusals(
      far, {
               {"enable", [&] { return motor_handle_enable(h); }, "enable is not supported for HighTorque protocol"},
               {"enable_all", [&] { return motor_controller_enable_all(ctl); },
                "enable is not supported for HighTorque protocol"},
               {"clear", [&] { return motor_handle_clear_error(h); }, "clear_error is not supported for HighTorque"},
               {"force_pos", [&] { return motor_handle_send_force_pos(h, 0, 0, 0); },
                "send_force_pos is not supported for HighTorque ABI; use send_mit/send_pos_vel"},
               {"mode 0", [&] { return motor_handle_ensure_mode(h, 0, 100); },
                "HighTorque mode must be 1(MIT)/2(POS_VEL)/3(VEL)/4(FORCE_POS)"},
               {"can timeout", [&] { return motor_handle_set_can_timeout_ms(h, 1); },
                "set_can_timeout_ms is not supported for HighTorque"},
               {"params", [&] { return motor_handle_hightorque_write_param_u16(h, 1, 1); },
                "HighTorque parameter API not supported yet"},
               {"register", [&] { return motor_handle_get_register_f32(h, 1, 10, &f); },
                "Damiao register read is only available for Damiao motors"},
           });

  // Close the bus without stopping the motor; commands then fail with the transport's text.
  before = far.count();
  // close_bus sends nothing, unlike shutdown, which sends a stop frame first.
  ASSERT_EQ(motor_controller_close_bus(ctl), 0) << last_error();
  EXPECT_EQ(far.settled(before), Frames{});
  // After the close, the handle's commands reach the closed socket and report the transport's
  // text.
  EXPECT_EQ(motor_handle_send_vel(h, 1.0f), -1);
  EXPECT_EQ(last_error(), "socket already closed");
  motor_handle_free(h);
  motor_controller_free(ctl);
}

}  // namespace
