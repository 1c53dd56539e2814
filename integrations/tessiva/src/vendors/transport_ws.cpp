/*
 * Opens the controller, or for hightorque a bare bus, that suits a vendor and a requested
 * transport, and refuses combinations the vendor does not take with a fixed error text. Each
 * controller opener passes the vendor constructor's result through bare, so a failed open becomes
 * only the error's text. Auto ends on classic SocketCAN for damiao, robstride, myactuator and
 * hightorque, and on SocketCAN FD for hexfellow.
 */
#include "tessiva/vendors/transport_ws.hpp"

#include "motor_core/socketcan.hpp"

namespace tessiva::vendors {

namespace {
const std::string kDamiaoOnly = "transport dm-serial is damiao-only";

// T is named by the caller and R is deduced from the constructor's result; a failure keeps only
// error().text(), so no other detail of the bus error reaches the caller.
template <class T, class R>
Opened<T> bare(R r) {
  if (!r) return std::unexpected(r.error().text());
  return *r;
}
}  // namespace

Opened<motor_vendor_damiao::DamiaoController> open_damiao_controller(const Target& t, Transport transport) {
  using C = motor_vendor_damiao::DamiaoController;
  // Only FD and the serial bridge return from inside the switch; Auto and SocketCan break out to
  // the classic open below.
  switch (transport) {
    case Transport::SocketCanFd:
      return bare<C>(C::new_socketcanfd(t.channel));
    case Transport::DmSerial:
      return bare<C>(C::new_dm_serial(t.serial_port, t.serial_baud));
    case Transport::Auto:
    case Transport::SocketCan:
      break;
  }
  // Any transport that breaks out of the switch, including Auto, opens classic SocketCAN on
  // t.channel.
  return bare<C>(C::new_socketcan(t.channel));
}

Opened<motor_vendor_hexfellow::HexfellowController> open_hexfellow_controller(const Target& t, Transport transport) {
  using C = motor_vendor_hexfellow::HexfellowController;
  // Hexfellow opens only over FD: classic SocketCAN and the serial bridge are refused before any
  // bus is touched.
  switch (transport) {
    case Transport::SocketCan:
      return std::unexpected(std::string("hexfellow requires transport socketcanfd (or auto)"));
    case Transport::DmSerial:
      return std::unexpected(kDamiaoOnly);
    case Transport::Auto:
    case Transport::SocketCanFd:
      break;
  }
  return bare<C>(C::new_socketcanfd(t.channel));
}

// RobStride and MyActuator: classic SocketCAN for auto, FD on request, never the serial bridge.
template <class C>
Opened<C> open_classic_or_fd(const Target& t, Transport transport) {
  // The serial bridge is checked first, then FD; every other transport, Auto included, takes
  // classic SocketCAN.
  if (transport == Transport::DmSerial) return std::unexpected(kDamiaoOnly);
  if (transport == Transport::SocketCanFd) return bare<C>(C::new_socketcanfd(t.channel));
  return bare<C>(C::new_socketcan(t.channel));
}

Opened<motor_vendor_robstride::RobstrideController> open_robstride_controller(const Target& t, Transport transport) {
  return open_classic_or_fd<motor_vendor_robstride::RobstrideController>(t, transport);
}

Opened<motor_vendor_myactuator::MyActuatorController> open_myactuator_controller(const Target& t,
                                                                                 Transport transport) {
  return open_classic_or_fd<motor_vendor_myactuator::MyActuatorController>(t, transport);
}

// Returns a bus rather than a controller, so the caller builds its own hightorque handling on top
// of it.
std::expected<motor_core::CanBusPtr, std::string> open_hightorque_bus(const Target& t, Transport transport) {
  switch (transport) {
    case Transport::SocketCanFd:
      return std::unexpected(std::string("hightorque currently uses standard CAN transport only"));
    case Transport::DmSerial:
      return std::unexpected(kDamiaoOnly);
    case Transport::Auto:
    case Transport::SocketCan:
      break;
  }
  auto bus = motor_core::SocketCanBus::open(t.channel);
  // A failed open is unwrapped to its text, as bare does for the controllers.
  if (!bus) return std::unexpected(bus.error().text());
  return motor_core::CanBusPtr(*bus);
}

}  // namespace tessiva::vendors
