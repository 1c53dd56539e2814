// The op index and the vendor table: every op listed once and per family in order, the rows no
// client could reach refused, the threaded scan's choice, and one adapter per vendor.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessiva/ops/op_index.hpp"
#include "tessiva/ops/param_stream.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::ops {
namespace {

TEST(OpIndex, EveryOpOnceAndFamiliesInOrder) {
  std::set<std::string_view> seen;
  Family last = Family::NoPrelude;
  for (const OpEntry& e : op_index()) {
    SCOPED_TRACE(std::string(e.op));
    EXPECT_TRUE(seen.insert(e.op).second) << "listed twice";
    EXPECT_GE(e.family, last) << "out of family order";
    last = e.family;
    if (e.family == Family::BusTool) {
      EXPECT_NE(e.tool, nullptr);
      EXPECT_EQ(e.handler, nullptr);
    } else {
      EXPECT_NE(e.handler, nullptr);
      EXPECT_EQ(e.tool, nullptr);
      EXPECT_FALSE(e.release_session_first);
      EXPECT_EQ(e.own_thread, nullptr);
    }
    EXPECT_EQ(find_op(e.op), &e);
  }
  EXPECT_EQ(find_op("PING"), nullptr);  // the loop looks ops up lower-cased
  EXPECT_EQ(find_op("unknown"), nullptr);
}

TEST(OpIndex, TheSessionFamiliesThenTheTools) {
  std::vector<Family> families;
  std::vector<std::string> tools;
  std::vector<bool> release;
  for (const OpEntry& e : op_index()) {
    if (e.family != Family::BusTool) {
      if (families.empty() || families.back() != e.family) families.push_back(e.family);
      continue;
    }
    tools.emplace_back(e.op);
    release.push_back(e.release_session_first);
  }
  EXPECT_EQ(families, (std::vector<Family>{Family::NoPrelude, Family::Control, Family::Auxiliary, Family::Register}));
  EXPECT_EQ(tools, (std::vector<std::string>{"set_id", "verify", "batch_scan", "scan"}));
  EXPECT_EQ(release, (std::vector<bool>{false, false, true, true}));
}

// A row no client could reach is refused, naming it: lookup goes by name alone, so a second row of
// a name would never be found (both rows are named); and a client's op is lower-cased (full
// Unicode) before it is looked up, so a row whose name is not lower-case would never be found
// either. The server's own index passes.
OpResult no_answer(const OpArgs&, Prelude) { return Json(nullptr); }

TEST(OpIndex, ARowNoClientCouldReachIsRefusedNamingIt) {
  constexpr OpEntry kShared[] = {{"ping", Family::NoPrelude, no_answer}, {"mit", Family::Control, no_answer}};
  constexpr OpEntry kFirst[] = {{"pos", Family::Auxiliary, no_answer}, {"version", Family::Auxiliary, no_answer}};
  constexpr OpEntry kCopy[] = {{"read", Family::Auxiliary, no_answer}, {"pos", Family::Auxiliary, no_answer}};
  constexpr OpEntry kPing[] = {{"ping", Family::Register, no_answer}};
  constexpr OpEntry kCapital[] = {{"version", Family::Auxiliary, no_answer}, {"Pos", Family::Auxiliary, no_answer}};
  constexpr OpEntry kShout[] = {{"PING", Family::Register, no_answer}, {"ping", Family::Register, no_answer}};
  constexpr OpEntry kGreek[] = {{"read_\u03A9", Family::NoPrelude, no_answer}};  // capital omega
  constexpr OpEntry kDotted[] = {{"\u0130d", Family::Register, no_answer}};      // capital I with dot above
  constexpr OpEntry kLower[] = {{"read_\u03C9", Family::NoPrelude, no_answer}, {"get-id", Family::BusTool}};
  struct Case {
    std::vector<OpRows> sources;
    std::string error;
  };
  const Case cases[] = {
      {{{"the shared ops", kShared}, {"myactuator", kFirst}, {"sixth", kCopy}},
       "op index: pos is listed twice, by myactuator (auxiliary) and by sixth (auxiliary)"},
      {{{"the shared ops", kShared}, {"damiao", kPing}},
       "op index: ping is listed twice, by the shared ops (connection) and by damiao (register)"},
      {{{"myactuator", kFirst}, {"myactuator", kFirst}},
       "op index: pos is listed twice, by myactuator (auxiliary) and by myactuator (auxiliary)"},
      {{{"the shared ops", kShared}, {"sixth", kCapital}},
       "op index: Pos, listed by sixth (auxiliary), is not lower-case: ops are looked up lower-cased, so no "
       "client could reach it"},
      // Refused as not lower-case before it could be a second "ping".
      {{{"the shared ops", kShared}, {"damiao", kShout}},
       "op index: PING, listed by damiao (register), is not lower-case: ops are looked up lower-cased, so no "
       "client could reach it"},
      {{{"hexfellow", kGreek}},
       "op index: read_\u03A9, listed by hexfellow (connection), is not lower-case: ops are looked up "
       "lower-cased, so no client could reach it"},
      {{{"the shared ops", kDotted}},
       "op index: \u0130d, listed by the shared ops (register), is not lower-case: ops are looked up "
       "lower-cased, so no client could reach it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto rows = index_ops(c.sources);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), c.error);
  }
  // Without a repeat, and lower-case beyond ASCII or without case: per family in order, each
  // source's rows in its order.
  const std::pair<std::vector<OpRows>, std::vector<std::string_view>> passing[] = {
      {{{"the shared ops", kShared}, {"myactuator", kFirst}}, {"ping", "mit", "pos", "version"}},
      {{{"the shared ops", kShared}, {"sixth", kLower}}, {"ping", "read_\u03C9", "mit", "get-id"}},
  };
  for (const auto& [sources, expected] : passing) {
    const auto rows = index_ops(sources);
    ASSERT_TRUE(rows);
    std::vector<std::string_view> names;
    for (const OpEntry& e : *rows) names.push_back(e.op);
    EXPECT_EQ(names, expected);
  }
  EXPECT_EQ(check_op_index(), Done());
}

TEST(OpIndex, OnlyTheRobstrideScanRunsOnItsOwnThread) {
  std::vector<std::string_view> threaded;
  for (const OpEntry& e : op_index())
    if (e.own_thread != nullptr) threaded.push_back(e.op);
  ASSERT_EQ(threaded, (std::vector<std::string_view>{"scan"}));
  const ThreadedOp& scan = *find_op("scan")->own_thread;
  Target damiao_session;
  Target robstride_session;
  robstride_session.vendor = Vendor::Robstride;
  EXPECT_TRUE(scan.applies(Json{{"vendor", "RobStride"}}, damiao_session));
  EXPECT_TRUE(scan.applies(Json::object(), robstride_session));
  EXPECT_FALSE(scan.applies(Json::object(), damiao_session));
  EXPECT_FALSE(scan.applies(Json{{"vendor", "damiao"}}, robstride_session));
  EXPECT_FALSE(scan.applies(Json{{"vendor", "bogus"}}, robstride_session));  // the scan op reports it
  EXPECT_TRUE(scan.applies(Json{{"vendor", 5}}, robstride_session));        // not a name: the default
}

TEST(VendorTable, OneAdapterPerVendor) {
  for (Vendor v : kAllVendors) {
    SCOPED_TRACE(std::string(vendor_name(v)));
    const vendors::VendorAdapter& a = vendors::adapter_for(v);
    EXPECT_EQ(a.vendor, v);
    EXPECT_NE(a.connect, nullptr);
    EXPECT_NE(a.motion, nullptr);
    EXPECT_NE(a.resend, nullptr);
    EXPECT_NE(a.stop, nullptr);
    EXPECT_NE(a.state, nullptr);
    EXPECT_NE(a.request_feedback, nullptr);
    EXPECT_NE(a.scan, nullptr);
    EXPECT_NE(a.verify, nullptr);
    EXPECT_FALSE(a.capabilities.transports.empty());
    // Only the Damiao target keeps the Damiao defaults.
    EXPECT_EQ(a.moved_model.empty(), v == Vendor::Damiao);
    // The scans that open a controller on the session's bus are the ones that make it close.
    EXPECT_EQ(a.scan_shares_bus, v == Vendor::Damiao || v == Vendor::Robstride);
    EXPECT_EQ(a.scan_reports_progress, v == Vendor::Robstride);
  }
}

// The capabilities document's "ops_vendor_native" is read from the rows, never kept beside them:
// every own row says whether the document names it and the shared rows say nothing; every name the
// document lists for a vendor is an op the index has for that vendor (its own row or a shared
// one, never another vendor's own), listed once.
TEST(VendorTable, EveryOwnRowSaysWhetherTheDocumentNamesIt) {
  std::map<std::string_view, Vendor> own;
  for (Vendor v : kAllVendors)
    for (const OpEntry& e : vendors::adapter_for(v).ops) {
      EXPECT_NE(e.advertised, Advertised::Unsaid) << vendor_name(v) << "'s " << e.op;
      own.emplace(e.op, v);
    }
  for (const OpEntry& e : op_index()) {
    if (!own.contains(e.op)) {
      EXPECT_EQ(e.advertised, Advertised::Unsaid) << "shared " << e.op;
    }
  }
  for (Vendor v : kAllVendors) {
    std::set<std::string_view> listed;
    for (std::string_view name : vendors::ops_vendor_native(vendors::adapter_for(v))) {
      SCOPED_TRACE(std::string(vendor_name(v)) + " lists " + std::string(name));
      EXPECT_TRUE(listed.insert(name).second) << "listed twice";
      EXPECT_NE(find_op(name), nullptr) << "not an op";
      const auto owner = own.find(name);
      if (owner != own.end()) {
        EXPECT_EQ(vendor_name(owner->second), vendor_name(v)) << "another vendor's own op";
      }
    }
  }
}

// The road of a session op, with a recording prelude and handlers of this test.
std::vector<std::string> g_steps;

Checked<int> check_number(const Json& request) {
  g_steps.push_back("check");
  if (!request.contains("n")) return Failure(std::string("missing n"));
  return request["n"].get<int>();
}

Done check_nothing(const Json&) {
  g_steps.push_back("check");
  return {};
}

OpResult handle_number(const OpArgs&, const int& n) {
  g_steps.push_back("handle " + std::to_string(n));
  return Json(n * 2);
}

OpResult handle_plain(const OpArgs&) {
  g_steps.push_back("handle");
  return Json("plain");
}

Done open_prelude(const OpArgs&) {
  g_steps.push_back("prelude");
  return {};
}

Done refusing_prelude(const OpArgs&) {
  g_steps.push_back("prelude");
  return Failure(std::string("bus closed"));
}

class OpRoad : public ::testing::Test {
 protected:
  void SetUp() override { g_steps.clear(); }
  OpResult run(OpResult (*op)(const OpArgs&, Prelude), const Json& request, Prelude prelude) {
    return op(OpArgs{"x", request, session, state_stream, params, 20}, prelude);
  }
  session::SessionCtx session{Target{}};
  bool state_stream = false;
  ParamStream params;
};

TEST_F(OpRoad, TheCheckRunsFirstAndItsCommandReachesTheHandler) {
  struct Case {
    const char* name;
    OpResult (*op)(const OpArgs&, Prelude);
    Json request;
    Prelude prelude;
    OpResult expected;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"typed command", checked_op<check_number, handle_number>, Json{{"n", 21}}, open_prelude, Json(42),
       {"check", "prelude", "handle 21"}},
      // A refused request opens nothing: the prelude never runs.
      {"refused", checked_op<check_number, handle_number>, Json::object(), refusing_prelude,
       OpResult(std::unexpect, "missing n"), {"check"}},
      {"prelude fails", checked_op<check_number, handle_number>, Json{{"n", 1}}, refusing_prelude,
       OpResult(std::unexpect, "bus closed"), {"check", "prelude"}},
      {"check without command", checked_op<check_nothing, handle_plain>, Json::object(), open_prelude, Json("plain"),
       {"check", "prelude", "handle"}},
      {"unchecked", unchecked_op<handle_plain>, Json::object(), open_prelude, Json("plain"), {"prelude", "handle"}},
      {"unchecked, prelude fails", unchecked_op<handle_plain>, Json::object(), refusing_prelude,
       OpResult(std::unexpect, "bus closed"), {"prelude"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_steps.clear();
    EXPECT_EQ(run(c.op, c.request, c.prelude), c.expected);
    EXPECT_EQ(g_steps, c.steps);
  }
}

TEST_F(OpRoad, AnOpWithoutEntryIsUnsupported) {
  EXPECT_EQ(run_op(nullptr, OpArgs{"foo", Json::object(), session, state_stream, params, 20}),
            OpResult(std::unexpect, "unsupported op: foo"));
}

}  // namespace
}  // namespace tessiva::ops
