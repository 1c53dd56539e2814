// The server's HighTorque bare bus and its status-reply wait.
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

}  // namespace

// Refuses CAN FD and dm-serial before touching the channel; Auto and SocketCan both open a classic
// SocketCAN bus on t.channel. Open errors start with open_failed_prefix(who), so the message shows
// whether a session or a tool asked.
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

std::expected<std::optional<RawStatus>, std::string> wait_status(motor_core::CanBus& bus, std::uint16_t motor_id,
                                                                 std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The deadline is timeout from now, passed through deadline_after and then op_deadline; the loop
  // also leaves as soon as op_stopped() is set, which returns an empty result just like a
  // time-out.
  const auto deadline = motor_core::op_deadline(motor_core::deadline_after(start, timeout));
  for (auto now = start; now < deadline && !motor_core::op_stopped(); now = Clock::now()) {
    // Each read waits at most 20 ms or the time left, whichever is less: with 35 ms left it reads
    // for 20 ms, then 15 ms.
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kReadSlice);
    auto got = bus.recv(slice);
    // A bus read error ends the wait at once as a failure, unlike a time-out.
    if (!got) return Failure(got.error().text());
    // Nothing arrived in this slice; loop round to check the deadline again.
    if (!*got) continue;
    const auto& f = **got;
    // Frames that are not status replies, or that come from another motor, are dropped here, not
    // kept for later readers.
    if (!ht::is_status_reply(f) || ht::wide_source_id(f) != motor_id) continue;
    const ht::StatusCodes codes = ht::status_codes(f);
    return RawStatus{motor_id, codes.position, codes.velocity, codes.torque};
  }
  // No matching reply before the deadline or the stop: empty, not an error.
  return std::optional<RawStatus>{};
}

}  // namespace tessiva::vendors::hightorque
