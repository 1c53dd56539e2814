// What the session holds of a vendor: its open controller and its bound motor, each the vendor's
// own object behind a handle that names no driver, so that the session and everything below the
// vendor folders build without any driver's headers.
//
// A handle's vendor follows from the type it holds: each vendor's folder declares HandleVendor
// for the types it puts into a session (vendors/<vendor>/traits.hpp), and a handle of a type no
// vendor declared does not compile.
#pragma once

#include <any>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tessiva/protocol/vendor.hpp"
#include "motor_core/error.hpp"

namespace tessiva::session {

// Specialisations derive from std::integral_constant<protocol::Vendor, V>.
template <class T>
struct HandleVendor;

template <class T>
concept VendorHandleType = requires { HandleVendor<T>::value; };

// The session's open controller, whichever vendor's.
class ControllerHandle {
 public:
  template <VendorHandleType C>
  explicit ControllerHandle(C controller)
      : vendor_(HandleVendor<C>::value), controller_(std::move(controller)), run_(&run<C>) {}

  protocol::Vendor vendor() const { return vendor_; }

  // The controller as its vendor's folder put it in; nullptr when it is of another type.
  template <class C>
  C* get() {
    return std::any_cast<C>(&controller_);
  }

  // The controller-wide commands every vendor's controller has.
  motor_core::Status enable_all() { return run_(controller_, Command::EnableAll); }
  motor_core::Status disable_all() { return run_(controller_, Command::DisableAll); }
  motor_core::Status poll_feedback_once() { return run_(controller_, Command::PollFeedbackOnce); }
  motor_core::Status close_bus() { return run_(controller_, Command::CloseBus); }
  motor_core::Status shutdown() { return run_(controller_, Command::Shutdown); }

 private:
  enum class Command : std::uint8_t { EnableAll, DisableAll, PollFeedbackOnce, CloseBus, Shutdown };

  // A controller held by pointer or by value.
  template <class C>
  static motor_core::Status run(std::any& held, Command command) {
    C& stored = *std::any_cast<C>(&held);
    auto& c = [&]() -> auto& {
      if constexpr (requires { *stored; }) return *stored;
      else return stored;
    }();
    switch (command) {
      case Command::EnableAll:
        return c.enable_all();
      case Command::DisableAll:
        return c.disable_all();
      case Command::PollFeedbackOnce:
        return c.poll_feedback_once();
      case Command::CloseBus:
        return c.close_bus();
      case Command::Shutdown:
        break;
    }
    return c.shutdown();
  }

  protocol::Vendor vendor_;
  std::any controller_;
  motor_core::Status (*run_)(std::any&, Command);
};

// The session's bound motor, whichever vendor's. Not the C library's opaque ::MotorHandle
// (kestrun.h): the two share the name only, and this one stays inside tessiva.
class MotorHandle {
 public:
  template <VendorHandleType M>
  explicit MotorHandle(M motor) : vendor_(HandleVendor<M>::value), motor_(std::move(motor)) {}

  protocol::Vendor vendor() const { return vendor_; }

  // The motor as its vendor's folder put it in; nullptr when it is of another type.
  template <class M>
  M* get() {
    return std::any_cast<M>(&motor_);
  }

 private:
  protocol::Vendor vendor_;
  std::any motor_;
};

}  // namespace tessiva::session
