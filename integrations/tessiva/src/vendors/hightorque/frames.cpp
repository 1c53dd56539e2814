// The server's HighTorque bare bus, its velocity frame and its status-reply wait.
#include "tessiva/vendors/hightorque/frames.hpp"

#include <algorithm>

#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "motor_core/deadline.hpp"
#include "motor_core/op_scope.hpp"
#include "motor_core/socketcan.hpp"

namespace tessiva::vendors::hightorque {

namespace {

using namespace std::chrono_literals;
namespace ht = motor_vendor_hightorque;

// The bus is read in slices so that the deadline is looked at even while frames keep coming.
constexpr auto kReadSlice = 20ms;

std::int16_t get_i16(const motor_core::CanFrame& f, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(f.data[at] | (f.data[at + 1] << 8)));
}

}  // namespace

std::expected<motor_core::CanBusPtr, std::string> open_bus(const Target& t, Transport transport, OpenFor who) {
  switch (transport) {
    case Transport::SocketCanFd:
      return Failure(std::string("hightorque currently uses standard CAN transport only"));
    case Transport::DmSerial:
      return Failure(dm_serial_refused(who));
    case Transport::Auto:
    case Transport::SocketCan:
      break;
  }
  auto bus = motor_core::SocketCanBus::open(t.channel);
  if (!bus) return Failure(std::string(open_failed_prefix(who)) + bus.error().text());
  return motor_core::CanBusPtr(*bus);
}

motor_core::CanFrame velocity_frame(std::uint16_t motor_id, float velocity) {
  motor_core::CanFrame f;
  f.arbitration_id = ht::command_id(motor_id);
  f.is_extended = true;
  f.dlc = 8;
  const auto code = static_cast<std::uint16_t>(ht::velocity_code(velocity));
  f.data = {0x07, 0x07, 0x00, 0x80, static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8),
            0x00, 0x00};
  return f;
}

std::uint16_t source_id(const motor_core::CanFrame& f) {
  if (f.is_extended || (f.arbitration_id & 0xFF) != 0) return static_cast<std::uint16_t>(f.arbitration_id & 0x7FF);
  return static_cast<std::uint16_t>((f.arbitration_id >> 8) & 0x7F);
}

std::expected<std::optional<RawStatus>, std::string> wait_status(motor_core::CanBus& bus, std::uint16_t motor_id,
                                                                 std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = motor_core::op_deadline(motor_core::deadline_after(start, timeout));
  for (auto now = start; now < deadline && !motor_core::op_stopped(); now = Clock::now()) {
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kReadSlice);
    auto got = bus.recv(slice);
    if (!got) return Failure(got.error().text());
    if (!*got) continue;
    const auto& f = **got;
    if (f.dlc < 8 || f.data[0] != 0x27 || f.data[1] != 0x01 || source_id(f) != motor_id) continue;
    return RawStatus{motor_id, get_i16(f, 2), get_i16(f, 4), get_i16(f, 6)};
  }
  return std::optional<RawStatus>{};
}

}  // namespace tessiva::vendors::hightorque
