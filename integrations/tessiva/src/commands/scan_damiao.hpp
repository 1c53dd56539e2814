// The Damiao branch of the scan op: probes each ID by reading its three limit registers (and
// guesses the model from them), falling back to a feedback request when no register answers.
#pragma once

#include "tessiva/json_text.hpp"
#include "tessiva/model.hpp"

namespace tessiva::commands {

OpResult cmd_scan_damiao(const Json& message, const Target& target);

}  // namespace tessiva::commands
