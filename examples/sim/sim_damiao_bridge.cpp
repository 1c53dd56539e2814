// A motor to try the examples on without hardware: a simulated Damiao 4310 (motor 0x01, feedback
// 0x11: the examples' defaults) behind a simulated Damiao serial bridge on a pseudo-terminal. Its
// joint (a rotor with a light link, viscous friction, no gravity) moves under MIT, velocity,
// position-velocity and force-position commands while enabled, so a plot of its state moves.
//
//   sim_damiao_bridge [--frames]
//
// Prints the terminal to use as the serial port, then serves until Ctrl-C (or SIGTERM), says so
// and exits 0. With --frames it also prints every frame the bridge receives, one a line
// ("001#FF FF FF FF FF FF FF FC": identifier, then the data bytes). --help prints the usage and
// exits 0; an unknown option prints the usage line on stderr and exits 2.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/pty_bridge.hpp"

namespace {

// Sees every frame the bridge decodes, before the motor answers it; answers nothing itself.
class FramePrinter final : public test_support::SimNode {
 public:
  std::vector<test_support::CanFrame> on_frame(const test_support::CanFrame& frame) override {
    std::cout << test_support::describe(frame) << std::endl;
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool frames = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0) {
      frames = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << "usage: " << argv[0] << " [--frames]\n"
                << "A simulated Damiao 4310 motor (motor 0x01, feedback 0x11) behind a simulated Damiao serial\n"
                << "bridge on a pseudo-terminal, to try the examples without hardware. Prints the terminal to\n"
                << "use as the serial port, then runs until Ctrl-C (or SIGTERM).\n"
                << "  --frames    also print every frame the bridge receives, one a line\n"
                << "  -h, --help  print this and exit\n";
      return 0;
    } else {
      std::cerr << "usage: " << argv[0] << " [--frames]" << std::endl;
      return 2;
    }
  }

  // Taken by sigwait below, never by a handler: blocked before the bridge's thread starts, so that
  // thread inherits the mask and the signal reaches this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto bridge = test_support::PtyBridge::open();
  if (frames) bridge->attach(std::make_shared<FramePrinter>());
  auto motor = std::make_shared<test_support::SimDamiaoMotor>(0x01, 0x11, "4310");
  motor->set_motion(0.0f, 0.0f, 0.0f);
  motor->simulate_joint({});
  bridge->attach(motor);

  const std::string& pty = bridge->path();
  std::cout << "simulated Damiao motor (id 0x01, feedback 0x11, model 4310) on " << pty
            << ": use --transport dm-serial --serial-port " << pty << '\n'
            << "in the browser page: transport dm-serial, serial port " << pty << "; Ctrl-C stops the simulator"
            << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  bridge.reset();
  std::cout << "simulator stopped" << std::endl;
  return 0;
}
