#include "families.hpp"

namespace tessiva::router::handlers {

HandlerResult handle_register(const DispatchArgs&) { return HandlerResult::not_handled(); }

}  // namespace tessiva::router::handlers
