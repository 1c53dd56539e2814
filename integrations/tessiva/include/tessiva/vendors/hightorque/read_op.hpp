// HighTorque's op of the auxiliary family: the one-shot status read ("read").
#pragma once

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::vendors::hightorque {

OpResult handle_read(const OpArgs& args);

}  // namespace tessiva::vendors::hightorque
