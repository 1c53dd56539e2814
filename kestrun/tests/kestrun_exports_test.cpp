// The shared library exports the C interface and nothing else: not the motor core, not the
// drivers, not the C++ runtime pieces they instantiate. kestrun.h declares exactly what it exports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <span>
#include <string>

#include "kestrun.h"

namespace {

// The names of the C interface that every vendor shares; motor_controller_new_socketcan and
// _socketcanfd are one function.
const char* const kShared[] = {
    "kestrun_capabilities_json",
    "kestrun_version",
    "motor_controller_close_bus",
    "motor_controller_disable_all",
    "motor_controller_enable_all",
    "motor_controller_free",
    "motor_controller_new_dm_serial",
    "motor_controller_new_socketcan",
    "motor_controller_new_socketcanfd",
    "motor_controller_poll_feedback_once",
    "motor_controller_shutdown",
    "motor_handle_clear_error",
    "motor_handle_disable",
    "motor_handle_enable",
    "motor_handle_ensure_mode",
    "motor_handle_free",
    "motor_handle_get_register_f32",
    "motor_handle_get_register_u32",
    "motor_handle_get_state",
    "motor_handle_request_feedback",
    "motor_handle_send_force_pos",
    "motor_handle_send_mit",
    "motor_handle_send_pos_vel",
    "motor_handle_send_vel",
    "motor_handle_set_can_timeout_ms",
    "motor_handle_set_zero_position",
    "motor_handle_store_parameters",
    "motor_handle_write_register_f32",
    "motor_handle_write_register_u32",
    "motor_last_error_message",
};

// Each vendor of the list of vendors adds its motors through one export.
const char* const kAddMotor[] = {
#define QM_VENDOR(Enumerator, name) "motor_controller_add_" #name "_motor",
#include "quillomarin/vendors.def"
};

// What some vendors export beyond that: their own commands and parameters.
const char* const kVendorsOwn[] = {
    "motor_handle_damiao_get_param_f32",
    "motor_handle_damiao_get_param_u32",
    "motor_handle_damiao_write_param_f32",
    "motor_handle_damiao_write_param_u32",
    "motor_handle_hexfellow_get_param_f32",
    "motor_handle_hexfellow_get_param_i8",
    "motor_handle_hexfellow_get_param_u16",
    "motor_handle_hexfellow_get_param_u32",
    "motor_handle_hexfellow_get_param_u8",
    "motor_handle_hexfellow_write_param_f32",
    "motor_handle_hexfellow_write_param_i8",
    "motor_handle_hexfellow_write_param_u16",
    "motor_handle_hexfellow_write_param_u32",
    "motor_handle_hexfellow_write_param_u8",
    "motor_handle_hightorque_get_param_f32",
    "motor_handle_hightorque_get_param_i8",
    "motor_handle_hightorque_get_param_u16",
    "motor_handle_hightorque_get_param_u32",
    "motor_handle_hightorque_get_param_u8",
    "motor_handle_hightorque_write_param_f32",
    "motor_handle_hightorque_write_param_i8",
    "motor_handle_hightorque_write_param_u16",
    "motor_handle_hightorque_write_param_u32",
    "motor_handle_hightorque_write_param_u8",
    "motor_handle_myactuator_get_param_f32",
    "motor_handle_myactuator_get_param_i8",
    "motor_handle_myactuator_get_param_u16",
    "motor_handle_myactuator_get_param_u32",
    "motor_handle_myactuator_get_param_u8",
    "motor_handle_myactuator_write_param_f32",
    "motor_handle_myactuator_write_param_i8",
    "motor_handle_myactuator_write_param_u16",
    "motor_handle_myactuator_write_param_u32",
    "motor_handle_myactuator_write_param_u8",
    "motor_handle_robstride_get_fault_report",
    "motor_handle_robstride_get_param_f32",
    "motor_handle_robstride_get_param_f32_host_id",
    "motor_handle_robstride_get_param_i8",
    "motor_handle_robstride_get_param_u16",
    "motor_handle_robstride_get_param_u32",
    "motor_handle_robstride_get_param_u8",
    "motor_handle_robstride_param_get_f32",
    "motor_handle_robstride_param_get_i8",
    "motor_handle_robstride_param_get_u16",
    "motor_handle_robstride_param_get_u32",
    "motor_handle_robstride_param_get_u8",
    "motor_handle_robstride_param_write_f32",
    "motor_handle_robstride_param_write_i8",
    "motor_handle_robstride_param_write_u16",
    "motor_handle_robstride_param_write_u32",
    "motor_handle_robstride_param_write_u8",
    "motor_handle_robstride_ping",
    "motor_handle_robstride_ping_host_id",
    "motor_handle_robstride_send_pos_vel_csp",
    "motor_handle_robstride_send_pos_vel_pp",
    "motor_handle_robstride_set_active_report",
    "motor_handle_robstride_set_device_id",
    "motor_handle_robstride_write_param_f32",
    "motor_handle_robstride_write_param_i8",
    "motor_handle_robstride_write_param_u16",
    "motor_handle_robstride_write_param_u32",
    "motor_handle_robstride_write_param_u8",
};

// Every name of the C interface, each listed once.
const std::set<std::string> kExpected = [] {
  std::set<std::string> names;
  for (const auto& list : {std::span<const char* const>(kShared), std::span<const char* const>(kAddMotor),
                           std::span<const char* const>(kVendorsOwn)})
    names.insert(list.begin(), list.end());
  return names;
}();
constexpr std::size_t kListed = std::size(kShared) + std::size(kAddMotor) + std::size(kVendorsOwn);

// The dynamic symbols the library defines, by name, as nm lists them.
std::set<std::string> defined_dynamic_symbols(std::string* error) {
  const std::string cmd = std::string("nm -D --defined-only '") + KESTRUN_LIBRARY_FILE + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *error = "popen failed";
    return {};
  }
  std::set<std::string> names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    // "<address> <type> <name>": only code and data the library defines count.
    char addr[64], type[8], name[512];
    if (sscanf(line, "%63s %7s %511s", addr, type, name) != 3) continue;
    names.insert(name);
  }
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *error = "nm failed with status " + std::to_string(status);
  return names;
}

