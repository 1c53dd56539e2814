// Damiao motors through the C interface over the Damiao serial bridge. A pseudo-terminal plays
// the bridge and relays the frames to a simulated motor, so this runs without SocketCAN.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.hpp"
#include "kestrun.h"
#include "test_support/pty_bridge.hpp"
#include "test_support/damiao/sim_damiao.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::describe;
using test_support::PtyBridge;
using test_support::SimDamiaoMotor;

// Copies the library's last-error text into a std::string so the EXPECT_EQ checks compare its
// characters rather than pointers.
std::string last_error() { return motor_last_error_message(); }

using test_support::eventually;

// Milliseconds elapsed since t0 on the steady clock; LockingAcrossWaits uses this to show that a
// call blocked for a whole time-out.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Time-out in ms for reads the simulated motor answers: they return as soon as the answer is in,
// so this is only room for a loaded machine, where the bridge and the polling thread run late.
constexpr uint32_t kAnswered = 5000;

// Builds one simulated 4310 behind a pseudo-terminal bridge, then a serial controller with one
// Damiao motor on it. The simulator's ids and model match those given to
// motor_controller_add_damiao_motor, and it is attached before the controller opens the port.
struct Rig {
  Rig() : bridge(PtyBridge::open()), sim(std::make_shared<SimDamiaoMotor>(1, 0x11, "4310")) {
    bridge->attach(sim);
    ctl = motor_controller_new_dm_serial(bridge->path().c_str(), 921600);
    // ADD_FAILURE records the error without leaving the constructor, so motor stays nullptr and
    // each test's ASSERT_TRUE(rig.motor) stops the test.
    if (!ctl) {
      ADD_FAILURE() << "new_dm_serial: " << last_error();
      return;
    }
    motor = motor_controller_add_damiao_motor(ctl, 1, 0x11, "4310");
    if (!motor) ADD_FAILURE() << "add: " << last_error();
  }
  // The handle is freed before its controller. HandleOutlivesItsController frees ctl itself and
  // nulls the field so this destructor does not free it again.
  ~Rig() {
    motor_handle_free(motor);
    motor_controller_free(ctl);
  }

  // Tests take this count before a call and pass it to frames as `from`, so frames sent by earlier
  // steps are left out of the comparison.
  std::size_t count() const { return bridge->received_frames().size(); }
  // The frames written to the bridge from index `from` on, once `n` of them have arrived.
  std::vector<std::string> frames(std::size_t from, std::size_t n) const {
    bridge->wait_frames(from + n, 2000ms);
    std::vector<std::string> out;
    const auto all = bridge->received_frames();
    // Copies every frame from `from` to the end, not just n, so a call that sends more frames than
    // expected makes the comparison fail.
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(describe(all[i]));
    return out;
  }

  std::unique_ptr<PtyBridge> bridge;
  // Held as a shared_ptr, the form attach takes, while the tests also set its registers, status
  // and motion directly.
  std::shared_ptr<SimDamiaoMotor> sim;
  MotorController* ctl = nullptr;
  MotorHandle* motor = nullptr;
};

// One command, the frames it puts on the wire.
struct WireCase {
  const char* what;
  // The C function under test, bound to the rig's handle; 0 means success and -1 means failure.
  std::function<int32_t(MotorHandle*)> call;
  // The expected frames as describe prints them, identifier then data bytes, in the order they
  // must arrive.
  std::vector<std::string> frames;
};

