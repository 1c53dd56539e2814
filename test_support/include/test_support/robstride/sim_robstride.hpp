// A simulated RobStride motor, written from the wire description alone (it shares no code with
// the driver, so a codec fault in the driver shows up in the tests).
//
// It is a SimNode: on_frame maps one received frame to the frames the motor would answer, so the
// same object can serve a simulated hub or a real SocketCAN bus. Nothing in it runs by itself;
// periodic active reports come from tick(), which the caller drives.
//
// Answers, all extended identifiers:
//   type 0 ping            -> type 0, bits 15..8 motor id, bits 7..0 0xFE, data = unique id
//   type 1 MIT             -> status (type 2)
//   type 3/4/6/22          -> status (enable, stop or clear faults, zero, save)
//   type 7 set id          -> when the data is its unique id: takes the new id, answers a ping
//   type 17 read           -> type 17 with index, 00 00, value, for indexes in its store
//   type 18 write          -> stores the value (typed by its store), answers a status frame
//   type 24 active report  -> switches tick() on or off, no answer
// Status frames: type 2, bits 23..22 mode (2 while enabled), bits 21..16 flags, bits 15..8 motor
// id, bits 7..0 the host of the request; data position, velocity, torque, temperature raw codes,
// big-endian.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "test_support/sim_bus.hpp"

namespace test_support {

class SimRobstride final : public SimNode {
 public:
  enum class Kind : uint8_t { I8, U8, U16, U32, F32 };
  // raw is the value as it travels in bytes 4..7, little-endian (I8/U8 use the low byte).
  struct Param {
    Kind kind;
    uint32_t raw;
  };
  struct MitSeen {
    uint16_t torque, position, velocity, kp, kd;
  };

  explicit SimRobstride(uint8_t motor_id,
                        std::array<uint8_t, 8> unique_id = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE});

  std::vector<CanFrame> on_frame(const CanFrame& frame) override;

  // Only requests whose host id (identifier bits 15..8) is listed are answered; empty = any host.
  // MIT commands carry no host and are always answered.
  void answer_hosts(std::vector<uint8_t> hosts);
  // A silent motor answers nothing.
  void set_silent(bool silent);
  // Delay of every answer, and of the answers to reads of one index (overrides the former).
  // on_frame sets SimNode::reply_delay itself from these; do not set that field directly.
  void set_reply_delay(std::chrono::nanoseconds d);
  void set_param_reply_delay(uint16_t index, std::chrono::nanoseconds d);

  // The typed parameter store. Reads of an index not in it are not answered; writes to it are
  // answered but not stored.
  void set_param(uint16_t index, Kind kind, uint32_t raw);
  void set_param_i8(uint16_t index, int8_t v) { set_param(index, Kind::I8, static_cast<uint8_t>(v)); }
  void set_param_u8(uint16_t index, uint8_t v) { set_param(index, Kind::U8, v); }
  void set_param_u16(uint16_t index, uint16_t v) { set_param(index, Kind::U16, v); }
  void set_param_u32(uint16_t index, uint32_t v) { set_param(index, Kind::U32, v); }
  void set_param_f32(uint16_t index, float v);
  std::optional<Param> param(uint16_t index) const;
  // Writes are answered but not applied (a motor that refuses a mode change).
  void set_drop_writes(bool drop);

  // Raw codes of the next status frames, and the six flag bits (21..16).
  void set_status_raw(uint16_t position, uint16_t velocity, uint16_t torque, uint16_t temperature);
  void set_status_flags(uint8_t flags);

  // Frames to inject on demand.
  CanFrame status_frame() const;
  CanFrame fault_frame(uint32_t fault, uint32_t warning) const;
  // One status frame while active reporting is on, else nothing.
  std::vector<CanFrame> tick();

  uint8_t motor_id() const;
  bool enabled() const;
  bool active_report() const;
  int saves() const;
  std::optional<MitSeen> last_mit() const;

 private:
  CanFrame status_locked(uint8_t host) const;

  mutable std::mutex mu_;
  uint8_t motor_id_;
  std::array<uint8_t, 8> unique_id_;
  std::vector<uint8_t> hosts_;
  bool silent_ = false;
  std::chrono::nanoseconds delay_{0};
  std::map<uint16_t, std::chrono::nanoseconds> param_delay_;
  std::map<uint16_t, Param> params_;
  bool drop_writes_ = false;
  std::array<uint16_t, 4> status_raw_{0x7FFF, 0x7FFF, 0x7FFF, 0x0190};
  uint8_t flags_ = 0;
  bool enabled_ = false;
  bool active_report_ = false;
  uint8_t last_host_ = 0xFD;
  int saves_ = 0;
  std::optional<MitSeen> last_mit_;
};

}  // namespace test_support
