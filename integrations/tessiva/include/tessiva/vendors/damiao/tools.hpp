// The Damiao bus tools the adapter names: its scan and its ID tools (vendors/damiao/scan.cpp,
// vendors/damiao/id_tools.cpp).
#pragma once

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::vendors::damiao {

// Reads each ID's three limit registers and guesses the model from them, falling back to a
// feedback request when no register answers.
OpResult cmd_scan_damiao(const scan::ScanArgs& args, const Target& target);

// Writes the new IDs under the old motor ID, stores them, and verifies under the new ones.
OpResult set_id_damiao(const Json& request, const Target& defaults, Transport transport);
// Reads the ID registers back.
OpResult verify_damiao(const Json& request, const Target& defaults, const scan::VerifyArgs& args);

}  // namespace tessiva::vendors::damiao
