// The ID tools: changing a motor's IDs and verifying which motor answers under given IDs. Like
// the scans they open buses of their own from the session's target (read-only defaults), never
// touch the session, and close what they opened before answering; so while they run, the
// session's own bus on the same channel stays open beside theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"

namespace tessiva::scan {

// "set_id" and "verify": vendor and transport from the request or the defaults, then the
// vendor's tool through its adapter.
OpResult cmd_set_id(const Json& request, const Target& defaults);
OpResult cmd_verify(const Json& request, const Target& defaults);

// What "verify" reads before the vendor's check runs.
struct VerifyArgs {
  Transport transport;
  std::uint16_t motor_id;
  std::uint16_t feedback_id;
  std::chrono::milliseconds timeout;
};

// ---- shared by the vendors' tools (each declared in vendors/<vendor>/tools.hpp) -----------

// The time-out of the tools' waits when the request gives none.
inline constexpr std::uint64_t kIdToolDefaultTimeoutMs = 1000;
// Lets a motor apply its new IDs before the verification addresses it by them.
inline constexpr std::chrono::milliseconds kPauseBeforeVerify{120};

// set_id's last step: with `verify`, once the new IDs are written and the tool's bus is closed,
// the motor is given kPauseBeforeVerify and `check()` asks it under its new IDs; the answer joins
// `result` as "verify", and a failed check is the op's failure. Without, `result` as it is.
template <class Check>
OpResult with_verification(Json result, bool verify, Check&& check) {
  if (!verify) return result;
  std::this_thread::sleep_for(kPauseBeforeVerify);
  OpResult checked = check();
  if (!checked) return Failure(std::move(checked.error()));
  result["verify"] = std::move(*checked);
  return result;
}

}  // namespace tessiva::scan
