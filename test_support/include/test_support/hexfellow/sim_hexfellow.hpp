// A simulated HexFellow drive: a CANopen node with an object dictionary that serves expedited SDO
// uploads and downloads, follows NMT start/stop, walks the CiA 402 power states on controlword
// writes, and can misbehave on demand (silence, late or withheld replies, swapped reply order).
// Written from the wire format alone, never from the driver's codecs.
//
// It is a plain SimNode: on_frame maps one received frame to its replies, so it runs on the
// simulated hub or beside a real SocketCAN interface. Timed traffic (heartbeats, withheld
// replies) is handed to the caller, who puts it on the bus when the test wants it there.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "test_support/sim_bus.hpp"

namespace test_support {

class SimHexfellowNode final : public SimNode {
 public:
  // Standard CANopen abort codes the node answers with.
  static constexpr uint32_t kAbortNoObject = 0x06020000;      // object does not exist
  static constexpr uint32_t kAbortNoSubIndex = 0x06090011;    // sub-index does not exist
  static constexpr uint32_t kAbortReadOnly = 0x06010002;      // attempt to write a read-only object
  static constexpr uint32_t kAbortLengthMismatch = 0x06070010;  // data type length does not match
  static constexpr uint32_t kAbortBadCommand = 0x05040001;    // command specifier not valid

  // NMT states as the heartbeat reports them.
  static constexpr uint8_t kStatePreOperational = 0x7F;
  static constexpr uint8_t kStateOperational = 0x05;
  static constexpr uint8_t kStateStopped = 0x04;

  struct Object {
    uint32_t value = 0;
    uint8_t size = 4;  // bytes: 1, 2, 3 or 4
    bool writable = true;
  };
  struct Write {
    uint16_t index;
    uint8_t sub;
    uint32_t value;
    uint8_t size;
    bool operator==(const Write&) const = default;
  };

  // A drive with the objects the driver uses; identity values as below.
  explicit SimHexfellowNode(uint8_t node_id);

  static constexpr uint32_t kDefaultDeviceType = 0x00020192;  // CiA 402 servo drive
  static constexpr uint32_t kDefaultSwVersion = 0x00010203;
  static constexpr uint32_t kDefaultPeakTorque = 3000;
  static constexpr uint32_t kDefaultKpKdFactor = 100;

  std::vector<CanFrame> on_frame(const CanFrame& frame) override;

  uint8_t node_id() const { return node_; }

  // Object dictionary.
  void set_object(uint16_t index, uint8_t sub, uint32_t value, uint8_t size = 4, bool writable = false);
  void set_value(uint16_t index, uint8_t sub, uint32_t value);  // keeps size and access
  void remove_object(uint16_t index, uint8_t sub);
  std::optional<uint32_t> value(uint16_t index, uint8_t sub) const;

  // Every accepted download, in order.
  std::vector<Write> writes() const;
  void clear_writes();
  int nmt_starts() const;
  uint8_t nmt_state() const;

  // The heartbeat frame for the current NMT state (0x700 + node, DLC 1).
  CanFrame heartbeat() const;

  // Misbehaviour.
  void set_silent(bool silent);                  // answer nothing at all
  void withhold(uint16_t index, uint8_t sub);    // keep replies about this object back
  void stop_withholding(uint16_t index, uint8_t sub);
  std::vector<CanFrame> take_withheld();         // kept-back replies, oldest first
  // Keep the next reply back and send it right after the reply that follows it.
  void swap_next_pair();

 private:
  using Key = std::pair<uint16_t, uint8_t>;

  std::vector<CanFrame> answer_sdo_locked(const CanFrame& request);
  void apply_controlword_locked(uint32_t cw);
  CanFrame reply_frame(uint8_t command, uint16_t index, uint8_t sub, uint32_t value) const;

  const uint8_t node_;
  mutable std::mutex mu_;
  std::map<Key, Object> objects_;
  std::vector<Write> writes_;
  int nmt_starts_ = 0;
  uint8_t nmt_state_ = kStatePreOperational;
  uint32_t last_controlword_ = 0;
  bool silent_ = false;
  std::set<Key> withheld_keys_;
  std::vector<CanFrame> withheld_;
  bool swap_pending_ = false;
  std::optional<CanFrame> swapped_;
};

}  // namespace test_support
