// Breaking a named lock as a failed holder would, so tests can check what the code reports then.
//
// A type opens itself to tests by befriending motor_core::TestAccess; its test then specialises
// TestAccess for it with a `locks` function that ties its named locks together, for example
//   template <> struct motor_core::TestAccess<Motor> {
//     static auto locks(Motor& m) { return std::tie(m.state_, m.cache_); }
//   };
// The core's own types are listed here.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "motor_core/controller.hpp"
#include "motor_core/guarded.hpp"
#include "motor_core/vendor_controller.hpp"

namespace motor_core {

template <>
struct TestAccess<NamedMutex> {
  static const std::string& name(const NamedMutex& m) { return m.name_; }
  static void poison(NamedMutex& m) { m.poisoned_.store(true); }
};

template <class T>
struct TestAccess<Guarded<T>> {
  static NamedMutex& mutex(Guarded<T>& g) { return g.mu_; }
};

template <>
struct TestAccess<CoreController> {
  static auto locks(CoreController& c) {
    return std::tie(*c.devices_, *c.recv_lock_, c.polling_start_lock_, c.polling_thread_);
  }
};

template <class M>
struct TestAccess<VendorController<M>> {
  static auto locks(VendorController<M>& c) { return std::tie(c.motors_); }
};

}  // namespace motor_core

namespace test_support {

namespace lock_access_detail {

inline motor_core::NamedMutex& mutex_of(motor_core::NamedMutex& m) { return m; }
template <class T>
motor_core::NamedMutex& mutex_of(motor_core::Guarded<T>& g) {
  return motor_core::TestAccess<motor_core::Guarded<T>>::mutex(g);
}

// Each vendor's controller derives from VendorController, which holds the "motors" lock.
template <class M>
motor_core::VendorController<M>& vendor_base(motor_core::VendorController<M>& c) {
  return c;
}

template <class T>
auto locks_of(T& owner) {
  if constexpr (requires { vendor_base(owner); }) {
    auto& base = vendor_base(owner);
    return motor_core::TestAccess<std::remove_reference_t<decltype(base)>>::locks(base);
  } else {
    return motor_core::TestAccess<T>::locks(owner);
  }
}

}  // namespace lock_access_detail

// Leaves the lock called `name` ("devices", "state", "motors", ...) of `owner` poisoned, as a
// holder that failed while holding it would. A name the owner has no lock for fails the test.
template <class T>
void poison_lock(T& owner, std::string_view name) {
  bool found = false;
  auto poison_if_named = [&](auto& lock) {
    using Access = motor_core::TestAccess<motor_core::NamedMutex>;
    motor_core::NamedMutex& m = lock_access_detail::mutex_of(lock);
    if (found || Access::name(m) != name) return;
    Access::poison(m);
    found = true;
  };
  std::apply([&](auto&... locks) { (poison_if_named(locks), ...); }, lock_access_detail::locks_of(owner));
  if (!found) ADD_FAILURE() << "no lock named \"" << name << "\"";
}

}  // namespace test_support
