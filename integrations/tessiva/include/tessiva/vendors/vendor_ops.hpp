// The handlers of the ops that exist for one vendor alone, for the op index; each vendor's folder
// declares its own.
#pragma once

#include "tessiva/vendors/hightorque/read_op.hpp"
#include "tessiva/vendors/myactuator/auxiliary_ops.hpp"
#include "tessiva/vendors/robstride/param_ops.hpp"