TEST(KestrunDamiao, CommandsOnTheWire) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  // Order matters: disable comes before set_zero, because set_zero is refused while the motor is
  // enabled. Floats go out as little-endian IEEE-754, so vel -1.0 is 0xBF800000, sent as 00 00 80
  // BF, and 15.5 is 0x41780000, sent as 00 00 78 41. In force_pos, 10.0 arrives as E8 03 (1000)
  // and 0.5 as 88 13 (5000). A time-out of 1000 ms is 20000 steps of 50 us, 0x4E20, sent as 20 4E.
  // For 0x10000000 ms, multiplying by 20 exceeds 32 bits, so the value becomes FF FF FF FF.
  const std::vector<WireCase> cases = {
      {"enable", motor_handle_enable, {"001#FF FF FF FF FF FF FF FC"}},
      {"disable", motor_handle_disable, {"001#FF FF FF FF FF FF FF FD"}},
      {"set_zero (disabled)", motor_handle_set_zero_position, {"001#FF FF FF FF FF FF FF FE"}},
      {"clear_error", motor_handle_clear_error, {"001#FF FF FF FF FF FF FF FB"}},
      {"store", motor_handle_store_parameters, {"7FF#01 00 AA 01 00 00 00 00"}},
      {"request_feedback", motor_handle_request_feedback, {"7FF#01 00 CC 00 00 00 00 00"}},
      // 4310: position 12.5, velocity 30, torque 10; all zeros sit mid-range.
      {"mit zero",
       [](MotorHandle* h) { return motor_handle_send_mit(h, 0, 0, 0, 0, 0); },
       {"001#7F FF 7F F0 00 00 07 FF"}},
      {"pos_vel",
       [](MotorHandle* h) { return motor_handle_send_pos_vel(h, 1.5f, 2.0f); },
       {"101#00 00 C0 3F 00 00 00 40"}},
      {"vel", [](MotorHandle* h) { return motor_handle_send_vel(h, -1.0f); }, {"201#00 00 80 BF 00 00 00 00"}},
      {"force_pos",
       [](MotorHandle* h) { return motor_handle_send_force_pos(h, 0.5f, 10.0f, 0.5f); },
       {"301#00 00 00 3F E8 03 88 13"}},
      // Register 9 counts 50 us steps; the product saturates instead of wrapping.
      {"can timeout 1000 ms",
       [](MotorHandle* h) { return motor_handle_set_can_timeout_ms(h, 1000); },
       {"7FF#01 00 55 09 20 4E 00 00"}},
      {"can timeout saturates",
       [](MotorHandle* h) { return motor_handle_set_can_timeout_ms(h, 0x10000000); },
       {"7FF#01 00 55 09 FF FF FF FF"}},
      {"write_register_f32",
       [](MotorHandle* h) { return motor_handle_write_register_f32(h, 0, 15.5f); },
       {"7FF#01 00 55 00 00 00 78 41"}},
      {"write_register_u32",
       [](MotorHandle* h) { return motor_handle_write_register_u32(h, 9, 5); },
       {"7FF#01 00 55 09 05 00 00 00"}},
      {"damiao_write_param_f32",
       [](MotorHandle* h) { return motor_handle_damiao_write_param_f32(h, 0, 15.5f); },
       {"7FF#01 00 55 00 00 00 78 41"}},
      {"damiao_write_param_u32",
       [](MotorHandle* h) { return motor_handle_damiao_write_param_u32(h, 9, 7); },
       {"7FF#01 00 55 09 07 00 00 00"}},
  };
  // A known text first: successful calls must leave it in place.
  ASSERT_EQ(motor_handle_enable(nullptr), -1);
  for (const auto& c : cases) {
    const std::size_t before = rig.count();
    ASSERT_EQ(c.call(rig.motor), 0) << c.what << ": " << last_error();
    EXPECT_EQ(rig.frames(before, c.frames.size()), c.frames) << c.what;
  }
  // The text is still the one set by enable(nullptr) above, so none of the successful calls
  // overwrote it.
  EXPECT_EQ(last_error(), "motor is null");
}

TEST(KestrunDamiao, StateRecord) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  // Before any feedback: has_value 0 and every field 0; the padding stays the caller's.
  MotorState st;
  // Filling the record with 0xAB shows which bytes get_state writes: the fields must read 0, while
  // the padding bytes checked below keep 0xAB.
  std::memset(&st, 0xAB, sizeof st);
  ASSERT_EQ(motor_handle_get_state(rig.motor, &st), 0) << last_error();
  EXPECT_EQ(st.has_value, 0);
  EXPECT_EQ(st.can_id, 0);
  EXPECT_EQ(st.arbitration_id, 0u);
  EXPECT_EQ(st.status_code, 0);
  for (float v : {st.pos, st.vel, st.torq, st.t_mos, st.t_rotor}) EXPECT_EQ(v, 0.0f);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&st);
  for (int pad : {5, 6, 7, 13, 14, 15}) EXPECT_EQ(bytes[pad], 0xAB) << pad;

  rig.sim->set_status(1);
  rig.sim->set_motion(1.25f, -3.0f, 2.5f);
  rig.sim->set_temperatures(41, 43);
  ASSERT_EQ(motor_handle_request_feedback(rig.motor), 0) << last_error();
  // request_feedback only sends a request, and the answer updates the cached state afterwards, so
  // eventually polls get_state until has_value turns 1.
  ASSERT_TRUE(eventually([&] { return motor_handle_get_state(rig.motor, &st) == 0 && st.has_value == 1; }));
  EXPECT_EQ(st.can_id, 1);
  EXPECT_EQ(st.arbitration_id, 0x11u);
  EXPECT_EQ(st.status_code, 1);
  // pos, vel and torq are given tolerances, widest for vel, while the temperatures, set as whole
  // numbers, must match exactly.
  EXPECT_NEAR(st.pos, 1.25f, 0.001f);
  EXPECT_NEAR(st.vel, -3.0f, 0.02f);
  EXPECT_NEAR(st.torq, 2.5f, 0.01f);
  EXPECT_EQ(st.t_mos, 41.0f);
  EXPECT_EQ(st.t_rotor, 43.0f);
  for (int pad : {5, 6, 7, 13, 14, 15}) EXPECT_EQ(bytes[pad], 0xAB) << pad;
}

