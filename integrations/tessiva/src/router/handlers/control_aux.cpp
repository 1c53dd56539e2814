#include "families.hpp"

namespace tessiva::router::handlers {

HandlerResult handle_control_aux(const DispatchArgs&) { return HandlerResult::not_handled(); }

}  // namespace tessiva::router::handlers
