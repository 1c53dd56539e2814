// The op index and the vendor table: every op listed once and in dispatch order, the default
// table built from it, the threaded scan's choice, and one adapter per vendor.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tessiva/ops/op_index.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::router {
namespace {

TEST(OpIndex, EveryOpOnceAndFamiliesInDispatchOrder) {
  std::set<std::string_view> seen;
  Family last = Family::Connection;
  for (const OpEntry& e : op_index()) {
    SCOPED_TRACE(std::string(e.op));
    EXPECT_TRUE(seen.insert(e.op).second) << "listed twice";
    EXPECT_GE(e.family, last) << "out of dispatch order";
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
  EXPECT_EQ(find_op("PING"), nullptr);  // dispatch looks ops up lower-cased
  EXPECT_EQ(find_op("unknown"), nullptr);
}

TEST(OpIndex, DefaultTableWalksTheFamiliesThenTheTools) {
  const DispatchTable& t = default_dispatch_table();
  EXPECT_EQ(t.families.size(), 4u);
  std::vector<std::string> tools;
  std::vector<bool> release;
  for (const BusTool& b : t.tools) {
    tools.emplace_back(b.op);
    release.push_back(b.release_session_first);
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"set_id", "verify", "batch_scan", "scan"}));
  EXPECT_EQ(release, (std::vector<bool>{false, false, true, true}));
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
  }
}

}  // namespace
}  // namespace tessiva::router