TEST(KestrunDamiao, RegisterAndParameterReads) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  uint32_t u = 0;
  float f = 0;
  ASSERT_EQ(motor_handle_get_register_u32(rig.motor, 8, kAnswered, &u), 0) << last_error();
  EXPECT_EQ(u, 1u);  // ESC_ID
  ASSERT_EQ(motor_handle_get_register_f32(rig.motor, 23, kAnswered, &f), 0) << last_error();
  EXPECT_EQ(f, 10.0f);  // TMAX of a 4310

  // The parameter accessors read the same registers by id.
  rig.sim->set_register_u32(9, 4321);
  uint32_t by_register = 0, by_param = 0;
  std::size_t before = rig.count();
  ASSERT_EQ(motor_handle_get_register_u32(rig.motor, 9, kAnswered, &by_register), 0) << last_error();
  ASSERT_EQ(motor_handle_damiao_get_param_u32(rig.motor, 9, kAnswered, &by_param), 0) << last_error();
  EXPECT_EQ(by_register, 4321u);
  EXPECT_EQ(by_param, 4321u);
  // Both accessors put the same read request on the wire, with 09 being register 9.
  EXPECT_EQ(rig.frames(before, 2),
            (std::vector<std::string>{"7FF#01 00 33 09 00 00 00 00", "7FF#01 00 33 09 00 00 00 00"}));
  float pf = 0;
  ASSERT_EQ(motor_handle_damiao_get_param_f32(rig.motor, 0, kAnswered, &pf), 0) << last_error();
  EXPECT_EQ(pf, 15.0f);  // UV_Value

  // Failures record the driver's text and leave the output as it was.
  struct Failure {
    const char* what;
    std::function<int32_t()> call;
    std::string text;
  };
  // These are sentinels for the outputs. After all the failures below, f and u must still hold
  // them, so no failing call wrote a partial result.
  constexpr float kF = -7.0f;
  constexpr uint32_t kU = 0xDEADBEEF;
  f = kF;
  u = kU;
  const std::vector<Failure> failures = {
      {"type", [&] { return motor_handle_get_register_f32(rig.motor, 9, kAnswered, &f); },
       "register 9 holds u32, not float"},
      {"type u32", [&] { return motor_handle_get_register_u32(rig.motor, 0, kAnswered, &u); },
       "register 0 holds float, not u32"},
      {"unknown rid", [&] { return motor_handle_get_register_u32(rig.motor, 40, 200, &u); }, "unknown register rid 40"},
      {"param id range", [&] { return motor_handle_damiao_get_param_f32(rig.motor, 256, 200, &f); },
       "Damiao parameter/register id must be in 0..=255"},
      {"param id range write", [&] { return motor_handle_damiao_write_param_u32(rig.motor, 300, 1); },
       "Damiao parameter/register id must be in 0..=255"},
      {"write wrong type", [&] { return motor_handle_write_register_f32(rig.motor, 9, 1.0f); },
       "register 9 expects uint32"},
      {"timeout",
       [&] {
         // The simulator ignores the next register read, so the 60 ms time-out runs out. The text
         // prints 60 as "60ms", while LockingAcrossWaits expects 1500 as "1.5s".
         rig.sim->skip_register_reads(1);
         return motor_handle_get_register_f32(rig.motor, 1, 60, &f);
       },
       "register 1 not received within 60ms"},
  };
  // Every failing call returns -1 and replaces the last-error text with its own message.
  for (const auto& c : failures) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(last_error(), c.text) << c.what;
  }
  EXPECT_EQ(f, kF);
  EXPECT_EQ(u, kU);

  // NULL outputs are refused even with a live handle, before anything is sent.
  before = rig.count();
  MotorState* no_state = nullptr;
  EXPECT_EQ(motor_handle_get_state(rig.motor, no_state), -1);
  EXPECT_EQ(last_error(), "motor or out_state is null");
  EXPECT_EQ(motor_handle_get_register_u32(rig.motor, 9, 100, nullptr), -1);
  EXPECT_EQ(last_error(), "motor or out_value is null");
  EXPECT_EQ(motor_handle_damiao_get_param_u32(rig.motor, 9, 100, nullptr), -1);
  EXPECT_EQ(last_error(), "motor or out_value is null");
  EXPECT_EQ(motor_handle_hexfellow_get_param_u8(rig.motor, 9, 100, nullptr), -1);
  EXPECT_EQ(last_error(), "motor or out_value is null");
  uint8_t id = 0;
  EXPECT_EQ(motor_handle_robstride_ping(rig.motor, &id, nullptr), -1);
  EXPECT_EQ(last_error(), "motor or output pointer is null");
  // The pause gives any frame that a wrongly accepted call might have sent time to reach the
  // bridge before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.count(), before);
}

