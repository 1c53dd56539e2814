// The fields each scan of a batch reads: the item's own members first, then the vendor name the
// list gave, then the batch request's members less its batch lists. Held against a batch written
// out as one whole request per item (the request copied, its lists removed, the item merged in),
// which is the reading clients have always had, and against literal expectations.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/scan.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace {

using tessiva::Json;
using tessiva::Vendor;
using tessiva::scan::ScanArgs;

// One whole request per item, built the long way.
std::vector<Json> whole_requests(const Json& msg) {
  std::vector<Json> out;
  auto merge = [](Json& into, const Json& from) {
    for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
  };
  const Json* list = nullptr;
  for (std::string_view key : {"scans", "requests", "items"}) {
    list = tessiva::protocol::member(msg, key);
    if (list != nullptr) break;
  }
  if (list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      Json r = msg;
      r.erase("scans");
      r.erase("requests");
      r.erase("items");
      if (element.is_string()) r["vendor"] = element;
      else if (element.is_object()) merge(r, element);
      out.push_back(std::move(r));
    }
    return out;
  }
  const Json* vendors = tessiva::protocol::member(msg, "vendors");
  if (vendors == nullptr || !vendors->is_array()) return out;
  for (const Json& element : *vendors) {
    if (!element.is_string()) continue;
    Json r = msg;
    r.erase("vendors");
    r["vendor"] = element;
    const Json* own = tessiva::protocol::member(msg, element.get_ref<const std::string&>());
    if (own != nullptr && own->is_object()) merge(r, *own);
    out.push_back(std::move(r));
  }
  return out;
}

constexpr std::string_view kKeys[] = {"vendor",   "transport", "start_id",       "end_id",   "timeout_ms",
                                      "channel",  "model",     "feedback_ids",   "feedback_base",
                                      "param_id", "strict_timeout", "read_param_fallback",
                                      "scan_all_feedback_ids", "scans", "requests", "items", "vendors",
                                      "damiao",   "myactuator"};

struct ItemsCase {
  const char* request;
  std::vector<std::string> labels;  // each item's label, in order
};

const ItemsCase kItems[] = {
    {R"({})", {}},
    {R"({"vendors":"damiao"})", {}},
    {R"({"scans":null,"requests":["damiao"]})", {}},
    {R"({"scans":[],"vendors":["damiao"]})", {}},
    {R"({"vendors":[5,"damiao",null,"Bogus"],"start_id":3,"transport":"socketcan"})", {"damiao", "Bogus"}},
    {R"({"vendors":["damiao","myactuator"],"end_id":9,"timeout_ms":5,"damiao":{"end_id":4,"vendor":"robstride"},
         "myactuator":[1],"scans":"x"})",
     {"robstride", "myactuator"}},
    {R"({"vendor":"hexfellow","scans":["damiao",{"start_id":"0x2"},{"vendor":7,"end_id":3},1,
         {"vendor":"RobStride","feedback_ids":"5","scans":[1]}],"start_id":1,"vendors":["x"],"requests":[2]})",
     {"damiao", "hexfellow", "unknown", "hexfellow", "RobStride"}},
    {R"({"requests":[{"transport":"dm-serial","channel":"can3"},{}],"transport":"socketcanfd","model":"4310"})",
     {"unknown", "unknown"}},
    {R"({"items":[{"vendor":null,"model":null}],"vendor":"damiao","model":"rs-03"})", {"unknown"}},
};

