// A simulated Damiao 4310 (motor 0x01, feedback 0x11, resting at 0.25 rad) behind a simulated
// serial bridge on a pseudo-terminal, so that the examples run their whole course without
// hardware. Prints the terminal's path, serves until its standard input closes and the terminal
// has gone quiet, then prints every frame the bridge received, one per line, and exits.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/pty_bridge.hpp"

int main() {
  auto bridge = test_support::PtyBridge::open();
  auto motor = std::make_shared<test_support::SimDamiaoMotor>(0x01, 0x11, "4310");
  motor->set_motion(0.25f, 0.0f, 0.0f);
  bridge->attach(motor);
  std::cout << bridge->path() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
  }
  // The program under test has exited, but the bridge's thread may not have read its last
  // frames yet (a loaded machine can leave it unscheduled for a while).
  bridge->wait_quiet(std::chrono::milliseconds(300));
  for (const auto& frame : bridge->received_frames()) std::cout << test_support::describe(frame) << '\n';
  std::cout.flush();
  return 0;
}
