// A RobStride controller on a simulated bus with one simulated motor, plus small helpers the
// end-to-end tests share.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/eventually.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/robstride/sim_robstride.hpp"

namespace robstride_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Rig {
  explicit Rig(uint8_t motor_id = 1, uint16_t feedback_id = 0xFD, const std::string& model = "rs-00")
      : hub(test_support::SimBusHub::create()),
        sim(std::make_shared<test_support::SimRobstride>(motor_id)),
        ctl(hub->endpoint()) {
    hub->attach(sim);
    auto m = ctl.add_motor(motor_id, feedback_id, model);
    if (!m) ADD_FAILURE() << "add_motor: " << m.error().text();
    else motor = *m;
  }
  ~Rig() { (void)ctl.close_bus(); }

  // The frames the driver sent, as "x<id>#<bytes>".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& f : hub->sent_frames()) out.push_back(test_support::describe(f));
    return out;
  }

  std::shared_ptr<test_support::SimBusHub> hub;
  std::shared_ptr<test_support::SimRobstride> sim;
  motor_vendor_robstride::RobstrideController ctl;
  std::shared_ptr<motor_vendor_robstride::RobstrideMotor> motor;
};

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using test_support::eventually;

// Machines are shared: lower bounds are tight, upper bounds loose.
inline constexpr double kSlack = 1500.0;

// Time-out for reads the simulated motor answers: the answer is on the bus once the request is
// sent, so this is only room for a loaded machine, where the polling thread runs late.
inline constexpr std::chrono::milliseconds kAnswered{5000};

}  // namespace robstride_test
