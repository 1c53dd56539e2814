// The Damiao controller: opens a bus (SocketCAN, SocketCAN FD or the Damiao serial bridge) and
// keeps the Damiao motors added to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "motor_vendors/damiao/damiao_motor.hpp"
#include "motor_core/vendor_controller.hpp"

namespace motor_vendor_damiao {

class DamiaoController : public motor_core::VendorController<DamiaoMotor> {
 public:
  static Result<std::shared_ptr<DamiaoController>> new_socketcan(const std::string& channel);
  static Result<std::shared_ptr<DamiaoController>> new_socketcanfd(const std::string& channel);
  static Result<std::shared_ptr<DamiaoController>> new_dm_serial(const std::string& path, uint32_t baud);

  // Over a bus that is already open (tests hand it a simulated one). Starts nothing, sends nothing.
  using VendorController::VendorController;

  Result<std::shared_ptr<DamiaoMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, const std::string& model);
};

}  // namespace motor_vendor_damiao
