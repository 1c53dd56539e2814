// SocketCAN transports: classic CAN and an interface in CAN FD mode (payloads up to 8 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "motor_core/bus.hpp"
#include "motor_core/guarded.hpp"

namespace motor_core {

// Classic frame, 16 bytes (SocketCAN's struct can_frame, little-endian on the target):
//   0-3 id word (bit31 EFF, bit30 RTR, bit29 ERR, low 29/11 bits id) | 4 len | 5-7 zero | 8-15 data
// FD frame, 72 bytes (struct canfd_frame):
//   0-3 id word | 4 len | 5 flags (bit0 BRS) | 6-7 zero | 8-71 payload
inline constexpr std::size_t kClassicFrameSize = 16;
inline constexpr std::size_t kFdFrameSize = 72;

Result<std::array<uint8_t, kClassicFrameSize>> pack_classic(const CanFrame& frame);
Result<std::array<uint8_t, kFdFrameSize>> pack_fd(const CanFrame& frame, bool brs);
// Decodes 16 bytes (classic) or 72 bytes (FD); the caller has checked the size.
Result<CanFrame> unpack_frame(std::span<const uint8_t> bytes);

// Text of an operating-system failure: "{context}: {strerror} (os error N){hint}".
MotorError os_error(const std::string& context, int err, const std::string& iface, bool fd);

class SocketCanBus : public CanBus {
 public:
  static Result<std::shared_ptr<SocketCanBus>> open(const std::string& iface);
  ~SocketCanBus() override;

  Status send(const CanFrame& frame) override;
  Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds timeout) override;
  Status shutdown() override;

 protected:
  SocketCanBus(std::string iface, int fd, bool fd_mode, bool brs)
      : iface_(std::move(iface)), fd_("socket fd", fd), fd_mode_(fd_mode), brs_(brs) {}
  static Result<int> open_socket(const std::string& iface, bool fd_mode);

  std::string iface_;
  Guarded<std::optional<int>> fd_;
  bool fd_mode_;
  bool brs_;
};

class SocketCanFdBus final : public SocketCanBus {
 public:
  // Bit-rate switching from MOTOR_SOCKETCANFD_BRS, read at every open.
  static Result<std::shared_ptr<SocketCanFdBus>> open(const std::string& iface);
  static Result<std::shared_ptr<SocketCanFdBus>> open_with_brs(const std::string& iface, bool brs);

 private:
  using SocketCanBus::SocketCanBus;
};

// MOTOR_SOCKETCANFD_BRS value -> bit-rate switching on?
bool brs_from_env_value(const char* value);

// recv's time-out in poll() milliseconds: truncated, saturating at INT32_MAX.
int poll_timeout_ms(std::chrono::nanoseconds timeout);

}  // namespace motor_core
