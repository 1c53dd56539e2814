// The limits of the op that runs on this thread, as every wait of the drivers sees them.
//
// A server op may wait several times (a read, a write's read-backs, one probe after another); a
// bound on each wait alone does not bound the op. An OpScope, opened by whoever runs the op, puts
// one absolute deadline over all of them and a probe that tells whether the op is still wanted
// (its client may have gone). The waits clamp their own deadline to the scope's and give up, as on
// their own time-out, once the scope is stopped; loops over many probes end at the next one.
//
// Scopes nest on a thread: an inner scope never outlives its outer one's deadline, and an outer
// scope that is stopped stops the inner ones too. Without a scope (the C library, most tests)
// every wait behaves exactly as its caller asked.
#pragma once

#include <chrono>
#include <functional>

namespace motor_core {

class OpScope {
 public:
  using Clock = std::chrono::steady_clock;
  // True once the op's client is gone. Called from the waits on the scope's own thread, at most
  // once per kProbeEvery, so it must be cheap and must not block.
  using GoneProbe = std::function<bool()>;
  static constexpr std::chrono::milliseconds kProbeEvery{5};

  explicit OpScope(Clock::time_point deadline, GoneProbe gone = nullptr);
  ~OpScope();
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;

  // The scope's deadline, already cut to every outer scope's.
  Clock::time_point deadline() const { return deadline_; }
  // The deadline has passed, or this or an outer scope's client is gone. Once the client is seen
  // gone the scope stays stopped.
  bool stopped();

  // The innermost scope of this thread, or nullptr.
  static OpScope* current();

 private:
  bool gone();

  OpScope* outer_;
  Clock::time_point deadline_;
  GoneProbe probe_;
  Clock::time_point next_probe_{};
  bool gone_ = false;
};

// `own` cut to the current scope's deadline; `own` itself without a scope.
OpScope::Clock::time_point op_deadline(OpScope::Clock::time_point own);

// Whether the current scope is stopped; false without a scope.
bool op_stopped();

}  // namespace motor_core
