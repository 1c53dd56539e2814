// The op families, asked in this order by dispatch: connection, control, auxiliary, register.
// Each answers "not handled" for ops outside its part of the op index. The ops themselves are in
// session_ops (connection), motion_ops (control), the vendors' auxiliary ops and register_ops.
#pragma once

#include "tessiva/ops/scan_release.hpp"

namespace tessiva::ops {

HandlerResult handle_connection(const DispatchArgs& args);
HandlerResult handle_control(const DispatchArgs& args);
HandlerResult handle_control_aux(const DispatchArgs& args);
HandlerResult handle_register(const DispatchArgs& args);

}  // namespace tessiva::ops
