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

  MotorError poison_error() const { return MotorError::io(name_ + " lock poisoned"); }
  const std::string& name() const { return name_; }
  bool is_poisoned() const { return poisoned_.load(); }
  // Test hook and last resort: mark the lock as left broken by a failed holder.
  void poison() { poisoned_.store(true); }

 private:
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

  const std::string& name() const { return mu_.name(); }
  void poison() { mu_.poison(); }

 private:
  NamedMutex mu_;
  T value_;
};

}  // namespace motor_core
