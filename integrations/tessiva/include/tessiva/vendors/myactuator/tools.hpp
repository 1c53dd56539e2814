// The MyActuator bus tools the adapter names: its scan and its verification (vendors/myactuator/scan.cpp,
// vendors/myactuator/id_tools.cpp).
#pragma once

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::vendors::myactuator {

// One probe per ID, a hit per answer.
OpResult scan_myactuator(const scan::ScanArgs& args, const Target& target);

// Reads the firmware date.
OpResult verify_myactuator(const Json& request, const Target& defaults, const scan::VerifyArgs& args);

}  // namespace tessiva::vendors::myactuator
