// The library's frame through its C interface alone, without any bus: version, capabilities,
// the per-thread last error, argument checks and the texts of controllers whose bus cannot open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrun.h"
#include "quillomarin/version.hpp"

namespace {

std::string last_error() { return motor_last_error_message(); }

// The vendors' names, from the list of vendors.
const std::vector<std::string> kVendorNames = {
#define QM_VENDOR(Enumerator, name) #name,
#include "quillomarin/vendors.def"
};

using AddMotor = MotorHandle* (*)(MotorController*, uint16_t, uint16_t, const char*);

// Each vendor's motor_controller_add_<name>_motor, in the list's order.
struct VendorAdd {
  const char* vendor;
  AddMotor add;
};
const VendorAdd kAdds[] = {
#define QM_VENDOR(Enumerator, name) {#name, &motor_controller_add_##name##_motor},
#include "quillomarin/vendors.def"
};

// The text a call records on a fresh thread, so earlier failures of the test thread cannot mask
// a call that records nothing.
template <class F>
std::string error_of(F&& call) {
  std::string text;
  std::thread([&] {
    call();
    text = last_error();
  }).join();
  return text;
}

// The capabilities document as written once in the source tree, with the version filled in and
// without the file's final line feed.
std::string document_in_source_tree() {
  std::ifstream in(KESTRUN_CAPABILITIES_FILE, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string placeholder = "__QUILLOMARIN_VERSION__";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
    text.replace(at, placeholder.size(), QUILLOMARIN_VERSION);
  return text;
}

TEST(KestrunLibrary, Version) {
  EXPECT_STREQ(kestrun_version(), QUILLOMARIN_VERSION);
  EXPECT_TRUE(std::regex_match(kestrun_version(), std::regex(R"(\d+\.\d+\.\d+)"))) << kestrun_version();
}

TEST(KestrunLibrary, CapabilitiesDocumentByteForByte) {
  // Several threads race for the first call; all must get the one text at one address.
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = kestrun_capabilities_json(); });
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(kestrun_capabilities_json(), seen[0]);

  const std::string doc = seen[0];
  const std::string written = document_in_source_tree();
  ASSERT_FALSE(written.empty()) << "cannot read " << KESTRUN_CAPABILITIES_FILE;
  EXPECT_EQ(doc, written);
  EXPECT_EQ(doc.find("__QUILLOMARIN_VERSION__"), std::string::npos);
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '}');  // no line feed after the closing brace
  EXPECT_EQ(doc.rfind("{\n  \"schema\": 1,\n  \"abi\": {\n", 0), 0u) << doc;  // two-space indentation
}

// What callers rely on, checked apart from the document's text: the version, the transports and
// the vendors, each with its features.
TEST(KestrunLibrary, CapabilitiesKeyFacts) {
  const auto doc = nlohmann::json::parse(kestrun_capabilities_json());
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["abi"], (nlohmann::json{{"name", "kestrun"}, {"version", QUILLOMARIN_VERSION}}));
  EXPECT_EQ(doc["transports"], (nlohmann::json{"socketcan", "socketcanfd", "dm-serial"}));
  // The document is written by hand, so it is held to the list of vendors here: the listed vendors
  // and no other, the five in the document's own published order first, then any vendor added to
  // the list since, in the list's order.
  const auto listed = [](const std::string& name) {
    return std::find(kVendorNames.begin(), kVendorNames.end(), name) != kVendorNames.end();
  };
  nlohmann::json vendors = nlohmann::json::array();
  for (const char* name : {"damiao", "robstride", "myactuator", "hexfellow", "hightorque"})
    if (listed(name)) vendors.push_back(name);
  for (const std::string& name : kVendorNames)
    if (std::find(vendors.begin(), vendors.end(), name) == vendors.end()) vendors.push_back(name);
  EXPECT_EQ(doc["vendors"], vendors);
  // "features": the library-wide entries and one per listed vendor, so an entry left behind by a
  // vendor renamed or taken off the list fails too.
  std::set<std::string> feature_keys;
  for (const auto& [key, value] : doc["features"].items()) feature_keys.insert(key);
  std::set<std::string> expected_keys = {"state_cache", "controller_lifecycle", "control_modes"};
  for (const auto& v : vendors) {
    const std::string name = v.get<std::string>();
    EXPECT_TRUE(doc["features"].contains(name) && doc["features"][name].is_array()) << name;
    expected_keys.insert(name);
  }
  EXPECT_EQ(feature_keys, expected_keys);
  EXPECT_EQ(doc["features"]["state_cache"], true);
  EXPECT_EQ(doc["features"]["controller_lifecycle"],
            (nlohmann::json{"shutdown", "close_bus", "poll_feedback_once", "enable_all", "disable_all"}));
  EXPECT_EQ(doc["features"]["damiao"].back(), "set_can_timeout_ms");
  EXPECT_EQ(doc["features"]["hexfellow"].front(), "socketcanfd");
}

