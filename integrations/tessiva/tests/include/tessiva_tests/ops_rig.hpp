// In-process rig for the motion, auxiliary and register families: a session whose controller is a
// real vendor controller over the simulated bus, with the vendor's simulated motor attached, so
// the exact frames each op puts on the bus can be asserted without SocketCAN. Requests take the
// server's road: the op is looked up once in the op index and run through its entry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessiva/ops/op_index.hpp"
#include "tessiva/ops/param_stream.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva_tests/every_vendor.hpp"
#include "test_support/sim_bus.hpp"

namespace ops_test {

using tessiva::Json;
using tessiva::OpResult;
using tessiva::Target;
using tessiva::Vendor;
using tessiva::session::SessionCtx;
using test_support::SimBusHub;

inline Target target_of(Vendor v, std::uint16_t motor_id = 1) {
  Target t;
  t.vendor = v;
  t.channel = "sim0";
  t.model = "sim";
  t.motor_id = motor_id;
  return t;
}

struct Rig {
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  SessionCtx session;
  bool state_stream = false;
  tessiva::ops::ParamStream params;

  explicit Rig(Vendor v, std::uint16_t motor_id = 1) : session(target_of(v, motor_id)) {}

  virtual ~Rig() { session.disconnect(); }

  // The op as given (the server lower-cases it before the lookup).
  OpResult run(const Json& request) {
    std::string op = request.value("op", "");
    return tessiva::ops::run_op(tessiva::ops::find_op(op),
                                tessiva::OpArgs{op, request, session, state_stream, params, 10});
  }

  // Frames the session sent (without the ones a simulated node answered).
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& f : hub->sent_frames()) out.push_back(test_support::describe(f));
    return out;
  }
};

// Ok and equal to `data`, or the failure shown.
inline ::testing::AssertionResult ok_with(const OpResult& r, const Json& data) {
  if (!r) return ::testing::AssertionFailure() << "failed: " << r.error();
  if (*r != data) return ::testing::AssertionFailure() << "data " << r->dump() << " != " << data.dump();
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult fails_with(const OpResult& r, const std::string& text) {
  if (r) return ::testing::AssertionFailure() << "succeeded with " << r->dump();
  if (r.error() != text) return ::testing::AssertionFailure() << "error \"" << r.error() << "\" != \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

namespace ses = tessiva::session;

// The rig of `v`'s simulated motor, from the vendor's test file (every_vendor.hpp). The rigs
// themselves are in tessiva_tests/vendors/<name>.hpp, for the tests that name one.
inline std::unique_ptr<Rig> rig_for(Vendor v) { return tessiva_tests::under_test(v).rig(); }

}  // namespace ops_test
