// The Damiao scan and the ID tools end to end over the Damiao serial bridge: a pseudo-terminal
// bridge with simulated motors, the real dm-serial transport, called directly and through the
// shipped server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tessiva/scan/scan.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "test_support/pty_bridge.hpp"
#include "tessiva_tests/server_process.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::PtyBridge;
using test_support::SimDamiaoMotor;
using tessiva::Json;
using tessiva::OpResult;
using tessiva::Target;
using tessiva::Transport;
using tessiva::Vendor;
using Clock = std::chrono::steady_clock;

// Builds a dm-serial Damiao target on the bridge's pseudo-terminal path at 921600 with motor ID 1
// and feedback ID 0x11, which the set_id test reports back as old_motor_id 1 and old_feedback_id
// 17; scans pass "4340" so the model matches the simulated motors.
Target serial_target(const PtyBridge& bridge, std::string model = "4310") {
  return Target{Vendor::Damiao, Transport::DmSerial, "can0", bridge.path(), 921600, std::move(model), 1, 0x11};
}

// Every frame the bridge has decoded so far, in arrival order, as describe() text such as "7FF#02
// 00 33 15 00 00 00 00".
std::vector<std::string> frames_to(const PtyBridge& bridge) {
  std::vector<std::string> out;
  for (const auto& f : bridge.received_frames()) out.push_back(test_support::describe(f));
  return out;
}

// Requests as a client sends them: parsed text, so non-negative numbers are unsigned.
Json req(const char* text) { return Json::parse(text); }

// On failure, records the error text as a test failure and returns an empty Json, so the
// comparisons that follow fail instead of dereferencing an error.
Json ok(const OpResult& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Json();
}

// Where every probed motor answers, "timeout_ms" is only room for a loaded machine, where the
// bridge and the reading side run late: the reads return as soon as the answers are in.
TEST(DamiaoScan, FindsMotorsByTheirLimitRegistersAndGuessesTheModel) {
  auto bridge = PtyBridge::open();
  bridge->attach(std::make_shared<SimDamiaoMotor>(2, 0x12, "4340"));
  bridge->attach(std::make_shared<SimDamiaoMotor>(3, 0x13, SimDamiaoMotor::Limits{1.0f, 2.0f, 3.0f}));
  // "0x02" as a hex string and 3 as a number both read as IDs: the answer echoes start_id 2,
  // end_id 3.
  const Json r = ok(tessiva::scan::cmd_scan(
      req(R"({"start_id":"0x02","end_id":3,"timeout_ms":5000,"transport":"dm-serial"})"),
      serial_target(*bridge, "4340")));
  // mst_id is the motor's feedback ID (0x12 = 18, 0x13 = 19). The limits 12.5/10/28 give
  // "4340,4340P", while the custom limits 1/2/3 match no model and give "unknown".
  const Json expected = Json::parse(R"({
    "vendor":"damiao","transport":"dm-serial","start_id":2,"end_id":3,"count":2,"fallback_hits":0,
    "hits":[
      {"probe":2,"esc_id":2,"mst_id":18,"probe_feedback_id":18,"model_guess":"4340,4340P",
       "pmax":12.5,"vmax":10.0,"tmax":28.0,"detected_by":"registers"},
      {"probe":3,"esc_id":3,"mst_id":19,"probe_feedback_id":19,"model_guess":"unknown",
       "pmax":1.0,"vmax":2.0,"tmax":3.0,"detected_by":"registers"}]})");
  EXPECT_EQ(r, expected) << r.dump();
  // PMAX, VMAX, TMAX read in that order through the service identifier, and nothing enabled.
  const std::vector<std::string> frames = frames_to(*bridge);
  // At least six frames: three limit-register reads for each of the two motors.
  ASSERT_GE(frames.size(), 6u);
  const std::vector<std::string> first3(frames.begin(), frames.begin() + 3);
  // Each read goes to 0x7FF with the probed ID 02 and 00, then 0x33, then the register number
  // 0x15, 0x16 or 0x17.
  EXPECT_EQ(first3, (std::vector<std::string>{"7FF#02 00 33 15 00 00 00 00", "7FF#02 00 33 16 00 00 00 00",
                                               "7FF#02 00 33 17 00 00 00 00"}));
  // Every frame, not just the first three, goes to 0x7FF, so no frame was addressed to a motor's
  // own ID.
  for (const auto& f : frames) EXPECT_EQ(f.substr(0, 4), "7FF#") << f;
}

