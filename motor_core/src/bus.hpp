// The CAN frame as the motor core passes it, and the transport interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "motor_core/error.hpp"

namespace motor_core {

struct CanFrame {
  std::array<uint8_t, 8> data{};  // always 8 bytes travel; dlc says how many count
  uint32_t arbitration_id = 0;    // 11 or 29 bits, never flag bits
  uint8_t dlc = 0;
  bool is_extended = false;
  bool is_rx = false;  // set by transports on every received frame

  bool operator==(const CanFrame&) const = default;
};

// A transport. Implementations are safe to call from several threads at once.
class CanBus {
 public:
  virtual ~CanBus() = default;
  virtual Status send(const CanFrame& frame) = 0;
  // Waits at most `timeout`; nothing received is not an error.
  virtual Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds timeout) = 0;
  virtual Status shutdown() = 0;
};

using CanBusPtr = std::shared_ptr<CanBus>;

// Open a classic SocketCAN interface, or one in CAN FD mode, as a shared bus.
Result<CanBusPtr> open_can_bus(const std::string& channel);
Result<CanBusPtr> open_socketcanfd(const std::string& channel);

}  // namespace motor_core
