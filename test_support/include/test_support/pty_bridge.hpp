// A simulated Damiao serial bridge on a pseudo-terminal: the bus under test opens path(), every
// 30-byte record it writes is decoded and handed to the attached nodes, and their answers come
// back as 16-byte receive records. Tests can also write raw bytes (split, stray or malformed).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/sim_bus.hpp"

namespace test_support {

class PtyBridge {
 public:
  static std::unique_ptr<PtyBridge> open();
  ~PtyBridge();

  const std::string& path() const { return path_; }
  void attach(std::shared_ptr<SimNode> node);

  // Raw bytes towards the bus under test.
  void write_raw(const std::vector<uint8_t>& bytes);
  // A well-formed 16-byte receive record for `frame` (flags = ext bit | dlc).
  static std::vector<uint8_t> receive_record(const CanFrame& frame);
  void send_frame(const CanFrame& frame) { write_raw(receive_record(frame)); }

  // Everything the bus wrote, and the frames decoded from its 30-byte records (each one listed
  // once the attached nodes have handled it, before their answers are written).
  std::vector<uint8_t> raw_received() const;
  std::vector<CanFrame> received_frames() const;
  bool wait_frames(std::size_t n, std::chrono::milliseconds timeout) const;
  // Returns once nothing is queued on the terminal and nothing has been read for `quiet`: for a
  // reader with no frame count to wait for, such as a host listing what a program that just
  // exited wrote (its last bytes may still be on their way through the terminal).
  void wait_quiet(std::chrono::milliseconds quiet) const;

 private:
  PtyBridge(int master, std::string path);
  void run();

  int master_;
  std::string path_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SimNode>> nodes_;
  std::vector<uint8_t> raw_;
  std::vector<CanFrame> frames_;
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
  bool handling_ = false;  // a read is being turned into frames (guarded by mu_)
  std::thread thread_;
};

}  // namespace test_support
