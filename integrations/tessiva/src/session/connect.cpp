// Lazy bus opening: the first op that needs hardware opens the target's bus and binds its motor.
#include <algorithm>

#include "tessiva/vendors/hightorque_ws.hpp"
#include "tessiva/session/mod.hpp"

namespace tessiva::session {

namespace {
using Err = std::unexpected<std::string>;

template <class R>
std::expected<typename R::value_type, std::string> opened(R r) {
  if (!r) return Err("open bus failed: " + r.error().text());
  return *r;
}

// Opens a vendor controller on the target's transport (SocketCAN classic for auto).
template <class C>
std::expected<std::shared_ptr<C>, std::string> open_classic_or_fd(const Target& t) {
  if (t.transport == Transport::SocketCanFd) return opened(C::new_socketcanfd(t.channel));
  if (t.transport == Transport::DmSerial) return Err(std::string("open bus failed: dm-serial transport is damiao-only"));
  return opened(C::new_socketcan(t.channel));
}

// HexFellow, MyActuator, RobStride: the controller is kept only when its motor was added.
template <class C>
std::expected<void, std::string> bind_or_drop(SessionCtx& s, std::shared_ptr<C> c, std::uint16_t feedback_id) {
  auto m = c->add_motor(s.target.motor_id, feedback_id, s.target.model);
  if (!m) return Err("add motor failed: " + m.error().text());
  s.controller = ControllerHandle(std::move(c));
  s.motor = MotorHandle(std::move(*m));
  return {};
}
}  // namespace

std::expected<void, std::string> SessionCtx::ensure_connected() {
  if (controller) return {};
  disconnect();
  const Target& t = target;
  switch (t.vendor) {
    case Vendor::Damiao: {
      using C = motor_vendor_damiao::DamiaoController;
      std::expected<std::shared_ptr<C>, std::string> c =
          t.transport == Transport::SocketCanFd ? opened(C::new_socketcanfd(t.channel))
          : t.transport == Transport::DmSerial  ? opened(C::new_dm_serial(t.serial_port, t.serial_baud))
                                                : opened(C::new_socketcan(t.channel));
      if (!c) return Err(c.error());
      // The controller stays open even when the motor cannot be added: multi-motor reads work on
      // it, and nothing is retried until the next disconnect.
      controller = ControllerHandle(*c);
      if (model_is_auto(t.model)) return {};
      auto m = (*c)->add_motor(t.motor_id, t.feedback_id, t.model);
      if (!m) return Err("add motor failed: " + m.error().text());
      motor = MotorHandle(std::move(*m));
      return {};
    }
    case Vendor::Hexfellow: {
      if (t.transport == Transport::SocketCan || t.transport == Transport::DmSerial)
        return Err(std::string("hexfellow requires transport socketcanfd (or auto)"));
      auto c = opened(motor_vendor_hexfellow::HexfellowController::new_socketcanfd(t.channel));
      if (!c) return Err(c.error());
      return bind_or_drop(*this, std::move(*c), t.feedback_id);
    }
    case Vendor::Hightorque: {
      auto bus = vendors::open_hightorque_bus(t);
      if (!bus) return Err(bus.error());
      controller = ControllerHandle(HightorqueBus{std::move(*bus)});
      motor = MotorHandle(HightorqueMotorId{t.motor_id});
      return {};
    }
    case Vendor::MyActuator: {
      auto c = open_classic_or_fd<motor_vendor_myactuator::MyActuatorController>(t);
      if (!c) return Err(c.error());
      const std::uint16_t fb =
          t.feedback_id != 0 ? t.feedback_id : static_cast<std::uint16_t>(std::min<unsigned>(t.motor_id + 0x240u, 0xFFFFu));
      return bind_or_drop(*this, std::move(*c), fb);
    }
    case Vendor::Robstride: {
      auto c = open_classic_or_fd<motor_vendor_robstride::RobstrideController>(t);
      if (!c) return Err(c.error());
      return bind_or_drop(*this, std::move(*c), t.feedback_id);
    }
  }
  return Err(std::string("unsupported vendor"));
}

}  // namespace tessiva::session
