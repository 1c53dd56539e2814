// A simulated Damiao motor, written from the wire format alone (it shares no code with the driver,
// so a codec fault in the driver shows up as a wrong answer here).
//
// It listens on its ESC_ID and answers on its MST_ID:
//   enable / disable / set zero / clear error (FF x7 + FC/FD/FE/FB)  -> a state frame
//   MIT, position-velocity, velocity, force-position commands        -> a state frame
//   0x7FF read  (id-lo id-hi 33 rid)     -> id-lo id-hi 33 rid value(4 LE) from its register store
//   0x7FF write (id-lo id-hi 55 rid v)   -> stores v when the register is writable, echoes the frame
//   0x7FF store (id-lo id-hi AA 01)      -> keeps the registers for the next power cycle, echoes
//   0x7FF feedback request (... CC)      -> a state frame
// Registers 21-23 hold the model's PMAX, VMAX and TMAX, over which the state frames are scaled.
// It can stay silent, answer late (reply_delay), ignore mode writes or skip register reads.
//
// By default a motion command is reported back as the reached state (a test sees its own numbers
// on the wire). With simulate_joint() it drives a joint instead, as a real motor does: commands
// act only while enabled, the state is the joint's at the moment of the answer, and time runs on
// the given clock between frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/sim_bus.hpp"
#include "test_support/sim_joint.hpp"

namespace test_support {

class SimDamiaoMotor final : public SimNode {
 public:
  // Limits of a model by name, from the simulator's own copy of the catalogue. Throws for an
  // unknown name (a test bug).
  struct Limits {
    float p_max, v_max, t_max;
  };
  static Limits model_limits(const std::string& model);

  SimDamiaoMotor(uint16_t motor_id, uint16_t feedback_id, Limits limits);
  SimDamiaoMotor(uint16_t motor_id, uint16_t feedback_id, const std::string& model)
      : SimDamiaoMotor(motor_id, feedback_id, model_limits(model)) {}

  std::vector<CanFrame> on_frame(const CanFrame& frame) override;

  // A state frame as the motor would report it now (for periodic reports the caller drives).
  CanFrame state_frame() const;

  // --- behaviour switches ---
  void set_silent(bool silent);
  void set_ignore_mode_writes(bool ignore);  // writes to CTRL_MODE are dropped without an echo
  void skip_register_reads(int count);        // the next `count` register reads go unanswered
  // When true, writes to MST_ID/ESC_ID move the motor to its new ids at once; by default it keeps
  // answering on its old ids until power_cycle() (after a store, or the write is lost).
  void set_ids_follow_writes(bool follow);
  // Restores the stored registers (unsaved writes are lost) and takes their ids.
  void power_cycle();
  // From now on, motion commands drive a joint starting where the motor is, at rest; the joint
  // takes its limits from registers 21-23. `clock` is read at every frame and state report.
  void simulate_joint(SimJoint::Params params, std::function<Clock::time_point()> clock = Clock::now);

  // --- state the motor reports ---
  // status nibble: 0 disabled, 1 enabled, 8..14 faults
  void set_status(uint8_t status);
  void set_motion(float pos, float vel, float torq);
  void set_temperatures(uint8_t t_mos, uint8_t t_rotor);
  uint8_t status() const;
  float position() const;

  // --- register store ---
  void set_register_f32(uint8_t rid, float v);
  void set_register_u32(uint8_t rid, uint32_t v);
  float register_f32(uint8_t rid) const;
  uint32_t register_u32(uint8_t rid) const;
  bool has_register(uint8_t rid) const;

  uint16_t motor_id() const;
  uint16_t feedback_id() const;
  // Number of frames addressed to this motor that it saw (commands and service frames).
  int frames_seen() const;
  int register_reads_seen() const;
  int register_writes_seen() const;

 private:
  struct Reg {
    bool is_u32;
    bool writable;
    uint32_t bits;
  };

  CanFrame state_frame_locked() const;
  CanFrame reply(const std::array<uint8_t, 8>& data) const;
  uint32_t code_of(float x, float limit, uint32_t max_code) const;
  float limit_locked(uint8_t rid) const;
  float position_locked() const;
  // Moves the joint on to the clock's time and reports its state in the codes.
  void catch_up_locked() const;
  void joint_command_locked(SimJoint::Command c);

  mutable std::mutex mu_;
  std::map<uint8_t, Reg> regs_;
  std::map<uint8_t, Reg> stored_;
  uint16_t esc_id_;
  uint16_t mst_id_;
  uint8_t status_ = 0;
  // Raw codes of the reported state, so MIT targets are mirrored bit for bit (a simulated joint
  // rewrites them at every report).
  mutable uint32_t pos_code_ = 0x7FFF;
  mutable uint32_t vel_code_ = 0x7FF;
  mutable uint32_t torq_code_ = 0x7FF;
  uint8_t t_mos_ = 30;
  uint8_t t_rotor_ = 32;
  bool silent_ = false;
  bool ignore_mode_writes_ = false;
  bool ids_follow_writes_ = false;
  int skip_reads_ = 0;
  int frames_seen_ = 0;
  int reads_seen_ = 0;
  int writes_seen_ = 0;
  // The joint, when simulated: time passes for it whenever the motor is asked anything, so state
  // reports (const) move it on too.
  mutable std::optional<SimJoint> joint_;
  std::function<Clock::time_point()> clock_;
  mutable Clock::time_point joint_time_{};
};

}  // namespace test_support
