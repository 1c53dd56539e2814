// HexFellow drives through the C interface: CANopen over CAN FD, positions in turns on the wire.
// The drive keeps no state cache here: reading the state asks the drive. Their parameters are
// not reachable through the library.
#include <chrono>

#include "kestrun/kestrun_lib.hpp"
#include "kestrun/kestrun_param_ffi_common.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"
#include "motor_vendors/hexfellow/hexfellow_protocol.hpp"

using namespace kestrun;
using motor_vendor_hexfellow::HexfellowController;
using motor_vendor_hexfellow::HexfellowMotor;
using std::chrono::milliseconds;

namespace {

namespace hf = motor_vendor_hexfellow;

class HexfellowCommands final : public MotorOf<HexfellowMotor> {
 public:
  using MotorOf::MotorOf;
  Status enable() override { return m().enable_drive(hf::kControlTimeout); }
  Status disable() override { return m().disable_drive(hf::kControlTimeout); }
  Status clear_error() override { return refuse("clear_error is not supported for Hexfellow"); }
  Status set_zero_position() override { return refuse("set_zero_position is not supported for Hexfellow"); }
  Status store_parameters() override { return refuse("store_parameters is not supported for Hexfellow"); }
  Status ensure_mode(uint32_t mode, milliseconds timeout) override {
    if (mode == 1) return m().ensure_mode_enabled(hf::kModeMit, timeout);
    if (mode == 2) return m().ensure_mode_enabled(hf::kModePositionVelocity, timeout);
    return refuse("Hexfellow mode must be 1(MIT) / 2(POS_VEL)");
  }
  Status send_mit(float pos, float vel, float kp, float kd, float tau) override {
    return m().command_mit_radians(pos, vel, kp, kd, tau);
  }
  Status send_pos_vel(float pos, float vlim) override { return m().command_pos_vel_radians(pos, vlim); }
  Status send_vel(float) override { return refuse("send_vel is not supported for Hexfellow; use MIT or POS_VEL"); }
  Status send_force_pos(float, float, float) override {
    return refuse("send_force_pos is not supported for Hexfellow");
  }
  Status request_feedback() override {
    auto r = m().query_status(hf::kCommandTimeout);
    if (!r) return fail(r.error());
    return {};
  }
  // No cache: the drive is asked now, and a drive that does not answer fails the call.
  Result<std::optional<StateRecord>> state() override {
    auto s = m().query_status(hf::kLiveStateTimeout);
    if (!s) return fail(s.error());
    return StateRecord{.can_id = static_cast<uint8_t>(m().motor_id()),
                       .arbitration_id = 0,
                       .status_code = s->heartbeat_seen ? s->heartbeat_state : uint8_t{0},
                       .pos = s->position_rad(),
                       .vel = s->velocity_rad_s(),
                       .torq = s->torque_of_rated(),
                       .t_mos = 0,
                       .t_rotor = 0};
  }
  Status set_can_timeout_ms(uint32_t) override { return refuse("set_can_timeout_ms is not supported for Hexfellow"); }
};

// HexFellow drives only speak CAN FD, whichever constructor name made the controller.
const Vendor kHexfellow{"Hexfellow", [](const std::string& channel) {
                          return open_bus<HexfellowController, HexfellowCommands>(
                              &HexfellowController::new_socketcanfd, channel);
                        }};

}  // namespace

KESTRUN_EXPORT MotorHandle* motor_controller_add_hexfellow_motor(MotorController* controller, uint16_t motor_id,
                                                                 uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, kHexfellow);
}

KESTRUN_UNSUPPORTED_PARAMETERS(hexfellow, "Hexfellow parameter API not supported yet")
