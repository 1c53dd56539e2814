/*
 * OpScopes nest per thread: each constructor makes itself the thread's current scope and each
 * destructor restores the outer one, so scopes must end in reverse order of creation. An inner
 * deadline is clipped to its outer scope's deadline, and a stop seen by any enclosing scope also
 * stops inner work.
 */
#include "motor_core/op_scope.hpp"

#include <algorithm>

namespace motor_core {

namespace {
thread_local OpScope* t_current = nullptr;
}  // namespace

OpScope::OpScope(Clock::time_point deadline, GoneProbe gone)
    : outer_(t_current),
      deadline_(outer_ ? std::min(deadline, outer_->deadline()) : deadline),
      probe_(std::move(gone)) {
  t_current = this;
}

OpScope::~OpScope() { t_current = outer_; }

OpScope* OpScope::current() { return t_current; }

bool OpScope::gone() {
  if (gone_) return true;
  if (probe_) {
    const auto now = Clock::now();
    if (now >= next_probe_) {
      // The probe runs at most once per kProbeEvery, and once it reports gone the answer sticks.
      next_probe_ = now + kProbeEvery;
      gone_ = probe_();
    }
  }
  return gone_ || (outer_ && outer_->gone());
}

bool OpScope::stopped() { return Clock::now() >= deadline_ || gone(); }

OpScope::Clock::time_point op_deadline(OpScope::Clock::time_point own) {
  const OpScope* s = OpScope::current();
  return s ? std::min(own, s->deadline()) : own;
}

bool op_stopped() {
  OpScope* s = OpScope::current();
  return s && s->stopped();
}

}  // namespace motor_core
