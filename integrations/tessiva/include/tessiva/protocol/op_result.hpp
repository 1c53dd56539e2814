// What an op handler, a bus tool or a scan gives back, and the texts every handler shares.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/target.hpp"
#include "motor_core/error.hpp"

namespace tessiva::protocol {

// The reply's "data", or the reply's "error" text.
using OpResult = std::expected<Json, std::string>;

// A step with nothing to report on success, or the reply's error text.
using Done = std::expected<void, std::string>;

// A request's check: the typed, validated command it asks for, or its refusal.
template <class Command>
using Checked = std::expected<Command, std::string>;

// The failing side of both: `return Failure("...")`.
using Failure = std::unexpected<std::string>;

// The answer of every op that needs a bound motor when none is bound.
inline constexpr std::string_view kMotorNotConnected = "motor not connected";

// "{op} is not supported for {vendor}": an op the session's vendor cannot do.
inline std::string not_supported(std::string_view op, Vendor vendor) {
  return std::string(op) + " is not supported for " + std::string(vendor_name(vendor));
}

// A motor-side failure reaches the reply as its text alone.
inline Done as_done(const motor_core::Status& status) {
  if (!status) return Failure(status.error().text());
  return {};
}

}  // namespace tessiva::protocol

// The result vocabulary every layer speaks.
namespace tessiva {
using protocol::as_done;
using protocol::Checked;
using protocol::Done;
using protocol::Failure;
using protocol::kMotorNotConnected;
using protocol::not_supported;
using protocol::OpResult;
}  // namespace tessiva
