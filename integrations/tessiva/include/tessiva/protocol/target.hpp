// Which motor a session drives and over which bus: the vendor and transport names of the protocol
// and the target every connection starts from. Plain values, shared by every thread that copies them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tessiva/protocol/vendor.hpp"

namespace tessiva::protocol {

enum class Transport : std::uint8_t { Auto, SocketCan, SocketCanFd, DmSerial };

// Canonical lower-case names: what the parsers accept and what replies and events write.
std::string_view transport_name(Transport t);

// Full Unicode lower-casing, no trimming. The error quotes the input as sent.
std::expected<Transport, std::string> transport_from_str(std::string_view text);

// A plain value: copies share nothing.
struct Target {
  Vendor vendor = protocol::kDefaultVendor;
  Transport transport = Transport::Auto;
  std::string channel;
  std::string serial_port;
  std::uint32_t serial_baud = 0;
  std::string model;
  std::uint16_t motor_id = 0;
  // The ID the motor answers to or is commanded from (master or host ID, as the vendor calls it);
  // where the adapter derives it from the motor ID, 0 means "derive".
  std::uint16_t feedback_id = 0;

  bool operator==(const Target&) const = default;
};

}  // namespace tessiva::protocol

// The target vocabulary every layer speaks.
namespace tessiva {
using protocol::Vendor;
using protocol::Target;
using protocol::Transport;
using protocol::transport_from_str;
using protocol::transport_name;
using protocol::vendor_from_str;
using protocol::vendor_name;
}  // namespace tessiva
