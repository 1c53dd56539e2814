// Argument checks and error texts of the scans and ID tools, all decided before (or at) the
// moment a bus would be opened. This machine has no SocketCAN, so a scan that gets past its checks
// fails with the interface error, which tells the checks apart from the opening.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessiva/scan/scan.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/vendors/robstride/tools.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace {

using tessiva::Json;
using tessiva::OpResult;
using tessiva::Target;
using tessiva::Transport;
using tessiva::Vendor;

// Builds the session target each case runs against: the channel "nocan7" is one the machine does
// not have, so any tool that gets past its checks fails when it opens the bus. The vendor defaults
// to Damiao when no case asks for another.
Target target(Vendor v = Vendor::Damiao) {
  return Target{v, Transport::Auto, "nocan7", "/nonexistent/tty", 921600, "4310", 1, 0x11};
}

// The text a scan gets once its checks pass and it opens "nocan7" here.
std::string open_error() {
  // The text is worked out once, on first use, and then shared by every case that expects the
  // opening error. A MyActuator scan with only `end_id` 1 passes its range checks (start in 1..32,
  // start<=end), so the only error it can return is the one from opening the bus.
  static const std::string text = [] {
    OpResult r = tessiva::scan::cmd_scan(Json{{"vendor", "myactuator"}, {"end_id", 1}}, target());
    // If the scan ever opens the bus, "<opened>" stands in as the expected text. Every case with
    // an empty `error` then fails visibly, rather than matching some other error by chance.
    return r ? std::string("<opened>") : r.error();
  }();
  return text;
}

// One row of the error table: a tool, its request as JSON text, the vendor of the session target,
// and the exact error text expected back.
struct ErrorCase {
  const char* name;
  OpResult (*tool)(const Json&, const Target&);
  const char* request;
  Vendor session_vendor;
  std::string error;  // "" = the interface error of opening the channel
};

// These wrappers give each tool the same plain function-pointer signature, so a single `ErrorCase`
// field can hold any of them.
OpResult scan(const Json& m, const Target& t) { return tessiva::scan::cmd_scan(m, t); }
OpResult batch(const Json& m, const Target& t) { return tessiva::scan::cmd_batch_scan(m, t); }
OpResult set_id(const Json& m, const Target& t) { return tessiva::scan::cmd_set_id(m, t); }
OpResult verify(const Json& m, const Target& t) { return tessiva::scan::cmd_verify(m, t); }

// The exact texts shared by several rows. `batch_all_fail` and `batch_list_form_labels` splice
// them into longer messages, so a change here changes those expectations as well.
const std::string kMyaRange = "invalid scan range: expected start in 1..32 and start<=end";
const std::string kClamp = "invalid scan range after clamp (start_id > end_id)";

