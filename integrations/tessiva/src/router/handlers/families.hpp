// The op handler families, asked in this order by dispatch: connection, control, auxiliary,
// register. Each answers "not handled" for ops outside its own list.
#pragma once

#include "tessiva/router/dispatch.hpp"

namespace tessiva::router::handlers {

HandlerResult handle_connection(const DispatchArgs& args);   // connection.cpp
HandlerResult handle_control(const DispatchArgs& args);      // control.cpp
HandlerResult handle_control_aux(const DispatchArgs& args);  // control_aux.cpp
HandlerResult handle_register(const DispatchArgs& args);     // register.cpp

}  // namespace tessiva::router::handlers
