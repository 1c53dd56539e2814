// The server's HighTorque adapter. HighTorque has no controller on the server: the session holds
// the bare bus of vendors/hightorque/frames.hpp and the motor ID alone.
#pragma once

#include "tessiva/session/session.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"

namespace tessiva::vendors::hightorque {

extern const VendorAdapter kAdapter;

}  // namespace tessiva::vendors::hightorque
