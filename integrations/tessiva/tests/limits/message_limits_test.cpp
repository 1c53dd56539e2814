// What one message may cost the server, through the real tessiva program: the limits on a
// request's size, nesting and number of values with their exact refusals, and the peak resident
// memory (VmHWM) of a server answering the largest requests it accepts or refusing larger ones.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "tessiva/protocol/json_text.hpp"
#include "test_support/sanitizers.hpp"
#include "tessiva_tests/large_requests.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace message_limits_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using tessiva_test::Stream;
using tessiva_test::WsClient;
using tessiva_test::WsEvent;

static_assert(tessiva_test::kRequestBytes == tessiva::protocol::kMaxRequestBytes);
static_assert(tessiva_test::kRequestValues == tessiva::protocol::kMaxJsonValues);
static_assert(tessiva::protocol::kMaxJsonDepth == 128);

std::unique_ptr<WsClient> connect_ready(std::uint16_t port) {
  auto c = WsClient::connect(port);
  if (c) (void)c->next_text();  // the "connected" event
  return c;
}

// `{"op":"x","req_id":[` + `count` values + `]}`: count + 3 values in all.
std::string with_values(std::size_t count, const std::string& value = "0") {
  std::string text = R"({"op":"x","req_id":[)";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + value;
  return text + "]}";
}