// The functions kestrun.h declares, from the C compiler's list of prototypes (-aux-info), whose
// lines read "/* <path>/kestrun.h:<line>:NC */ extern <type> <name> (<parameters>);".
std::set<std::string> declared_functions(std::string* error) {
  std::ifstream in(KESTRUN_DECLARED_FILE);
  if (!in) {
    *error = std::string("cannot read ") + KESTRUN_DECLARED_FILE;
    return {};
  }
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/kestrun.h:") == std::string::npos) continue;
    const std::size_t comment_end = line.find("*/");
    const std::size_t paren = line.find(" (", comment_end);
    if (comment_end == std::string::npos || paren == std::string::npos) {
      *error = "unexpected line: " + line;
      return {};
    }
    std::size_t begin = paren;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) --begin;
    names.insert(line.substr(begin, paren - begin));
  }
  return names;
}

// The names of `a` that `b` lacks, each followed by a blank.
std::string only_in(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string text;
  for (const auto& n : a)
    if (!b.count(n)) text += n + " ";
  return text;
}

// An export nobody declared cannot be called from C, and a declaration with no export links
// nowhere: the two lists are one.
TEST(KestrunExports, HeaderDeclaresExactlyTheExports) {
  std::string error;
  const auto declared = declared_functions(&error);
  ASSERT_TRUE(error.empty()) << error;
  const auto exported = defined_dynamic_symbols(&error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(only_in(exported, declared), "") << "exported but not declared in kestrun.h";
  EXPECT_EQ(only_in(declared, exported), "") << "declared in kestrun.h but not exported";
  EXPECT_EQ(declared.size(), kExpected.size());
}

TEST(KestrunExports, ExactlyTheCInterface) {
  ASSERT_EQ(kExpected.size(), kListed) << "a name is listed twice";
  std::string error;
  const auto names = defined_dynamic_symbols(&error);
  ASSERT_TRUE(error.empty()) << error;
  std::set<std::string> missing, extra;
  for (const auto& n : kExpected)
    if (!names.count(n)) missing.insert(n);
  for (const auto& n : names)
    if (!kExpected.count(n)) extra.insert(n);
  std::string missing_text, extra_text;
  for (const auto& n : missing) missing_text += n + " ";
  for (const auto& n : extra) extra_text += n + " ";
  EXPECT_TRUE(missing.empty()) << "missing: " << missing_text;
  EXPECT_TRUE(extra.empty()) << "exported beyond the C interface: " << extra_text;
}

TEST(KestrunExports, SocketcanfdIsTheSameFunction) {
  EXPECT_EQ(reinterpret_cast<void*>(&motor_controller_new_socketcan),
            reinterpret_cast<void*>(&motor_controller_new_socketcanfd));
}

}  // namespace