TEST(KestrunLastError, IsPerThreadAndOkBeforeTheFirstFailure) {
  EXPECT_EQ(error_of([] {}), "ok");

  // Thread A fails, thread B fails differently, thread C never fails: each reads its own text.
  std::string a, b, c;
  std::thread ta([&] {
    EXPECT_EQ(motor_controller_enable_all(nullptr), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // B fails meanwhile
    a = last_error();
  });
  std::thread tb([&] {
    EXPECT_EQ(motor_handle_enable(nullptr), -1);
    b = last_error();
  });
  std::thread tc([&] { c = last_error(); });
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(a, "controller is null");
  EXPECT_EQ(b, "motor is null");
  EXPECT_EQ(c, "ok");
}

TEST(KestrunLastError, SuccessKeepsThePreviousText) {
  std::thread([] {
    EXPECT_EQ(motor_handle_disable(nullptr), -1);
    MotorController* c = motor_controller_new_socketcan("can0");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(last_error(), "motor is null");
    motor_controller_free(c);
    EXPECT_EQ(kestrun_version(), std::string(QUILLOMARIN_VERSION));
    EXPECT_EQ(last_error(), "motor is null");
    // A later failure replaces it.
    EXPECT_EQ(motor_controller_new_socketcan(nullptr), nullptr);
    EXPECT_EQ(last_error(), "channel is null");
  }).join();
}

// Every export that takes an object tests its pointers before anything else.
TEST(KestrunArguments, NullPointersAreRefusedWithTheFamilyText) {
  MotorState st;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int8_t i8 = 0;
  float f = 0;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    const char* text;
  };
  const char* kController = "controller is null";
  const char* kMotor = "motor is null";
  const char* kOutValue = "motor or out_value is null";
  const char* kOutput = "motor or output pointer is null";
  const auto as_int = [](void* p) { return p ? 0 : -1; };
  const std::vector<Case> cases = {
      {"close_bus", [] { return motor_controller_close_bus(nullptr); }, kController},
      {"shutdown", [] { return motor_controller_shutdown(nullptr); }, kController},
      {"enable_all", [] { return motor_controller_enable_all(nullptr); }, kController},
      {"disable_all", [] { return motor_controller_disable_all(nullptr); }, kController},
      {"poll", [] { return motor_controller_poll_feedback_once(nullptr); }, kController},
      // The controller is tested before the model.
      {"add null both", [&] { return as_int(motor_controller_add_damiao_motor(nullptr, 1, 0x11, nullptr)); },
       kController},
      {"enable", [] { return motor_handle_enable(nullptr); }, kMotor},
      {"disable", [] { return motor_handle_disable(nullptr); }, kMotor},
      {"clear_error", [] { return motor_handle_clear_error(nullptr); }, kMotor},
      {"set_zero", [] { return motor_handle_set_zero_position(nullptr); }, kMotor},
      {"store", [] { return motor_handle_store_parameters(nullptr); }, kMotor},
      {"ensure_mode", [] { return motor_handle_ensure_mode(nullptr, 1, 10); }, kMotor},
      {"mit", [] { return motor_handle_send_mit(nullptr, 0, 0, 0, 0, 0); }, kMotor},
      {"pos_vel", [] { return motor_handle_send_pos_vel(nullptr, 0, 0); }, kMotor},
      {"vel", [] { return motor_handle_send_vel(nullptr, 0); }, kMotor},
      {"force_pos", [] { return motor_handle_send_force_pos(nullptr, 0, 0, 0); }, kMotor},
      {"pp", [] { return motor_handle_robstride_send_pos_vel_pp(nullptr, 0, 0, 0); }, kMotor},
      {"csp", [] { return motor_handle_robstride_send_pos_vel_csp(nullptr, 0, 0); }, kMotor},
      {"request_feedback", [] { return motor_handle_request_feedback(nullptr); }, kMotor},
      {"can_timeout", [] { return motor_handle_set_can_timeout_ms(nullptr, 1); }, kMotor},
      {"active_report", [] { return motor_handle_robstride_set_active_report(nullptr, 1); }, kMotor},
      {"device_id", [] { return motor_handle_robstride_set_device_id(nullptr, 2); }, kMotor},
      {"write_register_f32", [] { return motor_handle_write_register_f32(nullptr, 0, 1); }, kMotor},
      {"write_register_u32", [] { return motor_handle_write_register_u32(nullptr, 9, 1); }, kMotor},
      {"get_state", [&] { return motor_handle_get_state(nullptr, &st); }, "motor or out_state is null"},
      {"ping", [&] { return motor_handle_robstride_ping(nullptr, &u8, &u8); }, kOutput},
      {"ping_host_id", [&] { return motor_handle_robstride_ping_host_id(nullptr, 0xFD, 10, &u8, &u8); }, kOutput},
      {"fault_report", [&] { return motor_handle_robstride_get_fault_report(nullptr, &u32, &u32); }, kOutput},
      {"param_f32_host_id", [&] { return motor_handle_robstride_get_param_f32_host_id(nullptr, 0x7016, 0xFD, 10, &f); },
       kOutput},
      {"get_register_f32", [&] { return motor_handle_get_register_f32(nullptr, 0, 10, &f); }, kOutValue},
      {"get_register_u32", [&] { return motor_handle_get_register_u32(nullptr, 9, 10, &u32); }, kOutValue},
  };
  for (const auto& c : cases) {
    int32_t rc = 0;
    EXPECT_EQ(error_of([&] { rc = c.call(); }), c.text) << c.what;
    EXPECT_EQ(rc, -1) << c.what;
  }
  for (const auto& a : kAdds) {
    MotorHandle* h = reinterpret_cast<MotorHandle*>(1);
    EXPECT_EQ(error_of([&] { h = a.add(nullptr, 1, 0x11, "x"); }), kController) << "add " << a.vendor;
    EXPECT_EQ(h, nullptr) << "add " << a.vendor;
  }

  // The 54 typed parameter accessors: reads "motor or out_value is null", writes "motor is null".
#define KESTRUN_PARAM_CASES(name, value, ptr)                                             \
  {#name "get", [&] { return name##get_param_##value(nullptr, 1, 10, ptr); }, kOutValue}, \
      {#name "write", [&] { return name##write_param_##value(nullptr, 1, *ptr); }, kMotor},
#define KESTRUN_PARAM_ALL(name)        \
  KESTRUN_PARAM_CASES(name, i8, &i8)   \
  KESTRUN_PARAM_CASES(name, u8, &u8)   \
  KESTRUN_PARAM_CASES(name, u16, &u16) \
  KESTRUN_PARAM_CASES(name, u32, &u32) \
  KESTRUN_PARAM_CASES(name, f32, &f)
  const std::vector<Case> params = {
      KESTRUN_PARAM_CASES(motor_handle_damiao_, f32, &f) KESTRUN_PARAM_CASES(motor_handle_damiao_, u32, &u32)
          KESTRUN_PARAM_ALL(motor_handle_robstride_) KESTRUN_PARAM_ALL(motor_handle_myactuator_)
              KESTRUN_PARAM_ALL(motor_handle_hexfellow_) KESTRUN_PARAM_ALL(motor_handle_hightorque_){
                  "alias get i8", [&] { return motor_handle_robstride_param_get_i8(nullptr, 1, 10, &i8); }, kOutValue},
      {"alias get u8", [&] { return motor_handle_robstride_param_get_u8(nullptr, 1, 10, &u8); }, kOutValue},
      {"alias get u16", [&] { return motor_handle_robstride_param_get_u16(nullptr, 1, 10, &u16); }, kOutValue},
      {"alias get u32", [&] { return motor_handle_robstride_param_get_u32(nullptr, 1, 10, &u32); }, kOutValue},
      {"alias get f32", [&] { return motor_handle_robstride_param_get_f32(nullptr, 1, 10, &f); }, kOutValue},
      {"alias write i8", [&] { return motor_handle_robstride_param_write_i8(nullptr, 1, 0); }, kMotor},
      {"alias write u8", [&] { return motor_handle_robstride_param_write_u8(nullptr, 1, 0); }, kMotor},
      {"alias write u16", [&] { return motor_handle_robstride_param_write_u16(nullptr, 1, 0); }, kMotor},
      {"alias write u32", [&] { return motor_handle_robstride_param_write_u32(nullptr, 1, 0); }, kMotor},
      {"alias write f32", [&] { return motor_handle_robstride_param_write_f32(nullptr, 1, 0); }, kMotor},
  };
#undef KESTRUN_PARAM_ALL
#undef KESTRUN_PARAM_CASES
  EXPECT_EQ(params.size(), 54u);
  for (const auto& c : params) {
    int32_t rc = 0;
    EXPECT_EQ(error_of([&] { rc = c.call(); }), c.text) << c.what;
    EXPECT_EQ(rc, -1) << c.what;
  }

  // The free functions ignore NULL.
  motor_controller_free(nullptr);
  motor_handle_free(nullptr);
}

TEST(KestrunArguments, CStringsMustBeValidUtf8) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"can0", true},
      {"", true},
      {"k\xC3\xA4n0", true},        // two bytes
      {"\xE2\x82\xAC", true},       // euro sign, three bytes
      {"\xF0\x9F\x98\x80", true},   // four bytes
      {"\xFF", false},              // never a UTF-8 byte
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation byte
  };
  for (const auto& c : cases) {
    std::string err = error_of([&] {
      MotorController* a = motor_controller_new_socketcan(c.text);
      EXPECT_EQ(a != nullptr, c.valid) << c.text;
      motor_controller_free(a);
      MotorController* b = motor_controller_new_socketcanfd(c.text);
      EXPECT_EQ(b != nullptr, c.valid) << c.text;
      motor_controller_free(b);
    });
    EXPECT_EQ(err, c.valid ? "ok" : "channel must be valid UTF-8") << c.text;
  }
  EXPECT_EQ(error_of([] { EXPECT_EQ(motor_controller_new_socketcan(nullptr), nullptr); }), "channel is null");
  EXPECT_EQ(error_of([] { EXPECT_EQ(motor_controller_new_socketcanfd(nullptr), nullptr); }), "channel is null");
  EXPECT_EQ(error_of([] { EXPECT_EQ(motor_controller_new_dm_serial(nullptr, 921600), nullptr); }),
            "serial_port is null");
  EXPECT_EQ(error_of([] { EXPECT_EQ(motor_controller_new_dm_serial("/dev/\xFF", 921600), nullptr); }),
            "serial_port must be valid UTF-8");

  // The model is checked after the controller pointer and before the bus is opened.
  MotorController* c = motor_controller_new_socketcan("nosuch0");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(motor_controller_add_robstride_motor(c, 1, 0xFD, nullptr), nullptr); }),
            "model is null");
  EXPECT_EQ(error_of([&] { EXPECT_EQ(motor_controller_add_hexfellow_motor(c, 1, 0, "\xC3("), nullptr); }),
            "model must be valid UTF-8");
  motor_controller_free(c);
}

