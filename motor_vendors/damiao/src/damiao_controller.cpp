/*
 * Builds DamiaoController instances over SocketCAN, SocketCAN FD or a DmSerialBus, and registers
 * Damiao motors on them. The SocketCAN variants hand the open result to make_controller, while the
 * serial variant checks its own open. add_motor passes add_motor_with a factory that calls
 * DamiaoMotor::create on the controller's bus.
 */
#include "motor_vendors/damiao/damiao_controller.hpp"

#include "motor_core/dm_serial.hpp"

namespace motor_vendor_damiao {

using motor_core::fail;

Result<std::shared_ptr<DamiaoController>> DamiaoController::new_socketcan(const std::string& channel) {
  return motor_core::make_controller<DamiaoController>(motor_core::open_can_bus(channel));
}

Result<std::shared_ptr<DamiaoController>> DamiaoController::new_socketcanfd(const std::string& channel) {
  return motor_core::make_controller<DamiaoController>(motor_core::open_socketcanfd(channel));
}

Result<std::shared_ptr<DamiaoController>> DamiaoController::new_dm_serial(const std::string& path, uint32_t baud) {
  auto bus = motor_core::DmSerialBus::open(path, baud);
  // An open failure is returned as is, and no controller is built.
  if (!bus) return fail(bus.error());
  return std::make_shared<DamiaoController>(CanBusPtr(std::move(*bus)));
}

Result<std::shared_ptr<DamiaoMotor>> DamiaoController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                 const std::string& model) {
  return add_motor_with(motor_id, [&](const CanBusPtr& bus) {
    return DamiaoMotor::create(motor_id, feedback_id, model, bus);
  });
}

}  // namespace motor_vendor_damiao
