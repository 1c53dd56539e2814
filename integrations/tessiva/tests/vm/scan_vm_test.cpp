// Scans and ID tools against simulated motors on real SocketCAN (vcan0 classic, vcan1 CAN FD):
// every vendor's scan, the RobStride progress events, batch scans, set_id and verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"
#include "vm_rig.hpp"

namespace {

using namespace std::chrono_literals;
using tessiva_vm::Json;
using test_support::SimDamiaoMotor;
using test_support::SimHexfellowNode;
using test_support::SimHightorque;
using test_support::SimMyActuator;
using test_support::SimRobstride;

// The server with classic-CAN defaults for the RobStride, MyActuator and HighTorque tools.
std::vector<std::string> classic_args() { return {"--vendor", "robstride", "--channel", "vcan0", "--model", "rs-00"}; }

// A scan's reply, with room for the scan; the progress events and anything else before it land in
// `pushes`.
Json call_scan(tessiva_test::WsClient& c, Json request, std::vector<Json>& pushes) {
  // Starts at 1000 so that scan requests carry IDs apart from those of tessiva_vm::call, whose
  // counter starts at 1. The counter is static, so every test in this binary shares it and it is
  // never reset.
  static int next_id = 1000;
  request["req_id"] = next_id++;
  // Thirty seconds covers a whole scan, which can pay a probe timeout for every silent ID and
  // feedback ID. Each push that arrives before the matching reply is appended to `pushes`.
  return tessiva_test::reply_to(c, request, 30s, &pushes);
}

// A reply without "ok": true records a non-fatal failure but still returns its "data", or null
// when that is absent. The test then goes on and fails on the comparison that follows, not here.
Json data_of(const Json& reply) {
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("data", Json());
}

// Turns every frame the simulated side has received, in arrival order, into its describe() text.
// The tests compare that text with literals such as "x0000FD04#00 00 00 00 00 00 00 00".
std::vector<std::string> frames_seen(const test_support::NodeHost& host) {
  std::vector<std::string> out;
  for (const auto& f : host.received()) out.push_back(test_support::describe(f));
  return out;
}

// Only motor 5 exists, so a scan of 4..6 with the single host ID given as the string "0xFD" must
// find one motor and report 4 and 6 as silent.
TEST(ScanVm, RobstrideScanStreamsProgressEventsWithTheRequestId) {
  tessiva_vm::VmRig rig(classic_args());
  rig.can0.attach(std::make_shared<SimRobstride>(5));
  auto client = rig.client();
  std::vector<Json> pushes;
  const Json reply = call_scan(
      *client, Json::parse(R"({"op":"scan","start_id":4,"end_id":6,"timeout_ms":120,"feedback_ids":"0xFD"})"), pushes);
  EXPECT_EQ(reply["op"], "scan");
  const Json data = data_of(reply);
  // The string "0xFD" comes back as the number 253. The reply echoes the probe timeout of 120 and
  // the server's model, and sets the flags that were not asked for to false.
  EXPECT_EQ(data, Json::parse(R"({"vendor":"robstride","transport":"auto","count":1,"start_id":4,"end_id":6,
      "feedback_ids":[253],"model":"rs-00","probe_timeout_ms":120,"read_param_fallback":false,
      "scan_all_feedback_ids":false,"strict_timeout":false,
      "hits":[{"probe":5,"via":"ping","feedback_id":253,"device_id":5,"responder_id":254}]})"))
      << data.dump();

  std::vector<std::string> phases;
  for (const Json& p : pushes) {
    EXPECT_EQ(p["type"], "scan_progress") << p.dump();
    EXPECT_EQ(p["op"], "scan");
    EXPECT_EQ(p["req_id"], reply["req_id"]);
    // Pushes without a "probe" key render as ":0", so start, hit and done appear as "start:0",
    // "hit:0" and "done:0".
    phases.push_back(p["data"]["phase"].get<std::string>() + ":" + p["data"].value("probe", Json(0)).dump());
  }
  // For each ID there is a probe event followed by either no_reply or hit, bracketed by one start
  // and one done. An ID that answered is not probed again under another host ID.
  EXPECT_EQ(phases, (std::vector<std::string>{"start:0", "probe:4", "no_reply:4", "probe:5", "hit:0", "probe:6",
                                              "no_reply:6", "done:0"}));
  // ASSERT rather than EXPECT, because the next two lines index pushes[7] and must not run on a
  // shorter vector.
  ASSERT_EQ(pushes.size(), 8u);
  EXPECT_EQ(pushes[0]["data"], Json::parse(R"({"vendor":"robstride","phase":"start","start_id":4,"end_id":6,
      "feedback_ids":[253],"model":"rs-00","probe_timeout_ms":120})"));
  EXPECT_EQ(pushes[7]["data"], Json::parse(R"({"vendor":"robstride","phase":"done","count":1,"start_id":4,"end_id":6})"));
  // One ping per probe: type 0, host 0xFD in bits 15..8, the probed ID below it.
  const auto frames = frames_seen(rig.can0);
  // Exactly one ping per ID, so the scan never retries a silent ID within one host ID.
  for (const char* ping : {"x0000FD04#00 00 00 00 00 00 00 00", "x0000FD05#00 00 00 00 00 00 00 00",
                           "x0000FD06#00 00 00 00 00 00 00 00"})
    EXPECT_EQ(std::count(frames.begin(), frames.end(), ping), 1) << ping;
}

// Motor 3 answers only host 0xFF and no feedback_ids are given, so the default list is tried in
// order: 0xFD stays silent, then 0xFF hits. 254, 0 and 170 are never tried, because the scan stops
// at the first hit.
TEST(ScanVm, RobstrideScanTriesHostIdsInOrderAndStopsAfterTheFirstHit) {
  tessiva_vm::VmRig rig(classic_args());
  auto motor = std::make_shared<SimRobstride>(3);
  motor->answer_hosts({0xFF});
  rig.can0.attach(motor);
  auto client = rig.client();
  std::vector<Json> pushes;
  const Json data =
      data_of(call_scan(*client, Json::parse(R"({"op":"scan","start_id":3,"end_id":3,"timeout_ms":120})"), pushes));
  EXPECT_EQ(pushes.size(), 6u);  // start, probe and no_reply for 0xFD, probe and hit for 0xFF, done
  EXPECT_EQ(data["hits"], Json::parse(R"([{"probe":3,"via":"ping","feedback_id":255,"device_id":3,"responder_id":254}])"));
  // The reply reports the default host-ID list even though the scan stopped after its second
  // entry.
  EXPECT_EQ(data["feedback_ids"], Json::parse("[253,255,254,0,170]"));
  const auto frames = frames_seen(rig.can0);
  // Exactly two frames, in list order: one ping under 0xFD, then one under 0xFF.
  EXPECT_EQ(frames, (std::vector<std::string>{"x0000FD03#00 00 00 00 00 00 00 00",
                                              "x0000FF03#00 00 00 00 00 00 00 00"}));
}

// Each motor answers a different host ID. With scan_all_feedback_ids, every listed host ID gets
// its own pass over 0..9, and the list mixes a number with a hex string.
TEST(ScanVm, RobstrideScanOfAllHostIdsSortsHitsAndSkipsFoundIds) {
  tessiva_vm::VmRig rig(classic_args(), {{"QUILLOMARIN_WS_DEBUG", ""}});
  auto nine = std::make_shared<SimRobstride>(9);
  nine->answer_hosts({0xFD});
  auto three = std::make_shared<SimRobstride>(3);
  three->answer_hosts({0xFE});
  rig.can0.attach(nine);
  rig.can0.attach(three);
  auto client = rig.client();
  std::vector<Json> pushes;
  const Json data = data_of(call_scan(*client, Json::parse(R"({"op":"scan","start_id":0,"end_id":9,
      "timeout_ms":500,"feedback_ids":[253,"0xFE"],"scan_all_feedback_ids":true,"model":"4340P"})"), pushes));
  // The requested timeout of 500 comes back as 120.
  EXPECT_EQ(data["probe_timeout_ms"], 120);  // the ceiling without strict_timeout
  // The request's model "4340P" is not echoed; the reply carries the server's --model.
  EXPECT_EQ(data["model"], "rs-00");
  // Motor 9 is found in the first pass (0xFD) and motor 3 in the second (0xFE), yet the hits are
  // listed by probe ID.
  EXPECT_EQ(data["hits"], Json::parse(R"([
      {"probe":3,"via":"ping","feedback_id":254,"device_id":3,"responder_id":254},
      {"probe":9,"via":"ping","feedback_id":253,"device_id":9,"responder_id":254}])"));
  // Probe 0 cannot be added, once per pass; probe 9 is not asked again in the second pass.
  int errors = 0;
  for (const Json& p : pushes)
    if (p["data"]["phase"] == "error") {
      ++errors;
      EXPECT_EQ(p["data"]["probe"], 0);
      // Each error push names probe 0 and carries a non-empty message.
      EXPECT_FALSE(p["data"]["error"].get<std::string>().empty());
    }
  EXPECT_EQ(errors, 2);
  const auto frames = frames_seen(rig.can0);
  // Probe 9 is skipped under 0xFE because the 0xFD pass already found it. Probe 8, which nothing
  // answered, is still sent once under 0xFE.
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "x0000FE09#00 00 00 00 00 00 00 00"), 0);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "x0000FE08#00 00 00 00 00 00 00 00"), 1);
  auto& server = *rig.server.process;
  // Waiting for the close_bus line of the last pass guarantees that the snapshot taken next holds
  // the stderr lines of both passes.
  EXPECT_TRUE(server.wait_line_containing(tessiva_test::Stream::Err, "[tessiva] robstride scan fid=0xFE close_bus"));
  const auto lines = server.lines(tessiva_test::Stream::Err);
  // std::find compares whole lines, so each text must match a stderr line exactly.
  for (const char* line : {"[tessiva] robstride scan fid=0xFD open", "[tessiva] robstride scan probe=0x9 fid=0xFD",
                           "[tessiva] robstride scan fid=0xFE open"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST(ScanVm, DamiaoScanGuessesTheModelFromItsLimitRegisters) {
  // No --vendor is given, yet the reply names damiao.
  tessiva_vm::VmRig rig({"--channel", "vcan0"});
  // The simulated motor answers as ESC 2 with master ID 0x12, which is why 18 shows up as both
  // mst_id and probe_feedback_id.
  rig.can0.attach(std::make_shared<SimDamiaoMotor>(2, 0x12, "8009"));
  auto client = rig.client();
  std::vector<Json> pushes;
  const Json data = data_of(tessiva_vm::call(
      *client, Json::parse(R"({"op":"scan","start_id":2,"end_id":2,"timeout_ms":300})"), 20s, &pushes));
  EXPECT_TRUE(pushes.empty());  // no progress events outside the RobStride scan
  // The model guess comes from the pmax, vmax and tmax values the motor reports, and detected_by
  // records that they were read from registers rather than from a fallback.
  EXPECT_EQ(data, Json::parse(R"({"vendor":"damiao","transport":"auto","start_id":2,"end_id":2,"count":1,
      "fallback_hits":0,"hits":[{"probe":2,"esc_id":2,"mst_id":18,"probe_feedback_id":18,"model_guess":"8009",
      "pmax":12.5,"vmax":45.0,"tmax":54.0,"detected_by":"registers"}]})"))
      << data.dump();
}

TEST(ScanVm, MyactuatorAndHightorqueScans) {
  tessiva_vm::VmRig rig(classic_args());
  auto mya = std::make_shared<SimMyActuator>(3);
  mya->set_version_date(20240115);
  rig.can0.attach(mya);
  auto ht = std::make_shared<SimHightorque>(2);
  ht->set_raw(-2, 5, 300);
  rig.can0.attach(ht);
  auto client = rig.client();

  // Motor 3 answers at once; "timeout_ms" is room for the emulated, loaded machine, which every
  // silent ID up to 32 pays.
  const Json m = data_of(tessiva_vm::call(
      *client, Json::parse(R"({"op":"scan","vendor":"myactuator","start_id":2,"end_id":40,"timeout_ms":500})"),
      60s));
  // The requested end_id of 40 comes back as 32, so IDs 33..40 are never probed.
  EXPECT_EQ(m["end_id"], 32);
  EXPECT_EQ(m["count"], 1);
  // The feedback ID here is 579, which is 576 + 3. Motor 1 in the batch test gets 577 by the same
  // offset.
  EXPECT_EQ(m["hits"], Json::parse(R"([{"probe":3,"motor_id":3,"feedback_id":579,"version":20240115}])"));

  // Clearing the received frames keeps the MyActuator scan's frames out of the filtered HighTorque
  // list below.
  rig.can0.clear_received();
  const Json h = data_of(tessiva_vm::call(
      *client, Json::parse(R"({"op":"scan","vendor":"HighTorque","start_id":0,"end_id":"0x3","timeout_ms":1000})"),
      20s));
  EXPECT_EQ(h, Json::parse(R"({"vendor":"hightorque","transport":"auto","count":1,"start_id":1,"end_id":3,
      "hits":[{"motor_id":2,"pos_raw":-2,"vel_raw":5,"tqe_raw":300}]})"))
      << h.dump();
  std::vector<std::string> requests;
  for (const auto& f : frames_seen(rig.can0))
    if (f.starts_with("x0000800")) requests.push_back(f);
  // Each of IDs 1..3 gets exactly one request frame, and ID 0 never gets one.
  EXPECT_EQ(requests, (std::vector<std::string>{"x00008001#17 01 00 00 00 00 00 00", "x00008002#17 01 00 00 00 00 00 00",
                                                "x00008003#17 01 00 00 00 00 00 00"}));
}

TEST(ScanVm, HexfellowScanReadsTheIdentityOfEachNode) {
  tessiva_vm::VmRig rig({"--vendor", "hexfellow", "--channel", "vcan1"});
  rig.canfd.attach(std::make_shared<SimHexfellowNode>(7));
  auto node9 = std::make_shared<SimHexfellowNode>(9);
  // Node 9 lacks object 0x1018 sub 3. It is still reported as a hit, with sw_ver null, while
  // silent nodes 6 and 8 produce no entry.
  node9->remove_object(0x1018, 3);
  rig.canfd.attach(node9);
  auto client = rig.client();
  const Json data = data_of(
      tessiva_vm::call(*client, Json::parse(R"({"op":"scan","start_id":6,"end_id":9,"timeout_ms":250})"), 20s));
  EXPECT_EQ(data, Json::parse(R"({"vendor":"hexfellow","transport":"auto","count":2,"start_id":6,"end_id":9,"hits":[
      {"node_id":7,"sw_ver":66051,"peak_torque_raw":3000,"kp_kd_factor_raw":100,"dev_type":131474},
      {"node_id":9,"sw_ver":null,"peak_torque_raw":3000,"kp_kd_factor_raw":100,"dev_type":131474}]})"))
      << data.dump();
}

TEST(ScanVm, BatchScanTagsHitsWithTheirRequestsVendor) {
  tessiva_vm::VmRig rig(classic_args());
  auto mya = std::make_shared<SimMyActuator>(1);
  mya->set_version_date(20230301);
  rig.can0.attach(mya);
  rig.can0.attach(std::make_shared<SimHightorque>(2));
  rig.can0.attach(std::make_shared<SimRobstride>(4));
  auto client = rig.client();
  std::vector<Json> pushes;
  // Every motor answers its probe at once; "timeout_ms" (and for RobStride "strict_timeout", which
  // lifts its 120 ms ceiling) is room for the emulated, loaded machine, paid by the silent IDs.
  const Json data = data_of(tessiva_vm::call(*client, Json::parse(R"({"op":"batch_scan","timeout_ms":1000,
      "vendors":["MyActuator","hightorque","robstride","myactuator"],
      "MyActuator":{"end_id":2},"hightorque":{"end_id":2},
      "robstride":{"start_id":4,"end_id":4,"feedback_ids":[253],"strict_timeout":true},
      "myactuator":{"start_id":0}})"), 60s, &pushes));
  EXPECT_TRUE(pushes.empty());  // a batch sends no progress events, RobStride included
  // Three hits, not four: the fourth entry fails its range check and contributes none.
  EXPECT_EQ(data["count"], 3);
  // The merged hits are tagged with the vendor key as spelled in the request. The HighTorque
  // motor, never given raw values, reports zeros.
  EXPECT_EQ(data["hits"], Json::parse(R"([
      {"probe":1,"motor_id":1,"feedback_id":577,"version":20230301,"vendor":"MyActuator"},
      {"motor_id":2,"pos_raw":0,"vel_raw":0,"tqe_raw":0,"vendor":"hightorque"},
      {"probe":4,"via":"ping","feedback_id":253,"device_id":4,"responder_id":254,"vendor":"robstride"}])"))
      << data.dump();
  const Json& results = data["results"];
  ASSERT_EQ(results.size(), 4u);
  ASSERT_EQ(results[0]["data"]["hits"].size(), 1u);
  // Only the merged list carries the vendor tag; each per-request result keeps its hits untagged.
  EXPECT_EQ(results[0]["data"]["hits"][0].contains("vendor"), false);
  // A start_id of 0 fails the MyActuator range check here, unlike the HighTorque scan above, which
  // accepted 0 and started at 1. The failure is reported inside results rather than failing the
  // whole batch.
  EXPECT_EQ(results[3], Json::parse(R"({"ok":false,"vendor":"myactuator",
      "error":"invalid scan range: expected start in 1..32 and start<=end"})"));
}

TEST(ScanVm, RobstrideSetIdMovesTheMotorAndVerifiesIt) {
  tessiva_vm::VmRig rig(classic_args());
  rig.can0.attach(std::make_shared<SimRobstride>(5));
  auto client = rig.client();
  // The old ID given as the hex string "0x5" comes back as 5. The reply nests a verify of the new
  // ID under "verify".
  const Json data = data_of(tessiva_vm::call(*client, Json::parse(R"({"op":"set_id","old_motor_id":"0x5",
      "feedback_id":253,"new_motor_id":9,"timeout_ms":200})"), 20s));
  EXPECT_EQ(data, Json::parse(R"({"vendor":"robstride","transport":"auto","old_motor_id":5,"new_motor_id":9,
      "feedback_id":253,"verify":{"vendor":"robstride","transport":"auto","motor_id":9,"feedback_id":253,
      "device_id":9,"responder_id":254,"ok":true}})"))
      << data.dump();
  // The change goes to the old ID (type 7), new ID in bits 23..16 and the host below it, carrying
  // the unique identifier from the ping reply.
  const auto frames = frames_seen(rig.can0);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "x0709FD05#10 32 54 76 98 BA DC FE"), 1);

  // After the move nothing answers as ID 5, so a short verify of it times out and the request
  // itself fails.
  const Json gone = tessiva_vm::call(
      *client, Json::parse(R"({"op":"verify","motor_id":5,"feedback_id":253,"timeout_ms":50})"), 20s);
  EXPECT_EQ(gone["ok"], false);
  EXPECT_NE(gone.value("error", "").find("timed out"), std::string::npos) << gone.dump();
}

TEST(ScanVm, VerifyEachVendor) {
  tessiva_vm::VmRig rig(classic_args());
  auto mya = std::make_shared<SimMyActuator>(1);
  mya->set_version_date(20220707);
  rig.can0.attach(mya);
  auto client = rig.client();

  // With feedback_id 0, the reply reports 577, which is motor 1's own feedback ID.
  EXPECT_EQ(data_of(tessiva_vm::call(*client, Json::parse(
                R"({"op":"verify","vendor":"myactuator","motor_id":1,"feedback_id":0,"timeout_ms":200})"))),
            Json::parse(R"({"vendor":"myactuator","transport":"auto","motor_id":1,"feedback_id":577,
                "version":20220707,"ok":true})"));
  // No HighTorque motor is attached yet. The request still succeeds, but its data reports ok false
  // and a null status.
  EXPECT_EQ(data_of(tessiva_vm::call(*client, Json::parse(
                R"({"op":"verify","vendor":"hightorque","motor_id":4,"timeout_ms":50})"))),
            Json::parse(R"({"vendor":"hightorque","transport":"auto","motor_id":4,"ok":false,"status":null})"));
  // The motor is attached only now, and it answers with extended reply IDs, which the verify below
  // accepts.
  auto ht = std::make_shared<SimHightorque>(4, SimHightorque::ReplyId::Extended);
  ht->set_raw(1, -1, 2);
  rig.can0.attach(ht);
  EXPECT_EQ(data_of(tessiva_vm::call(*client, Json::parse(
                R"({"op":"verify","vendor":"hightorque","motor_id":4,"timeout_ms":200})"))),
            Json::parse(R"({"vendor":"hightorque","transport":"auto","motor_id":4,"ok":true,
                "status":{"pos_raw":1,"vel_raw":-1,"tqe_raw":2}})"));
  // No vendor is given, so the server's RobStride default applies. With no motor 3 on the bus, the
  // request itself fails, unlike the silent HighTorque verify, which succeeded with ok false in
  // its data.
  const Json rs = tessiva_vm::call(*client, Json::parse(R"({"op":"verify","motor_id":3,"timeout_ms":50})"));
  EXPECT_EQ(rs["ok"], false) << rs.dump();
}

TEST(ScanVm, HexfellowVerifyReportsStatusword) {
  tessiva_vm::VmRig rig({"--vendor", "hexfellow", "--channel", "vcan1", "--model", "hexfellow"});
  rig.canfd.attach(std::make_shared<SimHexfellowNode>(7));
  auto client = rig.client();
  const Json data = data_of(
      tessiva_vm::call(*client, Json::parse(R"({"op":"verify","motor_id":7,"timeout_ms":200})"), 20s));
  EXPECT_EQ(data["vendor"], "hexfellow");
  EXPECT_EQ(data["motor_id"], 7);
  EXPECT_EQ(data["ok"], true);
  // Only the types of statusword and mode_display are checked, not their values.
  EXPECT_TRUE(data["statusword"].is_number_unsigned()) << data.dump();
  EXPECT_TRUE(data["mode_display"].is_number_integer()) << data.dump();
}

}  // namespace