// A channel that names no interface: creating the controller succeeds (nothing is opened), every
// add reports the open error and leaves it unbound, every controller operation asks for a motor.
TEST(KestrunController, UnopenableChannelStaysUnbound) {
  const std::string classic_open_error =
      "if_nametoindex failed for nosuch0: No such device (os error 19) (hint: interface not found; verify channel "
      "name like nosuch0 and adapter connection)";
  const std::string no_motor = "controller has no motor; add a motor before calling this operation";
  for (auto make : {&motor_controller_new_socketcan, &motor_controller_new_socketcanfd}) {
    MotorController* c = make("nosuch0");
    ASSERT_NE(c, nullptr);
    using Op = int32_t (*)(MotorController*);
    for (Op op :
         {Op{&motor_controller_enable_all}, Op{&motor_controller_disable_all}, Op{&motor_controller_poll_feedback_once},
          Op{&motor_controller_close_bus}, Op{&motor_controller_shutdown}}) {
      int32_t rc = 0;
      EXPECT_EQ(error_of([&] { rc = op(c); }), no_motor);
      EXPECT_EQ(rc, -1);
    }
    // Each add tries to open anew: a failed open never binds the controller to a vendor, so every
    // vendor's add, and the first one's again after all the others, meets the same open error (the
    // bus opens before the model is read).
    std::vector<VendorAdd> adds(std::begin(kAdds), std::end(kAdds));
    adds.push_back(kAdds[0]);
    for (const auto& a : adds) {
      MotorHandle* h = reinterpret_cast<MotorHandle*>(1);
      EXPECT_EQ(error_of([&] { h = a.add(c, 1, 0x11, "x"); }), classic_open_error) << a.vendor;
      EXPECT_EQ(h, nullptr) << a.vendor;
    }
    EXPECT_EQ(error_of([&] { motor_controller_enable_all(c); }), no_motor);
    motor_controller_free(c);
  }
}

TEST(KestrunController, SerialBridgeThatCannotOpen) {
  EXPECT_EQ(error_of([] { EXPECT_EQ(motor_controller_new_dm_serial("/nonexistent/ttyACM9", 921600), nullptr); }),
            "open serial port /nonexistent/ttyACM9 failed: No such file or directory (os error 2)");

  // A regular file is refused before anything is written to it.
  char path[] = "/tmp/kestrun_not_a_tty_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(motor_controller_new_dm_serial(path, 921600), nullptr); }),
            std::string("open serial port ") + path + " failed: not a serial device");
  unlink(path);
}

}  // namespace