// Each row checks that a check fails with its exact text before any bus is opened; an empty
// `error` means the checks passed and only the opening failed. Row names become test names, so
// each must be unique.
const ErrorCase kCases[] = {
    // Names that do not parse.
    {"scan_bad_vendor", scan, R"({"vendor":"bogus"})", Vendor::Damiao, "unsupported vendor: bogus"},
    {"scan_bad_transport_mya", scan, R"({"vendor":"myactuator","transport":"CANX"})", Vendor::Damiao,
     "unsupported transport: CANX"},
    {"scan_bad_transport_damiao", scan, R"({"transport":"x"})", Vendor::Damiao, "unsupported transport: x"},
    {"scan_bad_transport_robstride", scan, R"({"vendor":"robstride","transport":"x"})", Vendor::Damiao,
     "unsupported transport: x"},
    // A vendor of another JSON type is the session's.
    {"scan_numeric_vendor", scan, R"({"vendor":5,"start_id":0})", Vendor::MyActuator, kMyaRange},
    {"scan_vendor_any_case", scan, R"({"vendor":"Robstride","start_id":3,"end_id":2})", Vendor::Damiao,
     "end_id must be >= start_id"},
    // Ranges.
    {"hightorque_clamp", scan, R"({"vendor":"hightorque","start_id":40,"end_id":20})", Vendor::Damiao, kClamp},
    {"hightorque_clamp_200", scan, R"({"vendor":"hightorque","start_id":200,"end_id":100})", Vendor::Damiao, kClamp},
    {"hightorque_zero_ok", scan, R"({"vendor":"hightorque","start_id":0,"end_id":0})", Vendor::Damiao, ""},
    {"mya_start_0", scan, R"({"vendor":"myactuator","start_id":0})", Vendor::Damiao, kMyaRange},
    {"mya_start_33", scan, R"({"vendor":"myactuator","start_id":33,"end_id":40})", Vendor::Damiao, kMyaRange},
    {"mya_end_below", scan, R"({"vendor":"myactuator","start_id":5,"end_id":4})", Vendor::Damiao, kMyaRange},
    {"mya_hex_text", scan, R"({"vendor":"myactuator","start_id":"0x21"})", Vendor::Damiao, kMyaRange},
    {"mya_text_not_parsed", scan, R"({"vendor":"myactuator","start_id":"abc","end_id":40})", Vendor::Damiao, ""},
    {"damiao_end_below", scan, R"({"start_id":4,"end_id":3})", Vendor::Damiao, "end_id must be >= start_id"},
    {"damiao_low_bits", scan, R"({"start_id":65537,"end_id":0})", Vendor::Damiao, "end_id must be >= start_id"},
    {"robstride_empty_ids", scan, R"({"vendor":"robstride","feedback_ids":["abc",-1,true," 5"]})", Vendor::Damiao,
     "feedback_ids must not be empty"},
    {"robstride_empty_text", scan, R"({"vendor":"robstride","feedback_ids":" , ,"})", Vendor::Damiao,
     "feedback_ids must not be empty"},
    {"robstride_id_256", scan, R"({"vendor":"robstride","feedback_ids":[256]})", Vendor::Damiao,
     "feedback_id out of range: 0x100"},
    {"robstride_id_text", scan, R"({"vendor":"robstride","feedback_ids":"0xFD, 0x1ff"})", Vendor::Damiao,
     "feedback_id out of range: 0x1FF"},
    // Openers.
    {"hexfellow_socketcan", scan, R"({"vendor":"hexfellow","transport":"socketcan"})", Vendor::Damiao,
     "hexfellow requires transport socketcanfd (or auto)"},
    {"hexfellow_serial", scan, R"({"vendor":"hexfellow","transport":"dm-serial"})", Vendor::Damiao,
     "transport dm-serial is damiao-only"},
    {"hightorque_fd", scan, R"({"vendor":"hightorque","transport":"socketcanfd"})", Vendor::Damiao,
     "hightorque currently uses standard CAN transport only"},
    {"hightorque_serial", scan, R"({"vendor":"hightorque","transport":"dm-serial"})", Vendor::Damiao,
     "transport dm-serial is damiao-only"},
    {"mya_serial", scan, R"({"vendor":"myactuator","transport":"dm-serial"})", Vendor::Damiao,
     "transport dm-serial is damiao-only"},
    {"robstride_serial", scan, R"({"vendor":"robstride","transport":"dm-serial"})", Vendor::Damiao,
     "transport dm-serial is damiao-only"},
    // Batch.
    {"batch_nothing", batch, R"({})", Vendor::Damiao, "batch_scan requires scans/requests/items or vendors"},
    {"batch_empty_list", batch, R"({"scans":[],"vendors":["damiao"]})", Vendor::Damiao,
     "batch_scan requires scans/requests/items or vendors"},
    {"batch_null_list", batch, R"({"scans":null,"requests":["damiao"]})", Vendor::Damiao,
     "batch_scan requires scans/requests/items or vendors"},
    {"batch_no_string_vendor", batch, R"({"vendors":[5]})", Vendor::Damiao,
     "batch_scan requires scans/requests/items or vendors"},
    {"batch_all_fail", batch,
     R"({"vendors":["myactuator","hexfellow"],"myactuator":{"start_id":0},"hexfellow":{"transport":"socketcan"}})",
     Vendor::Damiao,
     "batch_scan failed for all vendors: myactuator: " + kMyaRange +
         "; hexfellow: hexfellow requires transport socketcanfd (or auto)"},
    {"batch_list_form_labels", batch, R"({"scans":[{"start_id":0},{"vendor":"HighTorque","start_id":9,"end_id":1}]})",
     Vendor::MyActuator, "batch_scan failed for all vendors: unknown: " + kMyaRange + "; HighTorque: " + kClamp},
    {"batch_string_list_not_vendors", batch, R"({"scans":"damiao","vendors":["bogus"]})", Vendor::Damiao,
     "batch_scan failed for all vendors: bogus: unsupported vendor: bogus"},
    // set_id.
    {"set_id_hexfellow", set_id, R"({"vendor":"hexfellow"})", Vendor::Damiao, "set_id is not supported for hexfellow"},
    {"set_id_hightorque", set_id, R"({})", Vendor::Hightorque, "set_id is not supported for hightorque"},
    {"set_id_mya", set_id, R"({"vendor":"MyActuator"})", Vendor::Damiao, "set_id is not supported for myactuator"},
    {"set_id_bad_vendor", set_id, R"({"vendor":"x"})", Vendor::Damiao, "unsupported vendor: x"},
    {"set_id_bad_transport", set_id, R"({"transport":"x"})", Vendor::Damiao, "unsupported transport: x"},
    {"set_id_rs_old_0", set_id, R"({"vendor":"robstride","old_motor_id":0})", Vendor::Damiao,
     "robstride old_motor_id must be 1..255, got 0"},
    {"set_id_rs_old_256", set_id, R"({"vendor":"robstride","old_motor_id":"0x100","new_motor_id":0})", Vendor::Damiao,
     "robstride old_motor_id must be 1..255, got 256"},
    {"set_id_rs_feedback", set_id, R"({"vendor":"robstride","old_motor_id":3,"feedback_id":256,"new_motor_id":0})",
     Vendor::Damiao, "robstride feedback_id/host_id must be 0..255, got 256"},
    {"set_id_rs_new_0", set_id, R"({"vendor":"robstride","old_motor_id":3,"new_motor_id":0})", Vendor::Damiao,
     "robstride new_motor_id must be 1..255, got 0"},
    {"set_id_rs_serial", set_id, R"({"vendor":"robstride","transport":"dm-serial","new_motor_id":2})", Vendor::Damiao,
     "transport dm-serial is damiao-only"},
    // verify.
    {"verify_rs_motor_0", verify, R"({"vendor":"robstride","motor_id":0})", Vendor::Damiao,
     "robstride motor_id must be 1..255, got 0"},
    {"verify_rs_motor_300", verify, R"({"motor_id":300})", Vendor::Robstride, "robstride motor_id must be 1..255, got 300"},
    {"verify_rs_feedback", verify, R"({"motor_id":"seven","feedback_id":"0x100"})", Vendor::Robstride,
     "robstride feedback_id/host_id must be 0..255, got 256"},
    {"verify_hexfellow_socketcan", verify, R"({"vendor":"hexfellow","transport":"socketcan"})", Vendor::Damiao,
     "hexfellow requires transport socketcanfd (or auto)"},
    {"verify_hightorque_serial", verify, R"({"vendor":"hightorque","transport":"dm-serial"})", Vendor::Damiao,
     "transport dm-serial is damiao-only"},
    {"verify_bad_vendor", verify, R"({"vendor":""})", Vendor::Damiao, "unsupported vendor: "},
};

