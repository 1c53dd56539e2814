/*
 * Builds and reads HighTorque frames by hand on a classic SocketCAN bus, laying out payload bytes
 * and decoding reply bytes and source IDs itself. open_hightorque_bus gives the bus,
 * send_hightorque_ext writes one command whose payload comes from hightorque_mit_payload or
 * hightorque_vel_payload, and wait_hightorque_status_for_motor reads until a status reply from the
 * asked motor arrives, naming each frame's sender with hightorque_source_id. Signed 16-bit fields
 * go through put_i16 and get_i16, low byte first.
 */
#include "tessiva/vendors/hightorque_ws.hpp"

#include <algorithm>

#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "motor_core/socketcan.hpp"

namespace tessiva::vendors {

using namespace std::chrono_literals;

namespace {
namespace ht = motor_vendor_hightorque;

// Writes the two's-complement bits of v low byte first: -2 (0xFFFE) becomes FE FF at at and at+1.
void put_i16(std::array<std::uint8_t, 8>& out, std::size_t at, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out[at] = static_cast<std::uint8_t>(u & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(u >> 8);
}

// The inverse of put_i16: bytes FE FF read back as -2. at + 1 must stay below 8.
std::int16_t get_i16(const motor_core::CanFrame& f, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(f.data[at] | (f.data[at + 1] << 8)));
}
}  // namespace

// The same transport rules as open_bus in frames.cpp, but with fixed error texts that do not
// depend on who opens the bus.
std::expected<motor_core::CanBusPtr, std::string> open_hightorque_bus(const Target& target) {
  switch (target.transport) {
    case Transport::SocketCanFd:
      return std::unexpected(std::string("hightorque currently uses standard CAN transport only"));
    case Transport::DmSerial:
      return std::unexpected(std::string("dm-serial transport is damiao-only"));
    case Transport::Auto:
    case Transport::SocketCan:
      break;
  }
  auto bus = motor_core::SocketCanBus::open(target.channel);
  if (!bus) return std::unexpected("open bus failed: " + bus.error().text());
  return motor_core::CanBusPtr(*bus);
}

std::expected<void, std::string> send_hightorque_ext(motor_core::CanBus& bus, std::uint16_t motor_id,
                                                     std::span<const std::uint8_t> payload) {
  // A longer payload is refused before any frame is built; a shorter one sets dlc to its own
  // length.
  if (payload.size() > 8) return std::unexpected(std::string("payload too long (max 8 bytes)"));
  motor_core::CanFrame f;
  // Motor 5 is sent to extended ID 0x8005.
  f.arbitration_id = 0x8000u | motor_id;
  f.is_extended = true;
  f.dlc = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.data.begin());
  if (auto r = bus.send(f); !r) return std::unexpected(r.error().text());
  return {};
}

std::uint16_t hightorque_source_id(const motor_core::CanFrame& f) {
  // Extended frames, and standard frames whose low byte is not zero, carry the source in their low
  // 11 bits. A standard ID with a zero low byte names the motor in bits 8 to 14: 0x500 gives motor
  // 5.
  if (f.is_extended || (f.arbitration_id & 0xFF) != 0) return static_cast<std::uint16_t>(f.arbitration_id & 0x7FF);
  return static_cast<std::uint16_t>((f.arbitration_id >> 8) & 0x7F);
}

std::expected<std::optional<HightorqueRawStatus>, std::string> wait_hightorque_status_for_motor(
    motor_core::CanBus& bus, std::uint16_t motor_id, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Timeouts over 24 hours are cut to 24 hours.
  const auto deadline = timeout > 24h ? start + 24h : start + timeout;
  // Unlike wait_status in frames.cpp, there is no stop check; only the deadline ends this loop.
  for (auto now = start; now < deadline; now = Clock::now()) {
    // Reads in slices of at most 20 ms, so the deadline is checked again even while other frames
    // keep arriving.
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, 20ms);
    auto got = bus.recv(slice);
    if (!got) return std::unexpected(got.error().text());
    if (!*got) continue;
    const auto& f = **got;
    // A status reply has at least 8 bytes, starts 27 01 and comes from the asked motor; every
    // other frame read here is dropped.
    if (f.dlc < 8 || f.data[0] != 0x27 || f.data[1] != 0x01 || hightorque_source_id(f) != motor_id) continue;
    // Bytes 2-3, 4-5 and 6-7 are the position, velocity and torque codes.
    return HightorqueRawStatus{motor_id, get_i16(f, 2), get_i16(f, 4), get_i16(f, 6)};
  }
  return std::optional<HightorqueRawStatus>{};
}

std::array<std::uint8_t, 8> hightorque_mit_payload(float pos, float vel, float tau) {
  // Starts 07 35 with the rest zeroed, then velocity, torque and position codes in that order.
  std::array<std::uint8_t, 8> p{0x07, 0x35};
  put_i16(p, 2, ht::velocity_code(vel));
  put_i16(p, 4, ht::torque_code(tau));
  put_i16(p, 6, ht::position_code(pos));
  return p;
}

// Unlike the driver's velocity frame, the last field stays 00 00 here.
std::array<std::uint8_t, 8> hightorque_vel_payload(float vel) {
  // Bytes 6-7 keep their zero from the initialiser; the velocity code goes in bytes 4-5.
  std::array<std::uint8_t, 8> p{0x07, 0x07, 0x00, 0x80};
  put_i16(p, 4, ht::velocity_code(vel));
  return p;
}

}  // namespace tessiva::vendors
