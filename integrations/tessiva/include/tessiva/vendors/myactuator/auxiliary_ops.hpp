// The auxiliary family: vendor ops the unified motion ops do not cover. MyActuator's absolute
// position move ("pos"), current set-point ("current"), firmware date ("version") and
// control-mode query ("mode_query", "mode-query"); HighTorque's one-shot status read ("read") is
// in vendors/hightorque/read_op.hpp.
#pragma once

#include "tessiva/ops/dispatch.hpp"

namespace tessiva::router::handlers {

OpResult handle_pos(const DispatchArgs& args);
OpResult handle_current(const DispatchArgs& args);
OpResult handle_version(const DispatchArgs& args);
OpResult handle_mode_query(const DispatchArgs& args);

// The set-points of "pos" ("pos", "max_speed") and "current", checked before the bus is opened.
Done check_pos(const Json& request);
Done check_current(const Json& request);

}  // namespace tessiva::router::handlers
