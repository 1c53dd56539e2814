// One HexFellow drive (a CANopen node) as the motor core and its callers see it.
//
// Every command is an acknowledged SDO exchange: the request goes out on the controller's paced
// bus, the polling thread queues the node's SDO replies here, and the caller claims the reply
// that names its object. Nothing about the drive's state is cached except the last heartbeat.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "motor_core/bus.hpp"
#include "motor_core/device.hpp"
#include "motor_core/guarded.hpp"
#include "motor_core/units.hpp"
#include "motor_vendors/hexfellow/hexfellow_protocol.hpp"

namespace motor_vendor_hexfellow {

using motor_core::CanBusPtr;
using motor_core::Result;
using motor_core::Status;

// How long each SDO exchange waits for its reply, by what the caller is doing. A front end takes
// these rather than a number of its own, so a drive is given the same time whoever commands it;
// only the library reads a live state, so only it waits kLiveStateTimeout.
inline constexpr std::chrono::milliseconds kCommandTimeout{300};    // MIT, position-velocity, a status request
inline constexpr std::chrono::milliseconds kControlTimeout{200};    // enable, disable, stop, the state snapshot
inline constexpr std::chrono::milliseconds kLiveStateTimeout{20};  // a state read that must not hold its caller

// The sixth field (0x2003:6) of every MIT record both front ends send.
inline constexpr uint16_t kMitSub6 = 1000;

// Argument of command_mit: position in turns, velocity in turns per second, torque as the drive
// takes it; gains and the sixth field go out as raw 16-bit values. The fields are in the drive's
// sub-index order (0x2003:1..6), so torque comes before the gains here, unlike the argument order
// of every MIT command; brace-initialise by field name or use from_radians.
struct HexfellowMitCommand {
  float position = 0;
  float velocity = 0;
  float torque = 0;
  uint16_t kp = 0;
  uint16_t kd = 0;
  uint16_t sub6 = 0;

  // The record callers that work in radians send: position and velocity divided by 2pi, gains
  // rounded half away from zero into 0..65535 (NaN gives 0), and kMitSub6 in the sixth field.
  // Arguments in the order every driver's MIT command takes them: (pos, vel, kp, kd, tau).
  static HexfellowMitCommand from_radians(float position, float velocity, float kp, float kd, float torque);
  // Zero targets, torque and gains, kMitSub6 in the sixth field: the record a stop sends.
  static HexfellowMitCommand zero();
};

// Result of query_status: five SDO reads plus the last heartbeat.
struct HexfellowStatus {
  float position = 0;        // turns
  float velocity = 0;        // turns per second
  uint16_t statusword = 0;
  int16_t torque = 0;        // raw; 0 when its read failed
  uint8_t mode_display = 0;
  bool heartbeat_seen = false;
  uint8_t heartbeat_state = 0;  // 0 until a heartbeat was seen

  // The drive reports torque in thousandths of its rated torque.
  float torque_of_rated() const { return static_cast<float>(torque) / 1000.0f; }
  // Position and velocity in radians: turns times 2pi in single precision.
  float position_rad() const { return position * motor_core::kTwoPi; }
  float velocity_rad_s() const { return velocity * motor_core::kTwoPi; }
};

class HexfellowMotor final : public motor_core::MotorDevice {
 public:
  // Replies nobody claims (late answers, other masters' traffic for this node) are dropped oldest
  // first beyond this many, so the queue cannot grow without limit.
  static constexpr std::size_t kSdoQueueCapacity = 64;

  // Checks the model (not blank) and the node id (1..127); sends nothing.
  static Result<std::shared_ptr<HexfellowMotor>> create(uint16_t motor_id, uint16_t feedback_id, std::string model,
                                                        CanBusPtr bus);

  // Expedited SDO write of `size` bytes (1, 2, else 4) and its acknowledgement.
  Status sdo_write_raw(uint16_t index, uint8_t sub, uint32_t value, uint8_t size, std::chrono::nanoseconds timeout);
  // Expedited SDO read of sub-index 0; bytes 4-7 of the reply whatever size it announces.
  Result<uint32_t> sdo_read_raw(uint16_t index, std::chrono::nanoseconds timeout);
  // Claims the first queued reply about index:sub, waiting up to `timeout` (looked at least once).
  Result<SdoBytes> pop_matching_sdo_reply(uint16_t index, uint8_t sub, std::chrono::nanoseconds timeout);

  // NMT start, mode of operation, then controlword 6, 7, 15; the whole sequence every time.
  Status ensure_mode_enabled(uint8_t mode, std::chrono::nanoseconds timeout);
  Status command_mit(const HexfellowMitCommand& command, std::chrono::nanoseconds timeout);
  Status command_pos_vel(std::chrono::nanoseconds timeout, float position, float velocity);
  // The two commands from radians, each exchange waiting up to kCommandTimeout: MIT with the
  // record of HexfellowMitCommand::from_radians, position-velocity with position and velocity
  // limit divided by 2pi.
  Status command_mit_radians(float position, float velocity, float kp, float kd, float torque);
  Status command_pos_vel_radians(float position, float velocity_limit);
  Result<HexfellowStatus> query_status(std::chrono::nanoseconds timeout);

  // Drive enable in position-velocity mode, and controlword 6, with the caller's time-out
  // (enable and disable of MotorDevice give them kControlTimeout).
  Status enable_drive(std::chrono::nanoseconds timeout);
  Status disable_drive(std::chrono::nanoseconds timeout);

  // MotorDevice
  std::string vendor() const override { return "hexfellow"; }
  std::string model() const override { return model_; }
  uint16_t motor_id() const override { return motor_id_; }
  uint16_t feedback_id() const override { return feedback_id_; }
  Status enable() override;
  Status disable() override;
  bool accepts_frame(const motor_core::CanFrame& frame) const override;
  Status process_feedback_frame(const motor_core::CanFrame& frame) override;

 private:
  template <class>
  friend struct motor_core::TestAccess;

  struct Heartbeat {
    bool seen = false;
    uint8_t state = 0;
  };

  HexfellowMotor(uint16_t motor_id, uint16_t feedback_id, std::string model, CanBusPtr bus);

  // Sends one SDO request after dropping any queued replies about the same object: SDO replies
  // carry no transaction id, so an answer left over from an earlier, timed-out request would
  // otherwise be taken for the answer to this one.
  Status send_sdo_request(const SdoBytes& request);

  std::string model_;
  CanBusPtr bus_;
  motor_core::Guarded<std::deque<SdoBytes>> sdo_queue_{"sdo queue"};
  motor_core::Guarded<Heartbeat> heartbeat_{"heartbeat"};
  uint16_t motor_id_;
  uint16_t feedback_id_;
};

}  // namespace motor_vendor_hexfellow