TEST(ScanItems, EveryFieldAsTheWholeRequestPerItemReadsIt) {
  for (const ItemsCase& c : kItems) {
    SCOPED_TRACE(c.request);
    const Json request = Json::parse(c.request);
    const std::vector<ScanArgs> items = tessiva::scan::batch_items(request);
    const std::vector<Json> whole = whole_requests(request);
    ASSERT_EQ(items.size(), whole.size());
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      labels.push_back(items[i].label());
      for (std::string_view key : kKeys) {
        SCOPED_TRACE(std::string(key));
        const Json* got = items[i].member(key);
        const Json* want = tessiva::protocol::member(whole[i], key);
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got != nullptr) {
          EXPECT_EQ(*got, *want);
        }
        // The vendor is read by vendor_or() and label(), checked below.
        if (key == "vendor") continue;
        EXPECT_EQ(items[i].u16_or(key, 77), tessiva::protocol::as_u16(whole[i], key, 77));
        EXPECT_EQ(items[i].wait_ms_or(key, 78), tessiva::protocol::scan_wait_ms(whole[i], key, 78));
        EXPECT_EQ(items[i].bool_or(key, true), tessiva::protocol::bool_or(whole[i], key, true));
        EXPECT_EQ(items[i].text_or(key, "-"), tessiva::protocol::text_or(whole[i], key, "-"));
      }
      EXPECT_EQ(items[i].transport_or(tessiva::Transport::Auto),
                tessiva::protocol::parse_transport_in_msg(whole[i], tessiva::Transport::Auto));
      EXPECT_EQ(items[i].vendor_or(Vendor::Hightorque),
                tessiva::protocol::parse_vendor_in_msg(whole[i], Vendor::Hightorque));
    }
    EXPECT_EQ(labels, c.labels);
  }
}

TEST(ScanItems, LiteralReadings) {
  const Json request = Json::parse(R"({"vendors":["damiao","myactuator"],"end_id":9,"timeout_ms":5,
      "damiao":{"end_id":"0x4","vendor":"robstride"},"transport":"socketcan"})");
  const std::vector<ScanArgs> items = tessiva::scan::batch_items(request);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].u16_or("end_id", 1), 4);
  EXPECT_EQ(items[0].vendor_or(Vendor::Damiao), Vendor::Robstride);
  EXPECT_EQ(items[0].label(), "robstride");
  EXPECT_EQ(items[1].u16_or("end_id", 1), 9);
  EXPECT_EQ(items[1].wait_ms_or("timeout_ms", 100), 5u);
  EXPECT_EQ(items[1].vendor_or(Vendor::Damiao), Vendor::MyActuator);
  EXPECT_EQ(items[1].transport_or(tessiva::Transport::Auto), tessiva::Transport::SocketCan);
  // The batch's own list is not a field of its items.
  EXPECT_EQ(items[1].member("vendors"), nullptr);
  EXPECT_EQ(items[1].u16_or("vendors", 3), 3);

  // A plain scan reads its request as it is.
  const Json scan = Json::parse(R"({"vendor":"HexFellow","vendors":["damiao"],"start_id":"7"})");
  const ScanArgs args(scan);
  EXPECT_EQ(args.vendor_or(Vendor::Damiao), Vendor::Hexfellow);
  EXPECT_EQ(args.label(), "HexFellow");
  EXPECT_EQ(args.u16_or("start_id", 1), 7);
  ASSERT_NE(args.member("vendors"), nullptr);
  EXPECT_EQ(args.vendor_or(Vendor::Damiao), tessiva::protocol::parse_vendor_in_msg(scan, Vendor::Damiao));
  EXPECT_EQ(ScanArgs(Json::parse(R"({"vendor":"x"})")).vendor_or(Vendor::Damiao).error(), "unsupported vendor: x");
}

// The scans a request may run, which the release of the session's bus reads: the batch items once
// any batch key holds a list, else the request itself.
TEST(ScanItems, ScansRequested) {
  struct Case {
    const char* request;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {R"({"vendor":"damiao"})", {"damiao"}},
      {R"({"vendors":"damiao"})", {"unknown"}},
      {R"({"vendors":[],"vendor":"damiao"})", {}},
      {R"({"items":{},"vendors":["robstride"]})", {"robstride"}},
      {R"({"scans":null,"requests":["damiao"]})", {}},
      {R"([1])", {"unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Json request = Json::parse(c.request);
    std::vector<std::string> labels;
    for (const ScanArgs& s : tessiva::scan::scans_requested(request)) labels.push_back(s.label());
    EXPECT_EQ(labels, c.labels);
  }
}

}  // namespace