TEST(KestrunDamiao, EnsureMode) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  // Already in MIT: one read, nothing written.
  std::size_t before = rig.count();
  // Register 10 (0A) holds the mode. The simulator starts in MIT, so only the read goes out.
  ASSERT_EQ(motor_handle_ensure_mode(rig.motor, 1, kAnswered), 0) << last_error();
  EXPECT_EQ(rig.frames(before, 1), std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00"});

  // Velocity: read, write, read back.
  before = rig.count();
  ASSERT_EQ(motor_handle_ensure_mode(rig.motor, 3, kAnswered), 0) << last_error();
  EXPECT_EQ(rig.frames(before, 3),
            (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 55 0A 03 00 00 00",
                                      "7FF#01 00 33 0A 00 00 00 00"}));
  // The write reached the simulator: register 10 now holds 3, the velocity mode.
  EXPECT_EQ(rig.sim->register_u32(10), 3u);

  before = rig.count();
  // Modes outside 1 to 4 are refused with one text before any frame is sent, so the count taken
  // above must not move.
  for (uint32_t mode : {0u, 5u, 99u}) {
    EXPECT_EQ(motor_handle_ensure_mode(rig.motor, mode, 300), -1);
    EXPECT_EQ(last_error(), "Damiao mode must be 1(MIT) / 2(POS_VEL) / 3(VEL) / 4(FORCE_POS)");
  }
  // This leaves time for any stray frame to arrive before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.count(), before);
}

// What a Damiao handle refuses: each call records its text and sends nothing.
TEST(KestrunDamiao, RefusalsOfOtherFamilies) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  MotorHandle* h = rig.motor;
  uint8_t a = 0, b = 0;
  uint32_t fault = 0, warn = 0;
  float f = 0;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  struct Case {
    std::function<int32_t()> call;
    const char* text;
  };
  // Each call uses the handle of a Damiao motor, so the RobStride commands report the RobStride
  // requirement and the other vendors' parameter calls report that their API is not supported.
  const Case cases[] = {
      {[&] { return motor_handle_robstride_send_pos_vel_pp(h, 1, 1, 1); },
       "robstride_send_pos_vel_pp requires a RobStride motor"},
      {[&] { return motor_handle_robstride_send_pos_vel_csp(h, 1, 1); },
       "robstride_send_pos_vel_csp requires a RobStride motor"},
      {[&] { return motor_handle_robstride_ping(h, &a, &b); }, "robstride_ping requires a RobStride motor"},
      {[&] { return motor_handle_robstride_ping_host_id(h, 0xFD, 50, &a, &b); },
       "robstride_ping_host_id requires a RobStride motor"},
      {[&] { return motor_handle_robstride_get_fault_report(h, &fault, &warn); },
       "robstride_get_fault_report requires a RobStride motor"},
      {[&] { return motor_handle_robstride_set_active_report(h, 1); },
       "robstride_set_active_report requires a RobStride motor"},
      {[&] { return motor_handle_robstride_set_device_id(h, 5); },
       "robstride_set_device_id requires a RobStride motor"},
      {[&] { return motor_handle_robstride_get_param_f32_host_id(h, 0x7016, 0xFD, 50, &f); },
       "robstride_get_param_f32_host_id requires a RobStride motor"},
      {[&] { return motor_handle_robstride_get_param_i8(h, 0x7005, 50, &i8); },
       "RobStride parameter access requires a RobStride motor"},
      {[&] { return motor_handle_robstride_param_write_f32(h, 0x7016, 1); },
       "RobStride parameter access requires a RobStride motor"},
      {[&] { return motor_handle_myactuator_get_param_u16(h, 1, 50, &u16); },
       "MyActuator parameter API not supported yet"},
      {[&] { return motor_handle_myactuator_write_param_i8(h, 1, 1); }, "MyActuator parameter API not supported yet"},
      {[&] { return motor_handle_hexfellow_get_param_f32(h, 1, 50, &f); }, "Hexfellow parameter API not supported yet"},
      {[&] { return motor_handle_hexfellow_write_param_u32(h, 1, 1); }, "Hexfellow parameter API not supported yet"},
      {[&] { return motor_handle_hightorque_get_param_u8(h, 1, 50, &a); },
       "HighTorque parameter API not supported yet"},
      {[&] { return motor_handle_hightorque_write_param_f32(h, 1, 1); }, "HighTorque parameter API not supported yet"},
  };
  // The count is taken once for the whole table, since none of the refusals may send a frame.
  const std::size_t before = rig.count();
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.text;
    EXPECT_EQ(last_error(), c.text);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.count(), before);
}

