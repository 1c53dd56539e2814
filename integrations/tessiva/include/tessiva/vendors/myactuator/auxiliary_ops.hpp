// The auxiliary family: vendor ops the unified motion ops do not cover. MyActuator's absolute
// position move ("pos"), current set-point ("current"), firmware date ("version") and
// control-mode query ("mode_query", "mode-query"); HighTorque's one-shot status read ("read") is
// in vendors/hightorque/read_op.hpp.
#pragma once

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::vendors::myactuator {

// A "pos" move as checked, in radians and radians per second.
struct PositionMove {
  float pos;
  float max_speed;
};

OpResult handle_pos(const OpArgs& args, const PositionMove& move);
OpResult handle_current(const OpArgs& args, const float& amps);
OpResult handle_version(const OpArgs& args);
OpResult handle_mode_query(const OpArgs& args);

// The set-points of "pos" ("pos", "max_speed") and "current", read once and checked before the
// bus is opened.
Checked<PositionMove> check_pos(const Json& request);
Checked<float> check_current(const Json& request);

}  // namespace tessiva::vendors::myactuator