// The error rows, run as a value-parameterized suite with one test per row.
class ToolErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ToolErrors, AnswerWithTheExactText) {
  const ErrorCase& c = GetParam();
  // The request text is parsed here, so a row whose JSON is malformed would throw from the test
  // itself instead of reaching the tool.
  const OpResult r = c.tool(Json::parse(c.request), target(c.session_vendor));
  // The assertion stops the test before `r.error()` is read on a successful result, and prints the
  // unexpected success value.
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), c.error.empty() ? open_error() : c.error);
}

// Test names come from each row's `name`. GoogleTest accepts only non-empty, unique names made of
// letters, digits and underscores, which the row names keep to.
INSTANTIATE_TEST_SUITE_P(Scan, ToolErrors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanOpen, ChannelErrorIsTheBareInterfaceText) {
  // No "open bus failed: " in front: the scan openers pass the transport's text on unchanged.
  EXPECT_NE(open_error().find("if_nametoindex"), std::string::npos) << open_error();
  // Together with the check above, this pins the opening error as the interface lookup's own
  // message, with no prefix added.
  EXPECT_EQ(open_error().find("open bus failed"), std::string::npos);
  // Each of these vendors, given only `end_id` 1 on a Damiao session, passes its checks and must
  // report the same opening text, letter for letter.
  for (const char* vendor : {"robstride", "damiao", "hightorque"}) {
    const OpResult r = tessiva::scan::cmd_scan(Json{{"vendor", vendor}, {"end_id", 1}}, target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), open_error()) << vendor;
  }
}