TEST(KestrunDamiao, SetZeroIsRefusedWhileEnabled) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  // Enabling first puts the motor in the state in which set_zero_position is skipped.
  ASSERT_EQ(motor_handle_enable(rig.motor), 0);
  EXPECT_EQ(motor_handle_set_zero_position(rig.motor), -1);
  EXPECT_EQ(last_error(), "motor 0x1 is not disabled; set_zero_position skipped. call disable() first");
}

TEST(KestrunDamiao, ControllerOperationsAndBinding) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  // A serial-bridge controller is Damiao from the start.
  EXPECT_EQ(motor_controller_add_robstride_motor(rig.ctl, 2, 0xFD, "rs-00"), nullptr);
  EXPECT_EQ(last_error(), "controller already bound to Damiao; use a separate controller");
  EXPECT_EQ(motor_controller_add_hexfellow_motor(rig.ctl, 2, 0, "hf"), nullptr);
  EXPECT_EQ(last_error(), "controller already bound to Damiao; use a separate controller");
  // A Damiao model name that is not known returns nullptr, with the name in the text.
  EXPECT_EQ(motor_controller_add_damiao_motor(rig.ctl, 2, 0x12, "nope"), nullptr);
  EXPECT_EQ(last_error(), "unknown Damiao model: nope");

  // A duplicate id is refused and the first handle keeps working.
  EXPECT_EQ(motor_controller_add_damiao_motor(rig.ctl, 1, 0x11, "4310"), nullptr);
  EXPECT_EQ(last_error(), "device with motor_id 1 already exists");
  std::size_t before = rig.count();
  // Velocity 0 reaches motor 1 on 0x201, which shows the refused duplicate left the first handle
  // working.
  ASSERT_EQ(motor_handle_send_vel(rig.motor, 0.0f), 0) << last_error();
  EXPECT_EQ(rig.frames(before, 1), std::vector<std::string>{"201#00 00 00 00 00 00 00 00"});

  // A second motor, whose handle is freed at once: the controller still reaches it, in id order.
  auto sim2 = std::make_shared<SimDamiaoMotor>(2, 0x12, "4310");
  rig.bridge->attach(sim2);
  MotorHandle* h2 = motor_controller_add_damiao_motor(rig.ctl, 2, 0x12, "4310");
  ASSERT_NE(h2, nullptr) << last_error();
  // Freeing the handle leaves the motor on the controller, so enable_all and disable_all below
  // still address id 2.
  motor_handle_free(h2);
  before = rig.count();
  ASSERT_EQ(motor_controller_enable_all(rig.ctl), 0) << last_error();
  ASSERT_EQ(motor_controller_disable_all(rig.ctl), 0) << last_error();
  // Each of the two calls covers id 1 and then id 2 before the next call starts.
  EXPECT_EQ(rig.frames(before, 4),
            (std::vector<std::string>{"001#FF FF FF FF FF FF FF FC", "002#FF FF FF FF FF FF FF FC",
                                      "001#FF FF FF FF FF FF FF FD", "002#FF FF FF FF FF FF FF FD"}));
  // With two motors bound, one poll round returns 0, and afterwards the second simulator's status
  // reads 0.
  EXPECT_EQ(motor_controller_poll_feedback_once(rig.ctl), 0) << last_error();
  EXPECT_EQ(sim2->status(), 0);
}

