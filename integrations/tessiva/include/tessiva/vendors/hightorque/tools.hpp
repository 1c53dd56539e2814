// The HighTorque bus tools the adapter names: its scan and its verification (vendors/hightorque/scan.cpp,
// vendors/hightorque/id_tools.cpp).
#pragma once

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::vendors::hightorque {

// One probe per ID, a hit per answer.
OpResult scan_hightorque(const scan::ScanArgs& args, const Target& target);

// Asks for a status reply.
OpResult verify_hightorque(const Json& request, const Target& defaults, const scan::VerifyArgs& args);

}  // namespace tessiva::vendors::hightorque