// A batch item reads its own members over the batch's: here the range from the vendor's own
// object, the transport and time-out from the batch; the failing item keeps its place and label.
TEST(DamiaoScan, BatchItemsReadTheirOwnFieldsOverTheBatchs) {
  auto bridge = PtyBridge::open();
  bridge->attach(std::make_shared<SimDamiaoMotor>(2, 0x12, "4340"));
  bridge->attach(std::make_shared<SimDamiaoMotor>(3, 0x13, "4340"));
  // The Damiao object's range 2.."0x2" replaces the batch's 3..3, so motor 3 stays unfound
  // although it is on the bus. "hexfellow" fails on the dm-serial transport yet keeps index 0 in
  // "results".
  const Json r = ok(tessiva::scan::cmd_batch_scan(
      req(R"({"vendors":["hexfellow","Damiao"],"transport":"dm-serial","timeout_ms":5000,"start_id":3,"end_id":3,
              "Damiao":{"start_id":2,"end_id":"0x2"}})"),
      serial_target(*bridge, "4340")));
  // The top-level hits carry the item's label "Damiao" as spelled in the list, while the item's
  // own data names the vendor "damiao".
  const Json expected = Json::parse(R"({"count":1,
    "hits":[{"probe":2,"esc_id":2,"mst_id":18,"probe_feedback_id":18,"model_guess":"4340,4340P",
             "pmax":12.5,"vmax":10.0,"tmax":28.0,"detected_by":"registers","vendor":"Damiao"}],
    "results":[
      {"ok":false,"vendor":"hexfellow","error":"transport dm-serial is damiao-only"},
      {"ok":true,"vendor":"Damiao","data":{
        "vendor":"damiao","transport":"dm-serial","start_id":2,"end_id":2,"count":1,"fallback_hits":0,
        "hits":[{"probe":2,"esc_id":2,"mst_id":18,"probe_feedback_id":18,"model_guess":"4340,4340P",
                 "pmax":12.5,"vmax":10.0,"tmax":28.0,"detected_by":"registers"}]}}]})");
  EXPECT_EQ(r, expected) << r.dump();
}

TEST(DamiaoScan, FallsBackToAFeedbackRequestWhenNoRegisterAnswers) {
  auto bridge = PtyBridge::open();
  auto motor = std::make_shared<SimDamiaoMotor>(1, 0x11, "4310");
  // The simulated motor leaves register reads unanswered, so only the feedback request can find
  // it.
  motor->skip_register_reads(1000);
  // This status value comes back in the feedback hit as "status".
  motor->set_status(1);
  bridge->attach(motor);
  const auto t0 = Clock::now();
  // No start_id is given, yet ID 1 is probed and found, so the range starts at 1 here.
  const Json r = ok(tessiva::scan::cmd_scan(req(R"({"end_id":2,"timeout_ms":30})"), serial_target(*bridge)));
  const auto took = Clock::now() - t0;
  ASSERT_EQ(r["count"], 1) << r.dump();
  EXPECT_EQ(r["fallback_hits"], 1);
  const Json& hit = r["hits"][0];
  EXPECT_EQ(hit["detected_by"], "feedback");
  EXPECT_EQ(hit["probe"], 1);
  EXPECT_EQ(hit["mst_id"], 0x11);
  EXPECT_EQ(hit["status"], 1);
  // A feedback hit has nine members, a different set from the register hit's.
  EXPECT_EQ(hit.size(), 9u) << hit.dump();
  EXPECT_TRUE(bridge->received_frames().size() >= 4);
  // Frames 0 to 2 are ID 1's three unanswered register reads, so frame 3 is its feedback request,
  // command byte 0xCC.
  EXPECT_EQ(test_support::describe(bridge->received_frames()[3]), "7FF#01 00 CC 00 00 00 00 00");
  // ID 2 is silent: three register time-outs and twenty feedback rounds of 20 ms.
  EXPECT_GE(took, 2 * 30ms + 3 * 30ms + 20 * 20ms);
}