// `{"op":"x","req_id":` + `depth` nested arrays + `}`: depth + 1 levels.
std::string nested(std::size_t depth) {
  return R"({"op":"x","req_id":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ParseJson, CountsEveryValueAndLevelAsItReads) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"5", ""},
      {with_values(9'997), ""},
      {with_values(9'998), "more than 10000 values"},
      {with_values(9'997, "null"), ""},
      {with_values(9'997, "[]"), ""},                              // an empty array is one value
      {with_values(4'999, "[0]"), "more than 10000 values"},      // 3 + 2 × 4,999 = 10,001
      {with_values(4'998, "[0]"), ""},                            // 3 + 2 × 4,998 = 9,999
      {"[" + std::string(127, '[') + std::string(128, ']'), ""},
      {std::string(129, '['), "nesting deeper than 128 levels"},  // refused before the end is missed
      // Errors of the reader itself keep its own words, without its tag.
      {"{\"a\":x}", "parse error at line 1, column 6: syntax error while parsing value - invalid literal; last read: '\"a\":x'"},
  };
  for (const auto& c : cases) {
    const auto r = tessiva::protocol::parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 60);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RequestLimits, ValuesAndNestingAreCountedAndRefusedExactly) {
  auto s = tessiva_test::start_listening_server({});
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  struct Case {
    std::string text;
    std::string reply;  // empty: answered as the unknown op "x", with the "req_id" echoed
  };
  const Case cases[] = {
      {with_values(9'997), ""},
      {with_values(9'998), R"({"error":"invalid json: more than 10000 values","ok":false})"},
      // Empty objects are values too: the tree of a message made of them is what cost most.
      {with_values(9'997, "{}"), ""},
      {with_values(9'998, "{}"), R"({"error":"invalid json: more than 10000 values","ok":false})"},
      {with_values(300'000, "{}"), R"({"error":"invalid json: more than 10000 values","ok":false})"},
      // Keys are no values.
      {R"({"op":"x","req_id":{"a":1,"b":2}})", ""},
      {nested(127), ""},
      {nested(128), R"({"error":"invalid json: nesting deeper than 128 levels","ok":false})"},
      // Reading stops at the 10,001st value: what follows is never looked at.
      {with_values(20'000) + "garbage", R"({"error":"invalid json: more than 10000 values","ok":false})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send_text(k.text));
    const std::string reply = c->next_text(10s);
    if (!k.reply.empty()) {
      EXPECT_EQ(reply, k.reply) << k.text.substr(0, 80);
      continue;
    }
    const Json j = Json::parse(reply);
    EXPECT_EQ(j["error"], "unsupported op: x") << k.text.substr(0, 80);
    EXPECT_EQ(j["req_id"], Json::parse(k.text)["req_id"]);
  }
  // A refused message ends nothing.
  ASSERT_TRUE(c->send_text(R"({"op":"ping","req_id":1})"));
  EXPECT_EQ(c->next_text(), R"({"data":{"pong":true,"vendor":"damiao"},"ok":true,"op":"ping","req_id":1})");
}

TEST(RequestLimits, AMessageAboveOneMebibyteEndsTheConnectionWithCode1009) {
  auto s = tessiva_test::start_listening_server({});
  // Exactly the limit is answered.
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  const std::string largest = tessiva_test::largest_requests().front().text;
  ASSERT_EQ(largest.size(), tessiva_test::kRequestBytes);
  ASSERT_TRUE(c->send_text(largest));
  const Json j = Json::parse(c->next_text(10s));
  EXPECT_EQ(j["req_id"], Json::parse(largest)["req_id"]);

  // One byte more is not read: the server closes with "message too big".
  std::string above = largest;
  above.insert(above.size() - 2, "r");
  ASSERT_TRUE(c->send_text(above));
  const WsEvent e = c->next(10s);
  EXPECT_EQ(e.kind, WsEvent::Kind::Closed) << tessiva_test::kind_name(e.kind) << " " << e.data;
  EXPECT_EQ(e.data, "1009");
  EXPECT_TRUE(s.process->wait_line(Stream::Out, [](const std::string& l) {
    return l == "[tessiva] session closed: ws recv error: The WebSocket message exceeded the locally configured limit";
  }));
  // Other clients are served as before.
  auto other = connect_ready(s.port);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->send_text(R"({"op":"ping"})"));
  EXPECT_EQ(other->next_text(), R"({"data":{"pong":true,"vendor":"damiao"},"ok":true,"op":"ping"})");
}

// --- peak memory: measured, not timed ---

// The most a server may grow (VmHWM over its idle peak) while it answers one of the largest
// requests or refuses a larger one: a few times the 1 MiB a request may hold. Measured about
// 4 to 7 MiB.
constexpr std::uint64_t kPeakGrowthBoundKib = 16 * 1024;
// The most a server may still hold once it has answered such a request on a connection that stays
// open: less than the request itself.
constexpr std::uint64_t kKeptBoundKib = 1024;

struct Measured {
  std::uint64_t idle_peak_kib = 0;
  std::uint64_t peak_kib = 0;
  std::uint64_t idle_kib = 0;   // resident before the request
  std::uint64_t after_kib = 0;  // resident once it has been answered
  std::uint64_t growth() const { return peak_kib - idle_peak_kib; }
  std::uint64_t kept() const { return after_kib > idle_kib ? after_kib - idle_kib : 0; }
};

// A fresh server's peak before and after one client sent `text` and got its answer (or its end).
Measured measure(const std::string& text) {
  auto s = tessiva_test::start_listening_server({});
  auto c = connect_ready(s.port);
  EXPECT_NE(c, nullptr);
  if (!c) return {};
  std::this_thread::sleep_for(100ms);
  Measured m;
  m.idle_peak_kib = tessiva_test::peak_resident_kib(s.process->pid());
  m.idle_kib = tessiva_test::resident_kib(s.process->pid());
  // A message above the size limit may be cut off while it is still being sent.
  const bool sent = c->send_text(text);
  EXPECT_TRUE(sent || text.size() > tessiva_test::kRequestBytes);
  const WsEvent e = c->next(30s);
  EXPECT_NE(e.kind, WsEvent::Kind::Timeout);
  // The answer is sent once the request has been served, so the peak is in.
  m.peak_kib = tessiva_test::peak_resident_kib(s.process->pid());
  // The connection stays open; once its reply is written it holds nothing of the request.
  std::this_thread::sleep_for(100ms);
  m.after_kib = tessiva_test::resident_kib(s.process->pid());
  return m;
}

TEST(RequestMemory, PeakStaysBoundedForTheLargestAcceptedRequests) {
  if (test_support::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory and adds its own; not a measure of the server";
  for (const auto& r : tessiva_test::largest_requests()) {
    const Measured m = measure(r.text);
    RecordProperty(r.name, std::to_string(m.growth()) + " KiB");
    EXPECT_GT(m.idle_peak_kib, 0u);
    EXPECT_LE(m.growth(), kPeakGrowthBoundKib) << r.name << ": " << m.growth() << " KiB";
    // Nothing of a 1 MiB request, its tree or its reply is kept once it is answered. Measured
    // about 0.4 MiB, the allocator's own.
    EXPECT_LE(m.kept(), kKeptBoundKib) << r.name << ": " << m.kept() << " KiB";
  }
}

TEST(RequestMemory, PeakStaysBoundedForRefusedRequests) {
  if (test_support::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory and adds its own; not a measure of the server";
  // The refused messages that once cost hundreds of MiB: nearly 16 MB of empty objects (refused
  // by size before it is read), and 1 MiB of them (refused at the 10,001st value).
  std::string objects = "[{}";
  while (objects.size() < 16'000'000) objects += ",{}";
  objects += "]";
  std::string mib_of_objects = with_values((tessiva_test::kRequestBytes - 30) / 3, "{}");
  ASSERT_LE(mib_of_objects.size(), tessiva_test::kRequestBytes);
  for (const std::string* text : {&objects, &mib_of_objects}) {
    const Measured m = measure(*text);
    EXPECT_LE(m.growth(), kPeakGrowthBoundKib) << text->size() << " bytes: " << m.growth() << " KiB";
  }
}

}  // namespace
}  // namespace message_limits_test
