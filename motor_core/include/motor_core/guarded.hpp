// Named locks. A holder that fails (an exception unwinding through its guard) leaves the lock
// poisoned; every later taker gets Io "<name> lock poisoned" instead of a crash or stale data.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "motor_core/error.hpp"

namespace motor_core {

// The one door from tests into private state, for example to break a named lock as a failed
// holder would. Types that allow it befriend every TestAccess; only test code specialises it
// (test_support/lock_access.hpp and the tests of each driver), product code never does.
template <class T>
struct TestAccess;

class NamedMutex {
 public:
  explicit NamedMutex(std::string name) : name_(std::move(name)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > uncaught_) m_->poisoned_.store(true);
      m_->mu_.unlock();
    }

   private:
    friend class NamedMutex;
    explicit Guard(NamedMutex* m) : m_(m), uncaught_(std::uncaught_exceptions()) {}
    NamedMutex* m_;
    int uncaught_;
  };

  Result<Guard> lock() {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      return fail(poison_error());
    }
    return Guard(this);
  }

 private:
  template <class>
  friend struct TestAccess;

  MotorError poison_error() const { return MotorError::io(name_ + " lock poisoned"); }

  std::string name_;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// A value that can only be reached through its named lock.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(std::string name, Args&&... args) : mu_(std::move(name)), value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Guarded;
    Guard(NamedMutex::Guard g, T* v) : g_(std::move(g)), value_(v) {}
    NamedMutex::Guard g_;
    T* value_;
  };

  Result<Guard> lock() {
    auto g = mu_.lock();
    if (!g) return fail(g.error());
    return Guard(std::move(*g), &value_);
  }

 private:
  template <class>
  friend struct TestAccess;

  NamedMutex mu_;
  T value_;
};

}  // namespace motor_core
