// HighTorque's op of the auxiliary family: the one-shot status read ("read").
#pragma once

#include "tessiva/ops/scan_release.hpp"

namespace tessiva::vendors::hightorque {

OpResult handle_read(const DispatchArgs& args);

}  // namespace tessiva::vendors::hightorque
