// The error of every motor-side operation: a kind and the message alone.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace motor_core {

enum class MotorErrorKind { InvalidArgument, Io, Timeout, Protocol, Unsupported };

class MotorError {
 public:
  MotorError(MotorErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static MotorError invalid_argument(std::string m) { return {MotorErrorKind::InvalidArgument, std::move(m)}; }
  static MotorError io(std::string m) { return {MotorErrorKind::Io, std::move(m)}; }
  static MotorError timeout(std::string m) { return {MotorErrorKind::Timeout, std::move(m)}; }
  static MotorError protocol(std::string m) { return {MotorErrorKind::Protocol, std::move(m)}; }
  static MotorError unsupported(std::string m) { return {MotorErrorKind::Unsupported, std::move(m)}; }

  MotorErrorKind kind() const { return kind_; }
  // The text form is the message alone: callers put it into replies and logs unchanged.
  const std::string& text() const { return message_; }

  bool operator==(const MotorError&) const = default;

 private:
  MotorErrorKind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, MotorError>;
using Status = Result<void>;

inline std::unexpected<MotorError> fail(MotorError e) { return std::unexpected(std::move(e)); }

}  // namespace motor_core
