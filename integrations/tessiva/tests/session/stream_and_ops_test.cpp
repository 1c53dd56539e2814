// Parameter-stream settings and the connection family's ops, called in process on sessions whose
// buses are simulated.
#include <gtest/gtest.h>

#include "tessiva/ops/session_ops.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/ops/param_stream.hpp"
#include "tessiva/ops/scan_release.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "tessiva_tests/expected_capabilities.hpp"
#include "tessiva_tests/session_rig.hpp"

namespace tessiva::ops {
namespace {

using namespace std::chrono_literals;
using protocol::value_as_u16;
using session::Rig;
using session::SessionCtx;

// Copies a fixed ID list into a vector so it compares directly with ParamStream::ids.
std::vector<std::uint16_t> ids_of(std::span<const std::uint16_t> s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------------------------
// ParamStream::apply_message

TEST(FixedLists, SizesAndEnds) {
  // Each vendor's realtime and full ID lists have fixed lengths. Entries 36 and 37 show the Damiao
  // full list stepping from 0x24 to 0x32. Entries 44 and 51 pin two more points of that list.
  EXPECT_EQ(vendors::damiao::realtime_ids().size(), 9u);
  EXPECT_EQ(vendors::damiao::full_ids().size(), 53u);
  EXPECT_EQ(vendors::robstride::realtime_ids().size(), 8u);
  EXPECT_EQ(vendors::robstride::full_ids().size(), 57u);
  EXPECT_EQ(vendors::damiao::full_ids()[36], 0x24);
  EXPECT_EQ(vendors::damiao::full_ids()[37], 0x32);
  EXPECT_EQ(vendors::damiao::full_ids()[44], 0x3B);
  EXPECT_EQ(vendors::damiao::full_ids()[51], 0x50);
  // A default-constructed stream already holds the Robstride realtime list, which the error cases
  // below expect to find unchanged.
  EXPECT_EQ(ParamStream{}.ids, ids_of(vendors::robstride::realtime_ids()));
}

TEST(ApplyMessage, IdForms) {
  struct Case {
    const char* msg;
    std::vector<std::uint16_t> ids;  // empty: the error below
    const char* error;
  };
  // The string form trims blanks around each item, skips empty items and drops the repeated
  // 0x7005, keeping first-seen order. The array form takes numbers and hex strings, so 28677
  // equals 0x7005. 65541 is 0x10005 and keeps only 5. "params" wins over "param_ids" when both are
  // present. Strings inside an array are not trimmed, so " 1" fails there while the
  // comma-separated string accepts spaces.
  const Case cases[] = {
      {R"({"params":"0x7005, 0x7019,,0x7005"})", {0x7005, 0x7019}, ""},
      {R"({"params":[28677,"0x7019"]})", {0x7005, 0x7019}, ""},
      {R"({"params":[65541]})", {5}, ""},  // low 16 bits
      {R"({"param_ids":"10"})", {10}, ""},
      {R"({"params":"1","param_ids":"2"})", {1}, ""},
      {R"({"params":[-1]})", {}, "invalid param id: -1"},
      {R"({"params":[true]})", {}, "invalid param id: true"},
      {R"({"params":[1.5]})", {}, "invalid param id: 1.5"},
      {R"({"params":[{"a":1}]})", {}, R"(invalid param id: {"a":1})"},
      {R"({"params":[]})", {}, "params must not be empty"},
      {R"({"params":" , ,"})", {}, "params must not be empty"},
      {R"({"params":{"a":1}})", {}, "params must be an array or comma-separated string"},
      {R"({"params":null})", {}, "params must be an array or comma-separated string"},
      {R"({"params":"x"})", {}, "invalid integer x: invalid digit found in string"},
      {R"({"params":[" 1"]})", {}, "invalid integer  1: invalid digit found in string"},
  };
  // Each case starts from a fresh stream on a 20 ms tick with the Robstride vendor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    ParamStream p;
    auto r = p.apply_message(Json::parse(c.msg), 20, Vendor::Robstride);
    // On any error the ID list keeps its previous value rather than a partial parse.
    if (c.ids.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(p.ids, ids_of(vendors::robstride::realtime_ids()));  // unchanged
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(p.ids, c.ids);
    }
  }
}

// every_ticks is the interval divided by the tick, rounded up, with a floor of one tick.
TEST(ApplyMessage, IntervalAgainstTheTick) {
  struct Case {
    std::uint64_t tick;
    const char* msg;
    std::uint64_t every;
  };
  // On a 20 ms tick, 25 ms gives ceil(25/20) = 2 and 1000 ms gives 50. 100000 ms gives 500, that
  // is 10000 ms at most. A missing, string or negative interval gives 50, the 1000 ms default. A 0
  // ms tick acts as 1 ms, so 7 ms gives 7. A 3 ms tick with 10 ms gives ceil(10/3) = 4. A 0 ms
  // interval gives the floor of 1.
  const Case cases[] = {
      {20, R"({"interval_ms":0})", 1},
      {20, R"({"interval_ms":25})", 2},
      {20, R"({"interval_ms":1000})", 50},
      {20, R"({"interval_ms":100000})", 500},
      {20, R"({})", 50},
      {20, R"({"interval_ms":"100"})", 50},
      {20, R"({"interval_ms":-5})", 50},
      {0, R"({"interval_ms":7})", 7},
      {3, R"({"interval_ms":10})", 4},
      {10000, R"({"interval_ms":1})", 1},
      // A tick longer than the longest interval: one snapshot per tick.
      {10001, R"({})", 1},
      {60000, R"({"interval_ms":5})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msg) + " tick " + std::to_string(c.tick));
    ParamStream p;
    // count is set non-zero to show that every applied message restarts the tick counter at 0.
    p.count = 9;
    ASSERT_TRUE(p.apply_message(Json::parse(c.msg), c.tick, Vendor::Damiao));
    EXPECT_EQ(p.every_ticks, c.every);
    EXPECT_EQ(p.count, 0u);
  }
  // The interval carried over is every_ticks x tick: 50 x 20 ms stays 1000 ms on a 40 ms tick.
  ParamStream p;
  // A fresh stream given no interval on a 40 ms tick still ends at 50 ticks.
  ASSERT_TRUE(p.apply_message(Json::object(), 40, Vendor::Damiao));
  EXPECT_EQ(p.every_ticks, 50u);
}

// Covers what "enabled", "timeout_ms" and "profile" do, and how a vendor change selects that
// vendor's lists.
TEST(ApplyMessage, SwitchTimeoutAndProfiles) {
  ParamStream p;
  // A 5 ms timeout is raised to 20 ms. Switching to Damiao with no ID list loads the Damiao
  // realtime list.
  ASSERT_TRUE(p.apply_message(Json::parse(R"({"enabled":true,"timeout_ms":5})"), 20, Vendor::Damiao));
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.timeout_ms, 20u);
  EXPECT_EQ(p.vendor, Vendor::Damiao);
  EXPECT_EQ(p.ids, ids_of(vendors::damiao::realtime_ids()));
  // Only a JSON boolean enables, so the string "true" leaves the stream disabled. A 5000 ms
  // timeout comes out as 1000. The profile name is trimmed and matched without regard to case.
  ASSERT_TRUE(
      p.apply_message(Json::parse(R"({"enabled":"true","timeout_ms":5000,"profile":" FULL "})"), 20, Vendor::Damiao));
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.timeout_ms, 1000u);
  EXPECT_EQ(p.ids, ids_of(vendors::damiao::full_ids()));
  // "observation" selects the same full list as "full". An unknown name such as "fullest" falls
  // back to the realtime list.
  ASSERT_TRUE(p.apply_message(Json::parse(R"({"profile":"observation"})"), 20, Vendor::Robstride));
  EXPECT_EQ(p.timeout_ms, 1000u);  // absent keeps the previous value
  EXPECT_EQ(p.ids, ids_of(vendors::robstride::full_ids()));
  ASSERT_TRUE(p.apply_message(Json::parse(R"({"profile":"fullest"})"), 20, Vendor::Robstride));
  EXPECT_EQ(p.ids, ids_of(vendors::robstride::realtime_ids()));
  // A Hexfellow stream ends with no IDs whatever the profile.
  ASSERT_TRUE(p.apply_message(Json::parse(R"({"profile":"all"})"), 20, Vendor::Hexfellow));
  EXPECT_TRUE(p.ids.empty());
  // A failed ID list still applies the switch and the rest.
  ParamStream q;
  // The "params" error is returned, yet enabled and timeout_ms are already applied. The IDs keep
  // the stream's initial Robstride list even though the vendor given is Damiao.
  auto r = q.apply_message(Json::parse(R"({"enabled":true,"timeout_ms":300,"params":[]})"), 20, Vendor::Damiao);
  EXPECT_EQ(r.error(), "params must not be empty");
  EXPECT_TRUE(q.enabled);
  EXPECT_EQ(q.timeout_ms, 300u);
  EXPECT_EQ(q.ids, ids_of(vendors::robstride::realtime_ids()));
}

// ---------------------------------------------------------------------------------------------
// value_as_u16

TEST(ValueAsU16, Forms) {
  // value_as_u16 reads key "v" of an object as an unsigned 16-bit value, or gives nothing.
  struct Case {
    const char* item;
    std::optional<std::uint16_t> want;
  };
  // Text is trimmed, including the non-ASCII blanks in the last case, and may carry a "+" sign or
  // a 0x/0X prefix. Each of these gives nothing: "-0", anything above 65535 in text or number
  // form, floats even when whole, booleans, "0x" with no digits, inner blanks, a missing key and a
  // non-object input.
  const Case cases[] = {
      {R"({"v":" 0X1f "})", 31}, {R"({"v":"0x02"})", 2},   {R"({"v":"+7"})", 7},
      {R"({"v":"-0"})", {}},     {R"({"v":"65536"})", {}}, {R"({"v":65536})", {}},
      {R"({"v":65535})", 65535}, {R"({"v":-1})", {}},      {R"({"v":2.0})", {}},
      {R"({"v":"0x"})", {}},     {R"({"v":"1 2"})", {}},   {R"({"v":true})", {}},
      {R"({"w":1})", {}},        {R"([1])", {}},           {"{\"v\":\"\u00a012\u3000\"}", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(value_as_u16(Json::parse(c.item), "v"), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Ops in process

struct Conn {
  // Holds the per-connection state that run_op reads and changes: the session, the state-stream
  // switch, the parameter stream and the tick length in ms.
  explicit Conn(SessionCtx s) : session(std::move(s)) {}
  SessionCtx session;
  bool state_stream = false;
  ParamStream params;
  std::uint64_t dt_ms = 20;

  // A connection op on the server's road.
  OpResult op(std::string_view name, const Json& req = Json::object()) {
    // The op must exist and belong to the NoPrelude family, the family the connection ops under
    // test form.
    const OpEntry* entry = find_op(name);
    EXPECT_TRUE(entry != nullptr && entry->family == Family::NoPrelude) << name;
    // run_op gets references to session, state_stream and params, so its changes are visible on
    // this Conn afterwards.
    return run_op(entry, OpArgs{name, req, session, state_stream, params, dt_ms});
  }
};

// The baseline target for sessions built without a rig: a CAN channel, motor 1, feedback 0x11 and
// an "auto" model. The vendor switches below start from these known values.
Target default_target() {
  Target t;
  t.channel = "can0";
  t.model = "auto";
  t.motor_id = 1;
  t.feedback_id = 0x11;
  t.serial_port = "/dev/ttyACM0";
  t.serial_baud = 921600;
  return t;
}

// Names outside the family, including the case variant "PING" and the empty name, must not resolve
// to a NoPrelude entry.
TEST(ConnectionOps, NotOurs) {
  for (std::string_view op : {"mit", "scan", "PING", "", "state"}) {
    const OpEntry* entry = find_op(op);
    EXPECT_FALSE(entry != nullptr && entry->family == Family::NoPrelude) << op;
  }
}

TEST(ConnectionOps, SetTargetDefaultsPerVendor) {
  struct Case {
    const char* model;
    std::uint16_t fb;
    const char* req;
    const char* want_model;
    std::uint16_t want_fb;
  };
  // Switching to Robstride turns "4340P" into rs-00 and 0x11 into 0xFD, while "auto" stays.
  // MyActuator gives X8 and 0x241. HighTorque keeps the model but sets feedback 1. Hexfellow keeps
  // " 4340" with 0x12, but turns "4340" with 0x11 into "hexfellow" and 0. Damiao keeps both. In
  // the last case, sending the old model and feedback ID explicitly gives the same result as
  // leaving them out.
  const Case cases[] = {
      {"4340P", 0x11, R"({"vendor":"robstride"})", "rs-00", 0xFD},
      {"auto", 0x11, R"({"vendor":"robstride"})", "auto", 0xFD},
      {"4340", 0x11, R"({"vendor":"MyActuator"})", "X8", 0x241},
      {"4340p", 0x11, R"({"vendor":"hightorque"})", "4340p", 1},
      {" 4340", 0x12, R"({"vendor":"hexfellow"})", " 4340", 0x12},
      {"4340", 0x11, R"({"vendor":"hexfellow"})", "hexfellow", 0},
      {"4340", 0x11, R"({"vendor":"damiao"})", "4340", 0x11},
      {"4340", 0x11, R"({"vendor":"robstride","model":"4340","feedback_id":"0x11"})", "rs-00", 0xFD},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.req);
    Target t = default_target();
    t.model = k.model;
    t.feedback_id = k.fb;
    Conn c{SessionCtx(t)};
    auto r = c.op("set_target", Json::parse(k.req));
    ASSERT_TRUE(r) << r.error();
    // The reply and the session's target must agree on the model.
    EXPECT_EQ((*r)["model"], k.want_model);
    EXPECT_EQ((*r)["feedback_id"], k.want_fb);
    EXPECT_EQ(c.session.target.model, k.want_model);
  }
}

TEST(ConnectionOps, SetTargetLenientReadersAndReply) {
  Conn c{SessionCtx(default_target())};
  c.session.active = session::VelCommand{1};
  // An ID text that does not parse once fell back to the current ID; it is refused now, and the
  // target and the running command stay as they were.
  const Target unchanged = c.session.target;
  // The whole request is refused on the feedback_id that fails to parse, so none of its other
  // fields is applied.
  EXPECT_EQ(c.op("set_target", Json::parse(R"({"vendor":7,"transport":"SocketCANFD","channel":"can1","serial_port":3,)"
                                           R"("serial_baud":4294967297,"model":"4310","motor_id":"0x10",)"
                                           R"("feedback_id":"bogus"})"))
                .error(),
            "invalid feedback_id: invalid integer bogus: invalid digit found in string");
  EXPECT_EQ(c.session.target, unchanged);
  EXPECT_TRUE(c.session.active);
  // Vendor 7 and serial_port 3 are not strings, so they are ignored. The transport name is
  // lowercased and "0x10" gives motor 16. 4294967297 is 2^32 + 1, so only 1 survives in
  // serial_baud. The feedback ID stays 17, which is 0x11.
  auto r = c.op("set_target", Json::parse(R"({"vendor":7,"transport":"SocketCANFD","channel":"can1","serial_port":3,)"
                                          R"("serial_baud":4294967297,"model":"4310","motor_id":"0x10"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(protocol::to_json_text(*r), R"({"channel":"can1","feedback_id":17,"model":"4310","motor_id":16,)"
                              R"("serial_baud":1,"serial_port":"/dev/ttyACM0","transport":"socketcanfd",)"
                              R"("vendor":"damiao"})");
  // A successful set_target drops the running command.
  EXPECT_FALSE(c.session.active);

  const Target before = c.session.target;
  // Vendor text is not trimmed, so "Bogus " is reported with its blank. An unknown vendor or
  // transport leaves the whole target as it was.
  EXPECT_EQ(c.op("set_target", Json::parse(R"({"vendor":"Bogus ","channel":"x"})")).error(),
            "unsupported vendor: Bogus ");
  EXPECT_EQ(c.op("set_target", Json::parse(R"({"transport":"usb","channel":"x"})")).error(),
            "unsupported transport: usb");
  EXPECT_EQ(c.session.target, before);
}

// A change of motor_id alone still closes the bus, dropping both controller and motor.
TEST(ConnectionOps, SetTargetClosesTheBus) {
  Rig rig;
  Conn c{rig.damiao_session(1, 0x11, "4310")};
  ASSERT_TRUE(c.op("set_target", Json::parse(R"({"motor_id":2})")));
  EXPECT_FALSE(c.session.controller);
  EXPECT_FALSE(c.session.motor);
}

// A "scan" probes its own vendor: batch lists that its request also carries do not stop the
// session's bus of that vendor from being closed first (else two controllers would read it).
TEST(ScanRelease, AScanClosesTheSessionsBusOfItsOwnVendorWhateverListsItCarries) {
  struct Case {
    std::string_view op;
    std::string_view request;
    bool released;
  };
  // "scan" with no vendor releases the Damiao session. A Hexfellow scan releases it once its
  // "vendors" list names damiao. For batch_scan the "vendor" key did not cause a release, while a
  // "vendors" list naming DAMIAO, in capitals, did.
  const Case cases[] = {
      {"scan", R"({})", true},
      {"scan", R"({"vendor":"damiao","vendors":["hexfellow"]})", true},
      {"scan", R"({"vendor":"damiao","scans":[{"vendor":"myactuator"}]})", true},
      {"scan", R"({"vendor":"hexfellow"})", false},
      {"scan", R"({"vendor":"hexfellow","vendors":["damiao"]})", true},  // in doubt: released
      {"batch_scan", R"({"vendor":"damiao","vendors":["hexfellow"]})", false},
      {"batch_scan", R"({"vendors":["hexfellow","DAMIAO"]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::string(c.request));
    Rig rig;
    SessionCtx s = rig.damiao_session(1, 0x11, "4340");
    bool state_stream = true;
    ParamStream params;
    params.enabled = true;
    // Released means all three together: controller closed, state stream off and parameter stream
    // disabled.
    ops::release_session_before_scan(c.op, Json::parse(c.request), s, state_stream, params);
    EXPECT_EQ(!s.controller.has_value(), c.released);
    EXPECT_EQ(!state_stream, c.released);
    EXPECT_EQ(!params.enabled, c.released);
  }
}

// The road releases the session's bus before a scan wherever the scan then runs: here, or on a
// thread of its own, which the connection is asked to start only once the bus is free. The scans
// are refused at once ("dm-serial"), so none of them probes anything.
TEST(ScanRelease, TheRoadReleasesFirstWhetherTheScanRunsHereOrOnItsOwnThread) {
  struct Case {
    const char* name;
    Vendor session_vendor;
    std::string_view request;
    bool offer_thread;
    std::optional<OpResult> answer;  // nothing: started on its own thread
    bool released;
  };
  const OpResult refused(std::unexpect, "transport dm-serial is damiao-only");
  // An offered thread is used except for the Hexfellow scan on a Damiao session, which answers
  // here without releasing. With no thread offered, the scan runs inline and is refused, yet the
  // bus is still released first.
  const Case cases[] = {
      {"robstride, on its own thread", Vendor::Robstride, R"({"transport":"dm-serial"})", true, std::nullopt, true},
      {"robstride, no thread offered", Vendor::Robstride, R"({"transport":"dm-serial"})", false, refused, true},
      {"damiao session, robstride scan that may list damiao, on its own thread", Vendor::Damiao,
       R"({"vendor":"robstride","vendors":["damiao"],"transport":"dm-serial"})", true, std::nullopt, true},
      {"damiao session, hexfellow scan, here", Vendor::Damiao, R"({"vendor":"hexfellow","transport":"dm-serial"})",
       true, refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Conn conn{c.session_vendor == Vendor::Damiao ? rig.damiao_session(1, 0x11, "4340")
                                                 : rig.robstride_session(1, 0xFD, "rs-00")};
    conn.state_stream = true;
    conn.params.enabled = true;
    const Json request = Json::parse(c.request);
    std::vector<std::string> started;
    // The start callback records whether the bus was still held when it is called, which shows the
    // release came before the hand-off. It also checks that it receives the scan entry and the
    // very same request object.
    const StartOwnThread start = [&](const OpEntry& entry, const Json& req) {
      EXPECT_EQ(&entry, find_op("scan"));
      EXPECT_EQ(&req, &request);
      started.push_back(conn.session.controller || conn.state_stream || conn.params.enabled ? "bus held" : "bus free");
    };
    const std::optional<OpResult> answer =
        run_op(find_op("scan"), OpArgs{"scan", request, conn.session, conn.state_stream, conn.params, 20},
               c.offer_thread ? start : StartOwnThread());
    // nullopt from run_op means the scan was handed to its own thread. In that case exactly one
    // start, with the bus free, is expected.
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(started, c.answer ? std::vector<std::string>{} : std::vector<std::string>{"bus free"});
    EXPECT_EQ(!conn.session.controller.has_value(), c.released);
    EXPECT_EQ(!conn.state_stream, c.released);
    EXPECT_EQ(!conn.params.enabled, c.released);
  }
}

// The first capabilities document must match the stored expected text. After set_target, the
// document's default vendor and target follow the session.
TEST(ConnectionOps, CapabilitiesDocument) {
  Conn c{SessionCtx(default_target())};
  EXPECT_EQ(protocol::to_json_text(c.op("capabilities").value()), kDefaultCapabilities);
  ASSERT_TRUE(c.op("set_target", Json::parse(R"({"vendor":"myactuator"})")));
  const Json doc = c.op("capabilities").value();
  EXPECT_EQ(doc["default_vendor"], "myactuator");
  // 577 is 0x241, the MyActuator feedback ID that set_target chose. The model stays "auto" because
  // the target's model was "auto".
  EXPECT_EQ(doc["default_target"]["feedback_id"], 577);
  EXPECT_EQ(doc["default_target"]["model"], "auto");
}

// stop clears the active command before sending, so even a failed send leaves none.
TEST(ConnectionOps, StopClearsFirstAndSendsZeroMotion) {
  {
    // With no bus, stop still succeeds and reports stopped.
    Conn c{SessionCtx(default_target())};
    c.session.active = session::VelCommand{1};
    EXPECT_EQ(protocol::to_json_text(c.op("stop").value()), R"({"stopped":true})");
    EXPECT_FALSE(c.session.active);
  }
  struct Case {
    const char* name;
    std::function<SessionCtx(Rig&)> make;
    std::string frame;
  };
  // Each vendor's stop produces exactly one frame on the simulated hub, compared as the rig's text
  // form of ID and data.
  const Case cases[] = {
      {"damiao", [](Rig& r) { return r.damiao_session(1, 0x11, "4310", false); }, "201#00 00 00 00 00 00 00 00"},
      {"robstride", [](Rig& r) { return r.robstride_session(1, 0xFD, "rs-00", false); },
       "x1200FD01#0A 70 00 00 00 00 00 00"},
      {"myactuator", [](Rig& r) { return r.myactuator_session(1); }, "141#81 00 00 00 00 00 00 00"},
      {"hightorque", [](Rig& r) { return r.hightorque_session(1); }, "x00008001#01 00 00"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    Conn c{k.make(rig)};
    c.session.active = session::MitCommand{1, 1, 1, 1, 1};
    ASSERT_TRUE(c.op("stop"));
    EXPECT_FALSE(c.session.active);
    ASSERT_EQ(rig.hub->sent_frames().size(), 1u);
    EXPECT_EQ(test_support::describe(rig.hub->sent_frames()[0]), k.frame);
  }
  // A failed stop still leaves no active command.
  Rig rig;
  Conn c{rig.damiao_session(1, 0x11, "4310", false)};
  c.session.active = session::VelCommand{1};
  // fail_sends makes the next send fail with the given error, and stop returns that error's text.
  rig.hub->fail_sends(motor_core::MotorError::io("bus down"));
  EXPECT_EQ(c.op("stop").error(), "bus down");
  EXPECT_FALSE(c.session.active);
}

// The Hexfellow stop is read from the node's writes to index 0x2003. The map keeps the last value
// per sub-index and expects sub-indices 1 to 5 at 0 and 6 at 1000.
TEST(ConnectionOps, HexfellowStopIsAZeroMitRecord) {
  Rig rig;
  auto [s, node] = rig.hexfellow_session(1);
  Conn c{std::move(s)};
  ASSERT_TRUE(c.op("stop"));
  std::map<std::uint8_t, std::uint32_t> mit;
  for (const auto& w : node->writes())
    if (w.index == 0x2003) mit[w.sub] = w.value;
  EXPECT_EQ(mit, (std::map<std::uint8_t, std::uint32_t>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 1000}}));
}

// enable and shutdown clear the active command, while disable clears it only on success.
TEST(ConnectionOps, EnableDisableShutdownAndActiveCommand) {
  Rig rig;
  Conn c{rig.damiao_session(1, 0x11, "4310", false)};
  c.session.active = session::VelCommand{1};
  EXPECT_EQ(protocol::to_json_text(c.op("enable").value()), R"({"enabled":true})");
  EXPECT_FALSE(c.session.active);
  // Only the last frame the hub saw is checked, so enable and disable each end with one frame to
  // motor 1.
  EXPECT_EQ(test_support::describe(rig.hub->sent_frames().back()), "001#FF FF FF FF FF FF FF FC");
  c.session.active = session::VelCommand{1};
  rig.hub->fail_sends(motor_core::MotorError::io("bus down"));
  // fail_sends covers one send: the first disable fails and the next one succeeds without
  // resetting it.
  EXPECT_EQ(c.op("disable").error(), "bus down");
  EXPECT_TRUE(c.session.active);  // a failure leaves it
  EXPECT_EQ(protocol::to_json_text(c.op("disable").value()), R"({"disabled":true})");
  EXPECT_EQ(test_support::describe(rig.hub->sent_frames().back()), "001#FF FF FF FF FF FF FF FD");
  c.session.active = session::VelCommand{1};
  EXPECT_EQ(protocol::to_json_text(c.op("shutdown").value()), R"({"shutdown":true})");
  EXPECT_FALSE(c.session.active);
  // shutdown leaves controller and motor open; only close_bus drops the controller.
  EXPECT_TRUE(c.session.controller);  // shut down in place, not closed
  EXPECT_TRUE(c.session.motor);
  EXPECT_EQ(protocol::to_json_text(c.op("close_bus").value()), R"({"closed":true})");
  EXPECT_FALSE(c.session.controller);

  // With no bus open, shutdown and close_bus still succeed.
  Conn idle{SessionCtx(default_target())};
  EXPECT_EQ(protocol::to_json_text(idle.op("shutdown").value()), R"({"shutdown":true})");
  EXPECT_EQ(protocol::to_json_text(idle.op("close_bus").value()), R"({"closed":true})");
}

// disable and shutdown go through every motor on the controller even after one send fails. Only
// the reply and the fate of the active command differ.
TEST(ConnectionOps, DisableAndShutdownReachEveryMotorPastOneThatFails) {
  // Three Damiao motors on the session's controller (a state_many adds the others); the send of
  // the first motor's disable fails.
  const std::vector<std::string> kAfterTheFailure = {"002#FF FF FF FF FF FF FF FD", "003#FF FF FF FF FF FF FF FD"};
  struct Case {
    const char* op;
    bool ok;
    const char* reply;  // the data on success, the error otherwise
  };
  const Case cases[] = {
      {"disable", false, "bus down"},
      {"shutdown", true, R"({"shutdown":true})"},  // what shutdown answers does not change
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.op);
    Rig rig;
    Conn c{rig.damiao_session(1, 0x11, "4310", false)};
    auto* ctl = c.session.controller_as<std::shared_ptr<motor_vendor_damiao::DamiaoController>>();
    ASSERT_NE(ctl, nullptr);
    // Adds motors 3 and 2, with feedback IDs 0x13 and 0x12, beside motor 1.
    for (std::uint16_t id : {3, 2}) ASSERT_TRUE((*ctl)->add_motor(id, static_cast<std::uint16_t>(0x10 + id), "4310"));
    c.session.active = session::VelCommand{1};
    rig.hub->fail_sends(motor_core::MotorError::io("bus down"));
    auto r = c.op(k.op);
    if (k.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(protocol::to_json_text(r.value()), k.reply);
      EXPECT_FALSE(c.session.active);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.reply);
      EXPECT_TRUE(c.session.active);  // a failure leaves it
    }
    // Only the failed send to motor 1 is absent. Motors 2 and 3 follow in ascending order although
    // they were added as 3 then 2.
    EXPECT_EQ(test_support::sent(*rig.hub), kAfterTheFailure);
  }
}

// Pings for these vendors answer from the target alone, so a channel that does not exist is never
// opened.
TEST(ConnectionOps, PingWithoutBus) {
  for (const char* v : {"damiao", "hexfellow", "hightorque", "myactuator"}) {
    Target t = default_target();
    t.vendor = *vendor_from_str(v);
    t.channel = "nonexistent-can";
    Conn c{SessionCtx(t)};
    EXPECT_EQ(c.op("ping").value(), (Json{{"pong", true}, {"vendor", v}}));
    EXPECT_FALSE(c.session.controller);
  }
}

// A Robstride ping talks to the motor and reports its device and responder IDs.
TEST(ConnectionOps, RobstridePingReportsIds) {
  Rig rig;
  Conn c{rig.robstride_session(1, 0xFD, "rs-00")};
  EXPECT_EQ(protocol::to_json_text(c.op("ping").value()),
            R"({"device_id":1,"pong":true,"responder_id":254,"vendor":"robstride"})");
  rig.robstride->set_silent(true);
  // A silent motor with a 20 ms timeout makes the ping fail.
  EXPECT_FALSE(c.op("ping", Json::parse(R"({"timeout_ms":20})")));
}

// state_stream sets the switch from "enabled", so a request without it turns the stream off.
TEST(ConnectionOps, StreamSwitches) {
  Conn c{SessionCtx(default_target())};
  EXPECT_EQ(protocol::to_json_text(c.op("state_stream", Json::parse(R"({"enabled":true})")).value()), R"({"enabled":true})");
  EXPECT_TRUE(c.state_stream);
  EXPECT_EQ(protocol::to_json_text(c.op("state_stream").value()), R"({"enabled":false})");
  EXPECT_FALSE(c.state_stream);

  // Without "enabled": true no bus is touched; the vendor is the required one or the target's.
  Target hex = default_target();
  hex.vendor = Vendor::Hexfellow;
  Conn h{SessionCtx(hex)};
  // The Hexfellow target gives an empty ID list. The 100 ms interval and the 80 ms timeout appear
  // in the reply.
  EXPECT_EQ(protocol::to_json_text(h.op("param_stream", Json::parse(R"({"interval_ms":100})")).value()),
            R"({"enabled":false,"interval_ms":100,"params":[],"timeout_ms":80,"vendor":"hexfellow"})");
  // The vendor-prefixed op reports damiao on a Hexfellow target. It keeps the 100 ms interval set
  // by the previous call on the same connection.
  EXPECT_EQ(protocol::to_json_text(h.op("damiao_param_stream", Json::parse(R"({"params":"1,2"})")).value()),
            R"({"enabled":false,"interval_ms":100,"params":[1,2],"timeout_ms":80,"vendor":"damiao"})");
  // An empty ID list is still refused, and none of these calls opened a bus.
  EXPECT_EQ(h.op("robstride_param_stream", Json::parse(R"({"params":[]})")).error(), "params must not be empty");
  EXPECT_FALSE(h.session.controller);

  // With a 0 ms tick, a 3 ms interval is reported as 3.
  c.dt_ms = 0;
  EXPECT_EQ(c.op("param_stream", Json::parse(R"({"interval_ms":3})")).value()["interval_ms"], 3);
}

// Enabling needs a bound motor. It also needs a Damiao or Robstride vendor: the one the op names,
// or the session's for plain param_stream.
TEST(ConnectionOps, ParamStreamEnablingNeedsADamiaoOrRobstrideMotor) {
  Rig rig;
  Conn d{rig.damiao_session(1, 0x11, "4310")};
  EXPECT_EQ(d.op("robstride_param_stream", Json::parse(R"({"enabled":true})")).error(),
            "robstride_param_stream requires vendor=robstride");
  // A refused enable leaves the stream disabled.
  EXPECT_FALSE(d.params.enabled);
  // A Damiao realtime enable reports the default 1000 ms interval and the nine realtime IDs in
  // decimal.
  EXPECT_EQ(protocol::to_json_text(d.op("param_stream", Json::parse(R"({"enabled":true,"profile":"realtime"})")).value()),
            R"({"enabled":true,"interval_ms":1000,"params":[10,21,22,23,60,61,62,80,81],"timeout_ms":80,)"
            R"("vendor":"damiao"})");
  EXPECT_TRUE(d.params.enabled);

  Rig rig2;
  auto [hs, node] = rig2.hexfellow_session(1);
  Conn h{std::move(hs)};
  EXPECT_EQ(h.op("param_stream", Json::parse(R"({"enabled":true})")).error(),
            "param_stream is supported for damiao and robstride");

  Rig rig3;
  Conn a{rig3.damiao_session(1, 0x11, "auto")};
  // A session with an "auto" model has an open controller but no motor, so enabling fails.
  EXPECT_EQ(a.op("damiao_param_stream", Json::parse(R"({"enabled":true})")).error(), "motor not connected");

  Rig rig4;
  Conn r{rig4.robstride_session(1, 0xFD, "rs-00")};
  EXPECT_EQ(r.op("damiao_param_stream", Json::parse(R"({"enabled":true})")).error(),
            "damiao_param_stream requires vendor=damiao");
  EXPECT_TRUE(r.op("robstride_param_stream", Json::parse(R"({"enabled":true})")));
}

// status and state_once need a bound motor. For MyActuator a send failure fails status but not
// state_once.
TEST(ConnectionOps, StatusAndStateOnce) {
  Rig rig;
  Conn a{rig.damiao_session(1, 0x11, "auto")};
  EXPECT_EQ(a.op("status").error(), "motor not connected");
  EXPECT_EQ(a.op("state_once").error(), "motor not connected");

  Rig rig2;
  Conn m{rig2.myactuator_session(1)};
  auto r = m.op("status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["state"]["vendor"], "myactuator");
  rig2.hub->fail_sends(motor_core::MotorError::io("bus down"));
  EXPECT_EQ(m.op("status").error(), "bus down");
  rig2.hub->fail_sends(motor_core::MotorError::io("bus down"));
  EXPECT_TRUE(m.op("state_once"));  // the snapshot swallows MyActuator request errors
}

// damiao_state_many registers each listed motor on the session's controller and reads its state.
// It waits up to timeout_ms, once, for all the answers.
TEST(ConnectionOps, DamiaoStateMany) {
  Rig rig;
  Conn c{rig.damiao_session(1, 0x11, "auto")};  // controller open, no motor bound
  auto two = std::make_shared<test_support::SimDamiaoMotor>(2, 0x12, "4310");
  rig.hub->attach(two);
  // Motor 2 answers at once, motor 5 never: the time-out is room for a loaded machine, paid once.
  auto r = c.op("damiao_state_many", Json::parse(R"({"motors":[{"esc_id":"0x02"},{"motor_id":5,"model":"AUTO"}],)"
                                                 R"("timeout_ms":500})"));
  ASSERT_TRUE(r) << r.error();
  const Json states = (*r)["states"];
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["motor_id"], 2);
  EXPECT_EQ(states[0]["feedback_id"], 0x12);
  EXPECT_EQ(states[0]["model"], "4310");
  EXPECT_EQ(states[0]["has_value"], true);
  EXPECT_EQ(states[0]["can_id"], 2);
  EXPECT_EQ(states[0]["arbitration_id"], 0x12);
  EXPECT_EQ(states[0]["status_name"], "DISABLED");
  // A motor that never answers is listed with has_value false and without the state fields.
  EXPECT_EQ(protocol::to_json_text(states[1]),
            R"({"feedback_id":21,"has_value":false,"model":"4310","motor_id":5,"vendor":"damiao"})");
  // The motors stay registered: the same request again hits the duplicate.
  auto again = c.op("damiao_state_many", Json::parse(R"({"motors":[{"esc_id":"0x02"}]})"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("add motor 0x2 failed: ")) << again.error();

  // Without a list: the target's motor with the base model 4310.
  auto one = c.op("damiao_state_many", Json::parse(R"({"timeout_ms":5000})"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["states"][0]["model"], "4310");
  EXPECT_EQ((*one)["states"][0]["has_value"], true);

  // A "motor_id" above 65535 falls back to "esc_id", then to the target's.
  auto fallback = c.op("damiao_state_many", Json::parse(R"({"items":[{"motor_id":70000,"esc_id":"bad"}]})"));
  EXPECT_TRUE(fallback.error().starts_with("add motor 0x1 failed: ")) << fallback.error();

  // A "vendor" other than damiao is refused, and an unknown one is reported as unsupported.
  EXPECT_EQ(c.op("damiao_state_many", Json::parse(R"({"vendor":"robstride"})")).error(),
            "damiao_state_many requires vendor=damiao");
  EXPECT_EQ(c.op("damiao_state_many", Json::parse(R"({"vendor":"nope"})")).error(), "unsupported vendor: nope");
}

// With vendor Damiao named, damiao_state_many rewrites the session's target from the request and
// drops the command and the old bus. Only then does it try to open the new bus.
TEST(ConnectionOps, DamiaoStateManyMovesANonDamiaoSessionOver) {
  Rig rig;
  Conn c{rig.robstride_session(1, 0xFD, "rs-00")};
  c.session.active = session::VelCommand{1};
  // Without "vendor" the session's own vendor is asked for, which is not Damiao.
  EXPECT_EQ(c.op("damiao_state_many").error(), "damiao_state_many requires vendor=damiao");
  EXPECT_TRUE(c.session.controller);
  auto r = c.op("damiao_state_many",
                Json::parse(R"({"vendor":"Damiao","transport":"dm-serial","serial_port":"/nonexistent/tty"})"));
  ASSERT_FALSE(r);
  // The open fails on a serial port path that does not exist. The target still keeps the new
  // Damiao settings, and the old controller stays closed.
  EXPECT_TRUE(r.error().starts_with("open bus failed: ")) << r.error();
  EXPECT_EQ(c.session.target.vendor, Vendor::Damiao);
  EXPECT_EQ(c.session.target.transport, Transport::DmSerial);
  EXPECT_EQ(c.session.target.serial_port, "/nonexistent/tty");
  EXPECT_FALSE(c.session.active);
  EXPECT_FALSE(c.session.controller);
  // An unsupported transport is refused before the target changes.
  EXPECT_EQ(c.op("damiao_state_many", Json::parse(R"({"transport":"usb"})")).error(), "unsupported transport: usb");
  EXPECT_EQ(c.session.target.transport, Transport::DmSerial);
}

// poll_feedback_once leaves the active command running, and HighTorque sessions support it too.
TEST(ConnectionOps, PollFeedbackOnce) {
  Rig rig;
  Conn c{rig.robstride_session(1, 0xFD, "rs-00")};
  c.session.active = session::VelCommand{1};
  EXPECT_EQ(protocol::to_json_text(c.op("poll_feedback_once").value()), R"({"polled":true})");
  EXPECT_TRUE(c.session.active);
  Rig rig2;
  Conn h{rig2.hightorque_session(1)};
  EXPECT_TRUE(h.op("poll_feedback_once"));
}

}  // namespace
}  // namespace tessiva::ops
