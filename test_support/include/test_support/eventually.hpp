// Waits for a condition that another thread (a polling thread, a simulated motor) makes true.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// True as soon as `pred` holds; false when it still does not after `timeout`. The time-out is an
// upper bound that only a broken system reaches, so it is generous.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace test_support
