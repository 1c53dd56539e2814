// The ID tools: changing a motor's ID and verifying which motors answer. They open buses of their
// own from the session's target (read-only defaults) and close them before answering.
#pragma once

#include "tessiva/json_text.hpp"
#include "tessiva/model.hpp"

namespace tessiva::commands {

OpResult cmd_set_id(const Json& request, const Target& defaults);
OpResult cmd_verify(const Json& request, const Target& defaults);

}  // namespace tessiva::commands