TEST(DamiaoScan, EmptyBusAnswersNoHits) {
  auto bridge = PtyBridge::open();
  const Json r = ok(tessiva::scan::cmd_scan(req(R"({"start_id":5,"end_id":5,"timeout_ms":"200"})"),
                                                serial_target(*bridge)));
  // An empty bus is still a success: count 0 and an empty hits array, not an error.
  EXPECT_EQ(r, Json::parse(R"({"vendor":"damiao","transport":"dm-serial","start_id":5,"end_id":5,"count":0,
                                "fallback_hits":0,"hits":[]})"));
  // "timeout_ms" as a string is the default 100 ms per register read.
  EXPECT_EQ(frames_to(*bridge).front(), "7FF#05 00 33 15 00 00 00 00");
}

TEST(DamiaoSetId, WritesBothIdsUnderTheOldIdStoresAndVerifies) {
  auto bridge = PtyBridge::open();
  auto motor = std::make_shared<SimDamiaoMotor>(1, 0x11, "4310");
  // With this set, the motor answers under the IDs written to it, so the verify reads under the
  // new ID 5 get replies.
  motor->set_ids_follow_writes(true);
  bridge->attach(motor);
  const Json r = ok(tessiva::scan::cmd_set_id(
      req(R"({"new_motor_id":5,"new_feedback_id":"0x15","timeout_ms":5000})"), serial_target(*bridge)));
  const Json expected = Json::parse(R"({
    "vendor":"damiao","transport":"dm-serial","old_motor_id":1,"old_feedback_id":17,"new_motor_id":5,
    "new_feedback_id":21,"model_used":"4310","store":true,
    "verify":{"vendor":"damiao","transport":"dm-serial","model_used":"4310","motor_id":5,"feedback_id":21,
              "esc_id":5,"mst_id":21,"ok":true}})");
  EXPECT_EQ(r, expected) << r.dump();
  const auto frames = frames_to(*bridge);
  ASSERT_GE(frames.size(), 5u);
  // Under old ID 1: write (0x55) register 7 = 0x15, then register 8 = 5, then store (0xAA 01).
  // Verify then reads register 8, then 7, under the new ID 5.
  EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 5),
            (std::vector<std::string>{"7FF#01 00 55 07 15 00 00 00", "7FF#01 00 55 08 05 00 00 00", "7FF#01 00 AA 01 00 00 00 00",
                                      "7FF#05 00 33 08 00 00 00 00", "7FF#05 00 33 07 00 00 00 00"}));
  EXPECT_EQ(motor->motor_id(), 5);
  EXPECT_EQ(motor->feedback_id(), 0x15);
}

TEST(DamiaoSetId, SameIdsOnlyStoreAndNoVerifyAnswersAtOnce) {
  auto bridge = PtyBridge::open();
  bridge->attach(std::make_shared<SimDamiaoMotor>(1, 0x11, "4310"));
  const auto t0 = Clock::now();
  // No new IDs means no register writes, only the store frame. The request's "4310P" overrides the
  // target's model, and with verify false the call returns without waiting on the bus.
  const Json r = ok(tessiva::scan::cmd_set_id(req(R"({"verify":false,"model":"4310P"})"), serial_target(*bridge)));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(r.contains("verify"));
  EXPECT_EQ(r["model_used"], "4310P");
  // The bridge decodes frames on its own side, so the test waits for the one frame before
  // comparing.
  bridge->wait_frames(1, 500ms);
  EXPECT_EQ(frames_to(*bridge), (std::vector<std::string>{"7FF#01 00 AA 01 00 00 00 00"}));
}

TEST(DamiaoSetId, OnlyANewFeedbackIdWritesRegisterSevenAndStoreFalseStoresNothing) {
  auto bridge = PtyBridge::open();
  bridge->attach(std::make_shared<SimDamiaoMotor>(1, 0x11, "4310"));
  const Json r = ok(tessiva::scan::cmd_set_id(
      req(R"({"new_feedback_id":33,"store":false,"verify":false})"), serial_target(*bridge)));
  EXPECT_EQ(r["store"], false);
  bridge->wait_frames(1, 500ms);
  EXPECT_EQ(frames_to(*bridge), (std::vector<std::string>{"7FF#01 00 55 07 21 00 00 00"}));
}

