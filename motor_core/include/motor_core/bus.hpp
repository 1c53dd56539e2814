// The CAN frame as the motor core passes it, and the transport interface.
//
// Transports: SocketCanBus and SocketCanFdBus (socketcan.hpp), DmSerialBus (dm_serial.hpp), and
// TxPacedBus (controller.hpp), which a CoreController puts around whichever was opened and hands
// to every motor. A bus is shared by reference counting between the controller, its polling
// thread and every motor; the transport is closed when the last handle goes.
//
// Lifecycle
//   open       open_can_bus / open_socketcanfd / DmSerialBus::open; the bus is usable at once.
//   shutdown   SocketCAN closes its socket: from then on send and recv fail with
//              "socket already closed", and shutdown again succeeds doing nothing. The serial
//              bridge only flushes its pending output and stays usable; the port closes on destruction.
//              The object stays valid either way and may be dropped later.
//
// Locks: each transport serialises itself with one lock ("socket fd" for SocketCAN, "dm-serial"
// for the serial bridge), held for the whole of each send, recv and shutdown. A recv with a
// time-out therefore keeps senders waiting for as long as it waits, which is why the polling
// thread receives with a zero time-out (the serial bridge still makes one read of up to 2 ms).
// The transport's lock is the innermost of the motor side: nothing is taken under it.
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
  // Returns once the transport has taken the frame; the bus acknowledges nothing.
  virtual Status send(const CanFrame& frame) = 0;
  // Waits at most `timeout` for one frame (is_rx set); nothing received is not an error. Frames
  // not yet returned stay queued for the next call.
  virtual Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds timeout) = 0;
  virtual Status shutdown() = 0;
};

using CanBusPtr = std::shared_ptr<CanBus>;

// Open a classic SocketCAN interface, or one in CAN FD mode, as a shared bus.
Result<CanBusPtr> open_can_bus(const std::string& channel);
Result<CanBusPtr> open_socketcanfd(const std::string& channel);

}  // namespace motor_core
