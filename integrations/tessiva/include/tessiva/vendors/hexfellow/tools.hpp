// The HexFellow bus tools the adapter names: its scan and its verification (vendors/hexfellow/scan.cpp,
// vendors/hexfellow/id_tools.cpp).
#pragma once

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::vendors::hexfellow {

// One probe per ID, a hit per answer.
OpResult scan_hexfellow(const scan::ScanArgs& args, const Target& target);

// Reads the status objects.
OpResult verify_hexfellow(const Json& request, const Target& defaults, const scan::VerifyArgs& args);

}  // namespace tessiva::vendors::hexfellow
