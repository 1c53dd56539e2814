// The Damiao USB-to-CAN bridge: one 30-byte record per frame sent, one 16-byte record per frame
// received, over a serial device.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "motor_core/bus.hpp"
#include "motor_core/guarded.hpp"

namespace motor_core {

// Send record, 30 bytes:
//   55 AA 1E 03 | 01 00 00 00 | 0A 00 00 00 | ext | id (u32 LE) | 00 | dlc | 00 00 | data[8] | 00
Result<std::array<uint8_t, 30>> encode_dm_send_record(const CanFrame& frame);

// Receive record, 16 bytes:
//   AA | 11 | flags (bit7 ignore, bit6 ext, bits0-5 len) | id (u32 LE) | data[8] | 55
// The scanner keeps the bytes not yet consumed and finds records in them, dropping stray bytes
// one at a time so it resynchronises on the next start byte.
class DmRecordScanner {
 public:
  void push(std::span<const uint8_t> bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }
  std::optional<CanFrame> next();
  std::size_t pending() const { return rx_.size(); }

 private:
  std::deque<uint8_t> rx_;
};

class DmSerialBus final : public CanBus {
 public:
  // Opens the device without becoming its controlling terminal and without blocking, and refuses
  // anything that is not a terminal, and any terminal that is someone's (terminal_guard.hpp),
  // before a byte is written or a setting changed: the path may come from a remote client.
  static Result<std::shared_ptr<DmSerialBus>> open(const std::string& path, uint32_t baud);
  // Gives the port back as it was found: its own settings, then no exclusive hold, then closed.
  ~DmSerialBus() override;

  // Each direction has a lock of its own (both named "dm-serial"): a receive holds its lock
  // through its read waits, and a send, which takes only the other one, never waits for those. A
  // record goes out whole under the send lock, so records of concurrent senders never mix.
  Status send(const CanFrame& frame) override;
  Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds timeout) override;
  // Flushes the port under the send lock; the bus stays usable and the port is closed on
  // destruction.
  Status shutdown() override;

 private:
  // The receive side, and what giving the port back needs.
  struct Inner {
    DmRecordScanner rx;
    int fd = -1;
    termios saved{};              // the port's settings before open changed them
    bool took_exclusive = false;  // TIOCEXCL was ours to set, so it is ours to clear
  };
  DmSerialBus(int fd, const termios& saved, bool took_exclusive);
  Guarded<Inner> inner_{"dm-serial"};
  // The send side: the port's descriptor, which stays the same until the bus is destroyed.
  Guarded<int> tx_fd_;
};

}  // namespace motor_core
