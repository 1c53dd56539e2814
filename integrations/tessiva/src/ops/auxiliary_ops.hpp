// The auxiliary family: vendor ops the unified motion ops do not cover. MyActuator's absolute
// position move ("pos"), current set-point ("current"), firmware date ("version") and
// control-mode query ("mode_query", "mode-query"); HighTorque's one-shot status read ("read").
#pragma once

#include "tessiva/ops/dispatch.hpp"

namespace tessiva::router::handlers {

OpResult handle_pos(const DispatchArgs& args);
OpResult handle_current(const DispatchArgs& args);
OpResult handle_version(const DispatchArgs& args);
OpResult handle_mode_query(const DispatchArgs& args);
OpResult handle_read(const DispatchArgs& args);

}  // namespace tessiva::router::handlers