TEST(DamiaoVerify, ReportsTheRegistersAndOkOnlyWhenBothMatch) {
  auto bridge = PtyBridge::open();
  bridge->attach(std::make_shared<SimDamiaoMotor>(4, 0x14, "4310"));
  const Target t = serial_target(*bridge);
  // esc_id and mst_id are what the motor's registers 8 and 7 hold. ok is true here because both
  // equal the requested 4 and 20.
  const Json good = ok(tessiva::scan::cmd_verify(req(R"({"motor_id":4,"feedback_id":20,"timeout_ms":5000})"), t));
  EXPECT_EQ(good, Json::parse(R"({"vendor":"damiao","transport":"dm-serial","model_used":"4310","motor_id":4,
                                  "feedback_id":20,"esc_id":4,"mst_id":20,"ok":true})"));
  // A mismatch is still a successful call: the register value 0x14 is reported and only ok turns
  // false.
  const Json off = ok(tessiva::scan::cmd_verify(req(R"({"motor_id":4,"feedback_id":48,"timeout_ms":5000})"), t));
  EXPECT_EQ(off["mst_id"], 0x14);
  EXPECT_EQ(off["ok"], false);
}

TEST(DamiaoVerify, SilentMotorFailsWithTheLastRegisterError) {
  auto bridge = PtyBridge::open();
  const OpResult r = tessiva::scan::cmd_verify(
      req(R"({"motor_id":9,"timeout_ms":30,"model":"4310"})"), serial_target(*bridge, "nonsense"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "register 8 not received within 30ms");
}

TEST(DamiaoVerify, UnknownModelFailsWithTheAddError) {
  auto bridge = PtyBridge::open();
  // The unknown model 9999 fails before anything is sent: the bridge receives no frame and the
  // error names the model.
  const OpResult r = tessiva::scan::cmd_set_id(req(R"({"verify":false})"), serial_target(*bridge, "9999"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("9999"), std::string::npos) << r.error();
  EXPECT_TRUE(bridge->received_frames().empty());
}

// Through the shipped server: scan and set_id arrive as ops and open the bridge themselves.
TEST(DamiaoOverServer, ScanSetIdAndVerifyAsOps) {
  auto bridge = PtyBridge::open();
  auto motor = std::make_shared<SimDamiaoMotor>(1, 0x11, "4310");
  motor->set_ids_follow_writes(true);
  bridge->attach(motor);
  tessiva_test::ProcessOptions o;
  // The server opens the bridge's port itself from these arguments; the test only passes the path.
  o.args = {"--transport", "dm-serial", "--serial-port", bridge->path(), "--model", "4310"};
  auto server = tessiva_test::start_listening_server(o);
  auto client = tessiva_test::WsClient::connect(server.port);
  ASSERT_TRUE(client);
  (void)client->next_text();  // connected event

  // Each call sends one request and takes the next text message as its reply, waiting up to 30 s.
  auto call = [&](Json req) {
    client->send_text(tessiva::protocol::to_json_text(req));
    return Json::parse(client->next_text(30s));
  };
  // The op name is read without regard to case ("SCAN"), answered as "scan", and req_id is echoed
  // back.
  const Json scan = call(req(R"({"op":"SCAN","end_id":1,"timeout_ms":5000,"req_id":"a"})"));
  EXPECT_EQ(scan["ok"], true) << scan.dump();
  EXPECT_EQ(scan["op"], "scan");
  EXPECT_EQ(scan["req_id"], "a");
  EXPECT_EQ(scan["data"]["hits"][0]["model_guess"], "4310");

  // The motor follows the writes, so the reply's nested verify, read under ID 2 and feedback 18,
  // reports ok.
  const Json set = call(req(R"({"op":"set_id","new_motor_id":2,"new_feedback_id":18,"timeout_ms":5000})"));
  EXPECT_EQ(set["ok"], true) << set.dump();
  EXPECT_EQ(set["data"]["verify"]["ok"], true);

  // A hex-string motor_id is accepted. esc_id 2 confirms the motor now answers under the ID set_id
  // wrote.
  const Json v = call(req(R"({"op":"verify","motor_id":"0x2","feedback_id":18,"timeout_ms":5000})"));
  EXPECT_EQ(v["data"]["esc_id"], 2) << v.dump();
  EXPECT_EQ(v["data"]["ok"], true);
}

}  // namespace