// A progress sink that keeps every event in the order it was sent, so a test can count and compare
// them afterwards.
class Recorder final : public tessiva::scan::ProgressSender {
 public:
  bool send(Json value) override {
    events.push_back(std::move(value));
    return false;  // the receiver has gone: the scan must carry on regardless
  }
  std::vector<Json> events;
};

// The bus fails to open, so the scan must send exactly one event, the start event, and no done
// event.
TEST(RobstrideProgress, StartIsSentBeforeTheFirstPassAndDoneNeverOnFailure) {
  Recorder sink;
  // The start event shows how the request is normalized: the text "0x10" becomes `end_id` 16. The
  // feedback list "7, 0x7 ,9" is trimmed, read as hex or decimal, and freed of the duplicate 7,
  // giving [7,9]. The model "4340" is reported as "rs-00".
  const OpResult r = tessiva::vendors::robstride::cmd_scan_robstride_with_progress(
      tessiva::scan::ScanArgs(Json::parse(R"({"start_id":2,"end_id":"0x10","timeout_ms":500,"strict_timeout":1,
                                                "feedback_ids":"7, 0x7 ,9","model":"4340","channel":"nocan7"})")),
      target(Vendor::Robstride), &sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), open_error());
  ASSERT_EQ(sink.events.size(), 1u);
  // The event does not carry the requested `timeout_ms` of 500. It carries `probe_timeout_ms` 120,
  // which is the value this request produces.
  EXPECT_EQ(sink.events[0], Json::parse(R"({"type":"scan_progress","op":"scan","data":{"vendor":"robstride",
      "phase":"start","start_id":2,"end_id":16,"feedback_ids":[7,9],"model":"rs-00","probe_timeout_ms":120}})"));
}

// The default vendor's usual models and "auto" become RobStride's own; any other text, even one
// that differs only in case or blanks, is scanned with as sent.
TEST(RobstrideProgress, ScanModelReplacesOnlyTheDefaultVendorsModelsAndAuto) {
  struct Case {
    std::string_view model, scanned;
  };
  // Only "4340", "4340P" and "auto" are replaced, by exact comparison. "4340p", " 4340" and "AUTO"
  // pass through unchanged.
  constexpr Case kCases[] = {
      {"4340", "rs-00"}, {"4340P", "rs-00"}, {"auto", "rs-00"},   {"4340p", "4340p"},
      {" 4340", " 4340"}, {"AUTO", "AUTO"},   {"rs-03", "rs-03"},
  };
  for (const auto& c : kCases) {
    Recorder sink;
    Json request = Json::parse(R"({"start_id":1,"end_id":1,"channel":"nocan7"})");
    // The model is set after parsing, so its exact bytes, leading blank included, reach the scan
    // as written in the table.
    request["model"] = std::string(c.model);
    const OpResult r = tessiva::vendors::robstride::cmd_scan_robstride_with_progress(tessiva::scan::ScanArgs(request),
                                                                                     target(Vendor::Robstride), &sink);
    ASSERT_FALSE(r);
    ASSERT_EQ(sink.events.size(), 1u) << c.model;
    // Only the start event's `data.model` is compared. The single event is guaranteed by the size
    // assertion just above.
    EXPECT_EQ(sink.events[0]["data"]["model"], c.scanned) << c.model;
  }
}

