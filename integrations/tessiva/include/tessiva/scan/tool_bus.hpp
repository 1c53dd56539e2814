// The bus a scan or an ID tool opens for itself, held by a scoped owner that closes it on every
// way out of the tool, early refusals included; and the one motor an ID tool asks on it.
//
// A vendor controller's bus is closed with close_bus (its polling thread stopped, then the bus
// shut down); a bare bus (HighTorque's) with shutdown. Closing errors are not the tool's: its
// answer is what it read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace tessiva::scan {

template <class T>
class ToolBus {
 public:
  explicit ToolBus(std::shared_ptr<T> held) : held_(std::move(held)) {}
  ~ToolBus() { close(); }
  ToolBus(const ToolBus&) = delete;
  ToolBus& operator=(const ToolBus&) = delete;
  ToolBus(ToolBus&& other) noexcept : held_(std::move(other.held_)) {}
  ToolBus& operator=(ToolBus&&) = delete;

  T* operator->() const { return held_.get(); }
  T& operator*() const { return *held_; }

  // Closes the bus now; a second call, or the destructor after it, does nothing.
  void close() {
    if (!held_) return;
    if constexpr (requires(T& t) { t.close_bus(); }) (void)held_->close_bus();
    else (void)held_->shutdown();
    held_.reset();
  }

 private:
  std::shared_ptr<T> held_;
};

// An opener's result with its bus under a ToolBus.
template <class T>
std::expected<ToolBus<T>, std::string> owned(std::expected<std::shared_ptr<T>, std::string> opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ToolBus<T>(std::move(*opened));
}

// The motor type a vendor controller adds.
template <class Controller>
using MotorOf = std::remove_reference_t<
    decltype(*std::declval<Controller&>().add_motor(std::uint16_t{}, std::uint16_t{}, std::string()).value())>;

// One motor asked on a bus of the tool's own: the controller `opened` (an opener's result) is
// given the motor under `motor_id` and `feedback_id`, with the first of `models` its driver takes,
// and `ask(motor, model)` reads what the tool needs (a driver's result). The bus is closed before
// the reading is returned, on every path. The error is the opener's, the driver's refusal of the
// last model, or ask's.
template <class Controller, class Ask>
auto ask_tool_motor(std::expected<std::shared_ptr<Controller>, std::string> opened, std::uint16_t motor_id,
                    std::uint16_t feedback_id, std::span<const std::string> models, Ask&& ask)
    -> std::expected<typename std::invoke_result_t<Ask&, MotorOf<Controller>&, const std::string&>::value_type,
                     std::string> {
  auto bus = owned(std::move(opened));
  if (!bus) return std::unexpected(std::move(bus.error()));
  std::string refused;
  for (const std::string& model : models) {
    auto motor = (*bus)->add_motor(motor_id, feedback_id, model);
    if (!motor) {
      refused = motor.error().text();
      continue;
    }
    auto reading = ask(**motor, model);
    if (!reading) return std::unexpected(reading.error().text());
    if constexpr (std::is_void_v<typename decltype(reading)::value_type>) return {};
    else return std::move(*reading);
  }
  return std::unexpected(std::move(refused));
}

// The same with one model: `ask(motor)`.
template <class Controller, class Ask>
auto ask_tool_motor(std::expected<std::shared_ptr<Controller>, std::string> opened, std::uint16_t motor_id,
                    std::uint16_t feedback_id, const std::string& model, Ask&& ask) {
  return ask_tool_motor(std::move(opened), motor_id, feedback_id, std::span(&model, 1),
                        [&](MotorOf<Controller>& motor, const std::string&) { return ask(motor); });
}

}  // namespace tessiva::scan
