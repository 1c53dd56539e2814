// Every environment variable the server reads against the rule docs/protocol.md gives it: its
// range, and what a value outside the range or of the wrong form gives. Some are read once per
// process, so each value is read in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "motor_core/controller.hpp"
#include "motor_core/socketcan.hpp"
#include "motor_vendors/robstride/robstride_motor.hpp"
#include "tessiva/env.hpp"
#include "test_support/sim_bus.hpp"

namespace tessiva {
namespace {

// A motor that does nothing: the transmit gap changes with the number of motors on a controller.
class IdleDevice final : public motor_core::MotorDevice {
 public:
  explicit IdleDevice(std::uint16_t id) : id_(id) {}
  std::string vendor() const override { return "idle"; }
  std::string model() const override { return "idle"; }
  std::uint16_t motor_id() const override { return id_; }
  std::uint16_t feedback_id() const override { return id_; }
  motor_core::Status enable() override { return {}; }
  motor_core::Status disable() override { return {}; }
  bool accepts_frame(const motor_core::CanFrame&) const override { return false; }
  motor_core::Status process_feedback_frame(const motor_core::CanFrame&) override { return {}; }

 private:
  std::uint16_t id_;
};

// What each variable sets, as the code that uses it reads it.
std::string idle_time() { return std::to_string(idle_timeout().count()) + " ms"; }
std::string connection_cap() { return std::to_string(max_connections()); }
std::string transmit_gap() {
  motor_core::CoreController core(test_support::SimBusHub::create()->endpoint());
  for (std::uint16_t id : {1, 2})
    if (!core.add_device(std::make_shared<IdleDevice>(id))) return "add_device failed";
  return std::to_string(core.tx_gap_ns()) + " ns with two motors";
}
std::string bulk_gap() { return std::to_string(motor_core::CoreController::bulk_op_gap().count()) + " ns"; }
std::string write_ack_wait() { return std::to_string(motor_vendor_robstride::write_ack_timeout().count()) + " ms"; }
std::string bit_rate_switching() {
  return motor_core::brs_from_env_value(std::getenv("MOTOR_SOCKETCANFD_BRS")) ? "on" : "off";
}

// `read` in a child process whose environment has `name` set to `value`, or not at all.
std::string read_in_fresh_process(const char* name, const std::optional<std::string>& value, std::string (*read)()) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
    const std::string text = read();
    const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed";
  return text;
}

TEST(Settings, EveryVariableFollowsItsDocumentedRule) {
  struct Variable {
    const char* name;
    std::string (*read)();
    std::vector<std::pair<std::optional<std::string>, std::string>> values;  // value (or unset), setting
  };
  const std::optional<std::string> unset;
  const Variable variables[] = {
      // 1 to 86400000 ms; unset, 0 and anything else give 20000.
      {"QUILLOMARIN_WS_IDLE_TIMEOUT_MS",
       idle_time,
       {{unset, "20000 ms"},
        {"1", "1 ms"},
        {"+250", "250 ms"},
        {"86400000", "86400000 ms"},
        {"86400001", "20000 ms"},
        {"18446744073709551615", "20000 ms"},
        {"99999999999999999999", "20000 ms"},
        {"0", "20000 ms"},
        {"20s", "20000 ms"}}},
      // 1 to 18446744073709551615; unset, 0 and anything else give 128.
      {"QUILLOMARIN_WS_MAX_CONNECTIONS",
       connection_cap,
       {{unset, "128"},
        {"1", "1"},
        {"+3", "3"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "128"},
        {"0", "128"},
        {"-1", "128"},
        {" 3", "128"}}},
      // Microseconds from 0 (no pacing); a gap past what 64 bits of nanoseconds hold is cut to
      // that. Unset or anything else: 120 us once a controller has two motors.
      {"QUILLOMARIN_TX_GAP_US",
       transmit_gap,
       {{unset, "120000 ns with two motors"},
        {"0", "0 ns with two motors"},
        {"+300", "300000 ns with two motors"},
        {"18446744073709551", "18446744073709551000 ns with two motors"},
        {"18446744073709552", "18446744073709551615 ns with two motors"},
        {"18446744073709551615", "18446744073709551615 ns with two motors"},
        {"18446744073709551616", "120000 ns with two motors"},
        {" 300", "120000 ns with two motors"}}},
      // Milliseconds from 0 (no pause), cut to 2^40; unset or anything else: 2 ms.
      {"QUILLOMARIN_BULK_OP_GAP_MS",
       bulk_gap,
       {{unset, "2000000 ns"},
        {"0", "0 ns"},
        {"+25", "25000000 ns"},
        {"1099511627776", "1099511627776000000 ns"},
        {"1099511627777", "1099511627776000000 ns"},
        {"18446744073709551615", "1099511627776000000 ns"},
        {"18446744073709551616", "2000000 ns"},
        {"25ms", "2000000 ns"}}},
      // Milliseconds from 0 (no wait), cut to 9223372036854; unset or anything else: no wait.
      {"QUILLOMARIN_ROBSTRIDE_WRITE_ACK_TIMEOUT_MS",
       write_ack_wait,
       {{unset, "0 ms"},
        {"+50", "50 ms"},
        {"9223372036854", "9223372036854 ms"},
        {"9223372036855", "9223372036854 ms"},
        {"18446744073709551615", "9223372036854 ms"},
        {"18446744073709551616", "0 ms"},
        {" 50", "0 ms"}}},
      // 1, true, TRUE, on or ON, blanks around allowed; anything else is off.
      {"MOTOR_SOCKETCANFD_BRS",
       bit_rate_switching,
       {{unset, "off"},
        {"1", "on"},
        {"true", "on"},
        {"TRUE", "on"},
        {" on\t", "on"},
        {"ON", "on"},
        {"On", "off"},
        {"yes", "off"},
        {"2", "off"},
        {"", "off"}}},
  };
  for (const auto& v : variables)
    for (const auto& [value, setting] : v.values) {
      SCOPED_TRACE(std::string(v.name) + "=" + value.value_or("<unset>"));
      EXPECT_EQ(read_in_fresh_process(v.name, value, v.read), setting);
    }
}

}  // namespace
}  // namespace tessiva