TEST(KestrunDamiao, SerialControllerWithoutMotors) {
  auto bridge = PtyBridge::open();
  // The controller is opened with no motor added, so the group calls below have no motor to
  // address and must succeed without sending anything.
  MotorController* ctl = motor_controller_new_dm_serial(bridge->path().c_str(), 921600);
  ASSERT_NE(ctl, nullptr) << last_error();
  EXPECT_EQ(motor_controller_enable_all(ctl), 0) << last_error();
  EXPECT_EQ(motor_controller_disable_all(ctl), 0) << last_error();
  EXPECT_EQ(motor_controller_poll_feedback_once(ctl), 0) << last_error();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bridge->received_frames().empty());
  motor_controller_free(ctl);

  // 921600 is accepted above, but 12345 is refused at open, with the path and baud rate in the
  // text.
  EXPECT_EQ(motor_controller_new_dm_serial(bridge->path().c_str(), 12345), nullptr);
  EXPECT_EQ(last_error(), "open serial port " + bridge->path() + " failed: unsupported baud rate 12345");
}

TEST(KestrunDamiao, HandleOutlivesItsController) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  motor_controller_free(rig.ctl);
  rig.ctl = nullptr;
  const std::size_t before = rig.count();
  // The handle still sends on its own after its controller is gone, producing the same 201 frame
  // as the vel case.
  ASSERT_EQ(motor_handle_send_vel(rig.motor, -1.0f), 0) << last_error();
  EXPECT_EQ(rig.frames(before, 1), std::vector<std::string>{"201#00 00 80 BF 00 00 00 00"});
  // Nobody decodes feedback any more, but reading the cache still works.
  MotorState st;
  // get_state returns 0 from the cached state even though no controller remains to update it.
  EXPECT_EQ(motor_handle_get_state(rig.motor, &st), 0) << last_error();
}

TEST(KestrunDamiao, ShutdownDisablesThenCloses) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  const std::size_t before = rig.count();
  ASSERT_EQ(motor_controller_shutdown(rig.ctl), 0) << last_error();
  // Shutdown sends motor 1 the disable frame before it closes the bus.
  EXPECT_EQ(rig.frames(before, 1), std::vector<std::string>{"001#FF FF FF FF FF FF FF FD"});
  // The controller stays bound to Damiao after the bus is closed.
  EXPECT_EQ(motor_controller_add_robstride_motor(rig.ctl, 2, 0xFD, "rs-00"), nullptr);
  EXPECT_EQ(last_error(), "controller already bound to Damiao; use a separate controller");
}

// A handle call holds the handle's lock for its whole wait, but never the controller's.
TEST(KestrunDamiao, LockingAcrossWaits) {
  Rig rig;
  ASSERT_TRUE(rig.motor);
  // A silent simulator never answers, so the read below waits its full 1500 ms and fails.
  rig.sim->set_silent(true);
  std::atomic<bool> read_done{false};
  float f = 0;
  const std::size_t before = rig.count();
  const auto t0 = Clock::now();
  // The reader holds the handle's lock from its request until the time-out; read_done is set only
  // after it gives up.
  std::thread reader([&] {
    EXPECT_EQ(motor_handle_get_register_f32(rig.motor, 0, 1500, &f), -1);
    EXPECT_EQ(last_error(), "register 0 not received within 1.5s");
    read_done = true;
  });
  // Once its request is on the wire the read holds the handle and waits.
  ASSERT_EQ(rig.frames(before, 1), std::vector<std::string>{"7FF#01 00 33 00 00 00 00 00"});
  // The controller is free while the handle waits.
  EXPECT_EQ(motor_controller_poll_feedback_once(rig.ctl), 0) << last_error();
  // The poll returned while the read was still waiting, so the controller's lock is not held
  // during the wait.
  EXPECT_FALSE(read_done.load());
  // The same handle is not: this waits until the read has given up.
  EXPECT_EQ(motor_handle_send_vel(rig.motor, 0.0f), 0) << last_error();
  // send_vel could only run once the reader released the handle, so at least 1500 ms have passed
  // since t0.
  EXPECT_GE(ms_since(t0), 1500.0);
  reader.join();
  EXPECT_TRUE(read_done.load());
}

}  // namespace
