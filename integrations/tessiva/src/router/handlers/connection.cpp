#include "families.hpp"

namespace tessiva::router::handlers {

HandlerResult handle_connection(const DispatchArgs&) { return HandlerResult::not_handled(); }

}  // namespace tessiva::router::handlers
