// A simulated MyActuator motor. It listens on 0x140 + id and answers on its reply identifier
// (0x240 + id unless told otherwise) the way the motor does: byte 0 of a reply repeats the
// command code. Written from the wire layout alone, so it shares no code with the driver.
//
//   request            reply
//   77 / 80 / 81       the request echoed
//   9C                 status: code, temp i8, current i16 (0.01 A), speed i16 (dps), angle i16 (0.01 deg)
//   A1 (current)       takes bytes 4-5 as its current, answers with a status
//   A2 (velocity)      takes bytes 4-7 (0.01 dps) as its speed, answers with a status
//   A4 (position)      takes bytes 2-3 (speed limit, dps) and 4-7 (0.01 deg), moves there, status
//   70                 70 00 00 00 00 00 00 mode
//   B2                 B2 00 00 00 date (u32 little-endian)
//   92                 92 00 00 00 multi-turn angle (i32 little-endian, 0.01 deg)
//   64                 64 00 00 00 angle that became zero (i32, 0.01 deg); the angles restart at 0
// Other codes, extended frames and frames for other identifiers get no answer. All 16-bit and
// 32-bit fields are little-endian.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "test_support/sim_bus.hpp"

namespace test_support {

class SimMyActuator final : public SimNode {
 public:
  // reply_id 0 means 0x240 + motor_id.
  explicit SimMyActuator(uint16_t motor_id, uint16_t reply_id = 0);

  std::vector<CanFrame> on_frame(const CanFrame& frame) override;

  // What the motor reports, in wire units.
  void set_temperature(int8_t celsius);
  void set_current_raw(int16_t centiamps);
  void set_speed_raw(int16_t dps);
  void set_angle_raw(int16_t centidegrees);
  void set_multi_turn_raw(int32_t centidegrees);
  void set_version_date(uint32_t date);
  void set_control_mode(uint8_t mode);

  // Stop answering every request, or one command code.
  void set_silent(bool silent);
  void mute(uint8_t code);

  // What the motor was told.
  std::vector<uint8_t> received_codes() const;  // byte 0 of each request addressed to it
  bool brake_released() const;                 // 77 seen after the last 80
  std::optional<int16_t> last_current_raw() const;
  std::optional<int32_t> last_velocity_raw() const;
  std::optional<int32_t> last_position_raw() const;
  std::optional<uint16_t> last_speed_limit() const;

  uint16_t motor_id() const { return motor_id_; }
  uint16_t reply_id() const { return reply_id_; }

 private:
  CanFrame reply(const std::vector<uint8_t>& bytes) const;
  CanFrame status_reply_locked(uint8_t code) const;

  const uint16_t motor_id_;
  const uint16_t reply_id_;

  mutable std::mutex mu_;
  int8_t temperature_ = 30;
  int16_t current_ = 0;
  int16_t speed_ = 0;
  int16_t angle_ = 0;
  int32_t multi_turn_ = 0;
  uint32_t version_date_ = 20230815;
  uint8_t control_mode_ = 2;
  bool silent_ = false;
  std::set<uint8_t> muted_;
  std::vector<uint8_t> received_;
  bool brake_released_ = false;
  std::optional<int16_t> last_current_;
  std::optional<int32_t> last_velocity_;
  std::optional<int32_t> last_position_;
  std::optional<uint16_t> last_speed_limit_;
};

}  // namespace test_support