// The scan op's one entry reaches the progress of the vendor it names, whatever the session's.
TEST(RobstrideProgress, TheScanEntryHandsTheSinkToTheNamedVendorsScan) {
  // The session target is Damiao, but the request names "RobStride" in mixed case. The event's
  // vendor "robstride" shows that the request's vendor chose the scan and was matched without
  // regard to case.
  Recorder sink;
  const OpResult r = tessiva::scan::cmd_scan_with_progress(
      Json::parse(R"({"vendor":"RobStride","start_id":3,"end_id":4,"feedback_ids":[5],"model":"rs-01",
                      "channel":"nocan7"})"),
      target(Vendor::Damiao), &sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), open_error());
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0]["data"]["phase"], "start");
  EXPECT_EQ(sink.events[0]["data"]["vendor"], "robstride");
  EXPECT_EQ(sink.events[0]["data"]["start_id"], 3);

  // A vendor whose scan reports nothing never writes to the sink.
  Recorder quiet;
  (void)tessiva::scan::cmd_scan_with_progress(Json{{"vendor", "myactuator"}, {"end_id", 1}},
                                                  target(Vendor::Robstride), &quiet);
  // The MyActuator scan still fails to open the bus, and this checks that the sink stayed
  // untouched; its result is deliberately ignored.
  EXPECT_TRUE(quiet.events.empty());
}

// The scan's debug lines follow the rule of every environment variable: QUILLOMARIN_WS_DEBUG is
// set only with a value that is valid text, whatever the text. The scan here gets as far as
// opening its first host ID's bus, which fails, so one line is all it writes.
TEST(RobstrideProgress, DebugLinesOnlyWhileTheDebugVariableHoldsText) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string_view lines;
  };
  // This is the single line a RobStride scan with `feedback_ids` [253] writes before its open of
  // the bus fails; 253 is printed as 0xFD.
  constexpr std::string_view kOpen = "[tessiva] robstride scan fid=0xFD open\n";
  // An unset variable writes nothing, while the empty string and "0" both turn the lines on: any
  // valid text counts, whatever it says. The last two values are not valid text, so they write
  // nothing.
  const Case cases[] = {{nullptr, ""}, {"", kOpen}, {"0", kOpen}, {"\xFF\xFE", ""}, {"on\xC3", ""}};
  // The variable's value before the test is saved here and put back at the end, so later tests in
  // the same process see the environment as it was.
  const char* before = std::getenv("QUILLOMARIN_WS_DEBUG");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const Case& c : cases) {
    // The third argument, 1, makes `setenv` overwrite a value left by the previous case.
    if (c.value != nullptr) ::setenv("QUILLOMARIN_WS_DEBUG", c.value, 1);
    else ::unsetenv("QUILLOMARIN_WS_DEBUG");
    // Capturing stderr uses GoogleTest's internal API. Each capture must be closed by
    // `GetCapturedStderr` before the next one opens, which each loop pass does.
    testing::internal::CaptureStderr();
    const OpResult r = tessiva::scan::cmd_scan(Json::parse(R"({"vendor":"robstride","feedback_ids":[253],"end_id":1})"),
                                               target());
    const std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), open_error());
    EXPECT_EQ(lines, c.lines) << (c.value ? c.value : "(unset)");
  }
  // Restores the saved value, or removes the variable if it was unset before. If an assertion
  // inside the loop stops the test early, this restore is skipped.
  if (saved) ::setenv("QUILLOMARIN_WS_DEBUG", saved->c_str(), 1);
  else ::unsetenv("QUILLOMARIN_WS_DEBUG");
}

// An empty `feedback_ids` array fails its check before the start event, so the sink stays empty.
// Contrast the case above, where a start event is sent and only the opening fails.
TEST(RobstrideProgress, ChecksFailBeforeAnyEvent) {
  Recorder sink;
  const OpResult r = tessiva::vendors::robstride::cmd_scan_robstride_with_progress(
      tessiva::scan::ScanArgs(Json::parse(R"({"feedback_ids":[]})")), target(Vendor::Robstride), &sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "feedback_ids must not be empty");
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
