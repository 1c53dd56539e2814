/*
 * Simulates a CANopen drive that serves expedited SDO reads and writes from an object dictionary
 * keyed by (index, subindex), and follows NMT start, stop and pre-operational commands. on_frame
 * holds mu_ for the whole frame: it handles NMT on ID 0, then passes SDO requests on 0x600+node to
 * answer_sdo_locked, whose replies go out on 0x580+node. A write to the controlword drives the
 * statusword through apply_controlword_locked. Tests can silence the node, hold back replies for
 * chosen keys until take_withheld, or reorder a reply pair with swap_next_pair. Methods ending in
 * _locked expect mu_ to be held already.
 */
#include "test_support/hexfellow/sim_hexfellow.hpp"

namespace test_support {

namespace {
// CiA 402 statuswords for the power states the node walks through.
constexpr uint32_t kSwSwitchOnDisabled = 0x0250;
constexpr uint32_t kSwReadyToSwitchOn = 0x0231;
constexpr uint32_t kSwSwitchedOn = 0x0233;
constexpr uint32_t kSwOperationEnabled = 0x0237;
}  // namespace

// Each entry is {value, size in bytes, writable}. The size sets both the n bits of an upload reply
// and the length a download must match. The statusword starts at switch-on-disabled, so a
// controlword sequence begins from there.
SimHexfellowNode::SimHexfellowNode(uint8_t node_id) : node_(node_id) {
  objects_[{0x1000, 0}] = {kDefaultDeviceType, 4, false};
  objects_[{0x1018, 3}] = {kDefaultSwVersion, 4, false};
  objects_[{0x6076, 0}] = {kDefaultPeakTorque, 4, false};
  objects_[{0x2003, 1}] = {0, 4, true};  // MIT position
  objects_[{0x2003, 2}] = {0, 4, true};  // MIT velocity
  objects_[{0x2003, 3}] = {0, 4, true};  // MIT torque
  objects_[{0x2003, 4}] = {0, 2, true};  // kp
  objects_[{0x2003, 5}] = {0, 2, true};  // kd
  objects_[{0x2003, 6}] = {0, 2, true};
  objects_[{0x2003, 7}] = {kDefaultKpKdFactor, 4, false};
  objects_[{0x6040, 0}] = {0, 2, true};                    // controlword
  objects_[{0x6041, 0}] = {kSwSwitchOnDisabled, 2, false};  // statusword
  objects_[{0x6060, 0}] = {0, 1, true};                    // modes of operation
  objects_[{0x6061, 0}] = {0, 1, false};                   // modes of operation display
  objects_[{0x6064, 0}] = {0, 4, false};                   // position actual
  objects_[{0x606C, 0}] = {0, 4, false};                   // velocity actual
  objects_[{0x6077, 0}] = {0, 2, false};                   // torque actual
  objects_[{0x607A, 0}] = {0, 4, true};                    // target position
  objects_[{0x6081, 0}] = {0, 4, true};                    // profile velocity
}

std::vector<CanFrame> SimHexfellowNode::on_frame(const CanFrame& frame) {
  std::lock_guard lk(mu_);
  if (frame.is_extended) return {};
  // A node byte of 0 addresses every node, so broadcast and addressed NMT commands are handled
  // alike, and no NMT command gets a reply.
  if (frame.arbitration_id == 0x000 && frame.dlc >= 2 && (frame.data[1] == 0 || frame.data[1] == node_)) {
    switch (frame.data[0]) {
      case 0x01:
        // Each start command is counted, even when the node is already operational.
        ++nmt_starts_;
        nmt_state_ = kStateOperational;
        break;
      case 0x02:
        nmt_state_ = kStateStopped;
        break;
      case 0x80:
        nmt_state_ = kStatePreOperational;
        break;
      default:
        break;
    }
    return {};
  }
  // The silent check comes before the request is applied, so writes sent while silent leave the
  // dictionary unchanged.
  if (frame.arbitration_id != 0x600u + node_ || frame.dlc != 8 || silent_) return {};
  // A stopped node serves no SDO.
  if (nmt_state_ == kStateStopped) return {};

  // The request is applied before the withhold and swap checks, so a write whose reply is held
  // back has still taken effect and been logged in writes_.
  std::vector<CanFrame> replies = answer_sdo_locked(frame);
  const Key key{static_cast<uint16_t>(frame.data[1] | frame.data[2] << 8), frame.data[3]};
  // Withheld replies pile up in arrival order until take_withheld collects them. This check runs
  // first, so a withheld key does not use up a pending swap.
  if (withheld_keys_.contains(key)) {
    withheld_.insert(withheld_.end(), replies.begin(), replies.end());
    return {};
  }
  // The first reply after swap_next_pair is held back and nothing goes out. The next request that
  // has a reply gets its own reply followed by the held one, so the pair arrives in reverse order.
  if (swap_pending_ && !replies.empty()) {
    swap_pending_ = false;
    swapped_ = replies.front();
    return {};
  }
  if (swapped_ && !replies.empty()) {
    replies.push_back(*swapped_);
    swapped_.reset();
  }
  return replies;
}

// Index and value are packed little-endian. For example, index 0x6041 becomes bytes 0x41, 0x60 at
// positions 1 and 2.
CanFrame SimHexfellowNode::reply_frame(uint8_t command, uint16_t index, uint8_t sub, uint32_t value) const {
  return std_frame(0x580u + node_, {command, static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8), sub,
                                     static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                     static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

std::vector<CanFrame> SimHexfellowNode::answer_sdo_locked(const CanFrame& request) {
  const uint8_t cmd = request.data[0];
  const uint16_t index = static_cast<uint16_t>(request.data[1] | request.data[2] << 8);
  const uint8_t sub = request.data[3];
  const uint32_t raw = static_cast<uint32_t>(request.data[4]) | static_cast<uint32_t>(request.data[5]) << 8 |
                       static_cast<uint32_t>(request.data[6]) << 16 | static_cast<uint32_t>(request.data[7]) << 24;

  auto it = objects_.find({index, sub});
  // The lambda scans every key to choose the abort code: no-subindex when the index exists under
  // another subindex, otherwise no-object.
  auto abort_for_missing = [&] {
    bool index_known = false;
    for (const auto& [k, o] : objects_) index_known = index_known || k.first == index;
    return reply_frame(0x80, index, sub, index_known ? kAbortNoSubIndex : kAbortNoObject);
  };

  // Initiate upload: command specifier 2 (0x40), the rest of the byte unused.
  if ((cmd & 0xE0) == 0x40) {
    if (it == objects_.end()) return {abort_for_missing()};
    const Object& o = it->second;
    // Expedited, size indicated: n = 4 - size unused bytes in bits 2-3.
    const uint8_t reply_cmd = static_cast<uint8_t>(0x43 | (4 - o.size) << 2);
    // Sizes of 4 and above take the full mask, so the shift never reaches 32 bits. Size 2 masks to
    // 0xFFFF.
    const uint32_t mask = o.size >= 4 ? 0xFFFFFFFFu : (1u << (8 * o.size)) - 1;
    return {reply_frame(reply_cmd, index, sub, o.value & mask)};
  }
  // Initiate download: command specifier 1 (0x20); e = bit 1, s = bit 0, n = bits 2-3.
  if ((cmd & 0xE0) == 0x20) {
    if ((cmd & 0x02) == 0) return {reply_frame(0x80, index, sub, kAbortBadCommand)};  // segmented: not served
    // When the s bit is clear, the size defaults to 4. Example: for cmd 0x2B, s is 1 and n = (0x2B
    // >> 2) & 3 = 2, so the size is 2.
    const uint8_t size = (cmd & 0x01) ? static_cast<uint8_t>(4 - (cmd >> 2 & 0x03)) : 4;
    // The checks run in this order: missing object, then read-only, then length mismatch. Only the
    // first failure is reported.
    if (it == objects_.end()) return {abort_for_missing()};
    Object& o = it->second;
    if (!o.writable) return {reply_frame(0x80, index, sub, kAbortReadOnly)};
    if (size != o.size) return {reply_frame(0x80, index, sub, kAbortLengthMismatch)};
    const uint32_t value = size >= 4 ? raw : raw & ((1u << (8 * size)) - 1);
    o.value = value;
    writes_.push_back({index, sub, value, size});
    // Writing the mode of operation also sets its display copy, which the profile-position check
    // in apply_controlword_locked reads.
    if (index == 0x6060 && sub == 0) objects_[{0x6061, 0}].value = value;
    if (index == 0x6040 && sub == 0) apply_controlword_locked(value);
    return {reply_frame(0x60, index, sub, 0)};
  }
  return {reply_frame(0x80, index, sub, kAbortBadCommand)};
}

// The low four bits choose the transition. 0x06 leads to ready-to-switch-on, 0x07 from ready leads
// to switched-on, and 0x0F from switched-on leads to operation-enabled. 0x07 in operation-enabled
// steps back to switched-on, and 0x07 from switch-on-disabled changes nothing. Any other low
// nibble drops to switch-on-disabled.
void SimHexfellowNode::apply_controlword_locked(uint32_t cw) {
  uint32_t& sw = objects_[{0x6041, 0}].value;
  switch (cw & 0x0F) {
    case 0x06:
      sw = kSwReadyToSwitchOn;
      break;
    case 0x07:
      if (sw == kSwReadyToSwitchOn || sw == kSwOperationEnabled) sw = kSwSwitchedOn;
      break;
    case 0x0F:
      if (sw == kSwSwitchedOn || sw == kSwOperationEnabled) sw = kSwOperationEnabled;
      break;
    default:
      sw = kSwSwitchOnDisabled;
      break;
  }
  // Profile position: a rising new-set-point bit (4) in operation enabled starts the move, which
  // this drive completes at once.
  const bool rising = (cw & 0x10) && !(last_controlword_ & 0x10);
  // Example: with display mode 1, sending 0x0F and then 0x1F copies the target position into
  // position actual. Sending 0x1F again does nothing until bit 4 has been cleared, because
  // last_controlword_ is updated on every call.
  if (rising && sw == kSwOperationEnabled && objects_[{0x6061, 0}].value == 1)
    objects_[{0x6064, 0}].value = objects_[{0x607A, 0}].value;
  last_controlword_ = cw;
}

void SimHexfellowNode::set_object(uint16_t index, uint8_t sub, uint32_t value, uint8_t size, bool writable) {
  std::lock_guard lk(mu_);
  objects_[{index, sub}] = {value, size, writable};
}

void SimHexfellowNode::set_value(uint16_t index, uint8_t sub, uint32_t value) {
  std::lock_guard lk(mu_);
  // operator[] adds the key when it is missing, whereas value() never creates one.
  objects_[{index, sub}].value = value;
}

void SimHexfellowNode::remove_object(uint16_t index, uint8_t sub) {
  std::lock_guard lk(mu_);
  objects_.erase({index, sub});
}

std::optional<uint32_t> SimHexfellowNode::value(uint16_t index, uint8_t sub) const {
  std::lock_guard lk(mu_);
  auto it = objects_.find({index, sub});
  if (it == objects_.end()) return std::nullopt;
  return it->second.value;
}

std::vector<SimHexfellowNode::Write> SimHexfellowNode::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

void SimHexfellowNode::clear_writes() {
  std::lock_guard lk(mu_);
  writes_.clear();
}

int SimHexfellowNode::nmt_starts() const {
  std::lock_guard lk(mu_);
  return nmt_starts_;
}

uint8_t SimHexfellowNode::nmt_state() const {
  std::lock_guard lk(mu_);
  return nmt_state_;
}

CanFrame SimHexfellowNode::heartbeat() const {
  std::lock_guard lk(mu_);
  // The frame is built on request from the current NMT state; this class never sends it by itself.
  return std_frame(0x700u + node_, {nmt_state_});
}

void SimHexfellowNode::set_silent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}

void SimHexfellowNode::withhold(uint16_t index, uint8_t sub) {
  std::lock_guard lk(mu_);
  withheld_keys_.insert({index, sub});
}

void SimHexfellowNode::stop_withholding(uint16_t index, uint8_t sub) {
  std::lock_guard lk(mu_);
  withheld_keys_.erase({index, sub});
}

std::vector<CanFrame> SimHexfellowNode::take_withheld() {
  std::lock_guard lk(mu_);
  // Hands over every held reply in arrival order and leaves the list empty.
  return std::exchange(withheld_, {});
}

void SimHexfellowNode::swap_next_pair() {
  std::lock_guard lk(mu_);
  swap_pending_ = true;
}

}  // namespace test_support
