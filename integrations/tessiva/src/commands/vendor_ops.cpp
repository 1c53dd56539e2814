/*
 * Both ID tools ignore their request and target and always fail with an "unsupported op" error
 * naming the op.
 */
#include "vendor_ops.hpp"

namespace tessiva::commands {

OpResult cmd_set_id(const Json&, const Target&) { return std::unexpected(std::string("unsupported op: set_id")); }
OpResult cmd_verify(const Json&, const Target&) { return std::unexpected(std::string("unsupported op: verify")); }

}  // namespace tessiva::commands
