#include "families.hpp"

namespace tessiva::router::handlers {

HandlerResult handle_control(const DispatchArgs&) { return HandlerResult::not_handled(); }

}  // namespace tessiva::router::handlers
