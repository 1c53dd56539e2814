// The protocol reference (docs/protocol.md) held against the server it describes: every op has a
// section with an example, and every example request, sent to the real tessiva program, gets a
// reply of the documented shape.
//
// Examples are fenced blocks: "```json request" followed by "```json reply". Words after
// "request" set the session's target before the request is sent, as key=value pairs that become
// one "set_target" (values are read as JSON where they parse, else as text), and the flag
// "needs-bus" marks an example whose op goes to a bus (most were captured with a simulated motor
// behind one). The server here has no bus, so such an example may instead be refused for lack of
// one: its channel and serial port are pointed at ones that cannot exist, and the refusal must be
// exactly the failure to open them, never another error. Examples without the flag must get the
// documented reply as they stand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tessiva/ops/op_index.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace protocol_doc_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where a "needs-bus" example is sent instead of its real bus.
constexpr std::string_view kNoChannel = "qmdoc0";
constexpr std::string_view kNoSerialPort = "/nonexistent/qmdoc-tty";

struct Example {
  int line = 0;              // of the request fence, for messages
  std::string section;       // the "### " heading it sits under
  std::string request;       // the block's text, sent as it stands
  std::string reply;         // the documented reply
  Json target = Json::object();  // set_target members from the fence
  bool needs_bus = false;
};

struct Doc {
  std::vector<std::string> lines;
  std::map<std::string, std::set<std::string>> sections;  // "### " heading -> op names in backticks
  std::vector<Example> examples;
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::set<std::string> backticked(const std::string& line) {
  std::set<std::string> out;
  for (std::size_t at = line.find('`'); at != std::string::npos;) {
    const std::size_t end = line.find('`', at + 1);
    if (end == std::string::npos) break;
    out.insert(line.substr(at + 1, end - at - 1));
    at = line.find('`', end + 1);
  }
  return out;
}

// The document, split into sections and example pairs. Malformed pairs fail the test here.
Doc read_doc() {
  Doc doc;
  std::ifstream in(QM_PROTOCOL_DOC);
  EXPECT_TRUE(in.good()) << "cannot read " << QM_PROTOCOL_DOC;
  for (std::string l; std::getline(in, l);) doc.lines.push_back(l);

  std::string section;
  std::optional<Example> open;  // a request waiting for its reply
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string& l = doc.lines[i];
    if (l.starts_with("### ")) {
      section = l;
      doc.sections[section] = backticked(l);
      continue;
    }
    if (!l.starts_with("```json")) continue;
    const std::vector<std::string> info = words(l.substr(3));
    std::string body;
    std::size_t j = i + 1;
    for (; j < doc.lines.size() && !doc.lines[j].starts_with("```"); ++j) body += doc.lines[j] + "\n";
    EXPECT_LT(j, doc.lines.size()) << "unclosed block at line " << i + 1;
    const int line = static_cast<int>(i + 1);
    i = j;
    if (info.size() < 2) continue;  // a plain JSON snippet, not an example
    if (info[1] == "request") {
      EXPECT_FALSE(open) << "request at line " << open->line << " has no reply";
      Example e;
      e.line = line;
      e.section = section;
      e.request = trim(body);
      for (std::size_t w = 2; w < info.size(); ++w) {
        if (info[w] == "needs-bus") {
          e.needs_bus = true;
          continue;
        }
        const std::size_t eq = info[w].find('=');
        EXPECT_NE(eq, std::string::npos) << "line " << line << ": " << info[w];
        if (eq == std::string::npos) continue;
        const std::string key = info[w].substr(0, eq), value = info[w].substr(eq + 1);
        Json v = Json::parse(value, nullptr, false);
        e.target[key] = v.is_discarded() ? Json(value) : v;
      }
      open = std::move(e);
    } else if (info[1] == "reply") {
      EXPECT_TRUE(open) << "reply at line " << line << " without a request";
      if (!open) continue;
      open->reply = trim(body);
      doc.examples.push_back(std::move(*open));
      open.reset();
    } else {
      ADD_FAILURE() << "line " << line << ": unknown block kind " << info[1];
    }
  }
  EXPECT_FALSE(open) << "request at line " << open->line << " has no reply";
  return doc;
}

const Doc& doc() {
  static const Doc d = read_doc();
  return d;
}

// One server for the whole file: the default command line, no bus anywhere.
tessiva_test::ListeningServer& server() {
  static tessiva_test::ListeningServer s = tessiva_test::start_listening_server({});
  return s;
}

std::unique_ptr<tessiva_test::WsClient> connect() {
  std::string err;
  auto c = tessiva_test::WsClient::connect(server().port, {}, &err);
  EXPECT_TRUE(c) << err;
  if (c) {
    EXPECT_NE(c->next_text().find("\"event\":\"connected\""), std::string::npos);
  }
  return c;
}

// The next reply on `c`, skipping pushes (state, parameter and scan-progress messages) and tick
// failures; null when none comes in time.
Json next_reply(tessiva_test::WsClient& c, std::chrono::milliseconds timeout = 30s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const std::string text = c.next_text(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (text.empty()) break;
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || j.contains("type") || !j.contains("ok")) continue;
    if (j.value("op", std::string()).ends_with("_tick")) continue;
    return j;
  }
  return Json();
}

std::set<std::string> keys(const Json& j) {
  std::set<std::string> out;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// Whether `actual` has the documented shape: "ok", "op" and "req_id" equal; the same data keys
// (or the same value, when the data is not an object); the very same error text.
::testing::AssertionResult same_shape(const Json& documented, const Json& actual) {
  auto differ = [&](std::string_view what) {
    return ::testing::AssertionFailure() << what << " differs: documented " << documented.dump() << ", server "
                                         << actual.dump();
  };
  if (!actual.is_object()) return differ("reply");
  if (documented.value("ok", Json()) != actual.value("ok", Json())) return differ("\"ok\"");
  if (documented.value("op", Json()) != actual.value("op", Json())) return differ("\"op\"");
  if (documented.contains("req_id") != actual.contains("req_id") ||
      documented.value("req_id", Json()) != actual.value("req_id", Json()))
    return differ("\"req_id\"");
  if (documented.value("ok", false)) {
    const Json& d = documented["data"];
    const Json& a = actual.value("data", Json());
    if (d.is_object() ? keys(d) != keys(a) : d != a) return differ("\"data\"");
  } else if (documented.value("error", Json()) != actual.value("error", Json())) {
    return differ("\"error\"");
  }
  return ::testing::AssertionSuccess();
}

// The failure to open the unreachable bus: the session's "open bus failed: " text, or a scan's
// or ID tool's bare opener text, naming the channel or serial port the example was pointed at.
bool is_open_bus_failure(std::string_view text) {
  if (text.starts_with("open bus failed: ")) text.remove_prefix(17);
  return text.starts_with("if_nametoindex failed for " + std::string(kNoChannel) + ": No such device") ||
         text.starts_with("open serial port " + std::string(kNoSerialPort) + " failed: ");
}

// A batch scan fails as a whole: "batch_scan failed for all vendors: " and, joined by "; ", each
// request's "{vendor}: {error}". Driver texts hold "; " themselves, so a part ends only where the
// next vendor's name follows.
bool is_batch_of_open_bus_failures(std::string_view text) {
  constexpr std::string_view kPrefix = "batch_scan failed for all vendors: ";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  auto vendor_at = [](std::string_view rest) -> std::size_t {  // length of "vendor: ", or 0
    for (tessiva::Vendor vendor : tessiva::kAllVendors) {
      const std::string_view v = tessiva::vendor_name(vendor);
      if (rest.size() < v.size() + 2 || rest.substr(v.size(), 2) != ": ") continue;
      bool same = true;
      for (std::size_t i = 0; i < v.size(); ++i) same &= std::tolower(static_cast<unsigned char>(rest[i])) == v[i];
      if (same) return v.size() + 2;
    }
    return 0;
  };
  int parts = 0;
  while (!text.empty()) {
    const std::size_t head = vendor_at(text);
    if (head == 0) return false;
    text.remove_prefix(head);
    std::size_t end = text.find("; ");
    while (end != std::string_view::npos && vendor_at(text.substr(end + 2)) == 0) end = text.find("; ", end + 2);
    if (!is_open_bus_failure(text.substr(0, end))) return false;
    ++parts;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
  }
  return parts > 0;
}

TEST(ProtocolDoc, EveryOpHasASectionWithAnExample) {
  const Doc& d = doc();
  std::set<std::string> ops;
  for (const auto& e : tessiva::ops::op_index()) ops.insert(std::string(e.op));
  auto c = connect();
  ASSERT_TRUE(c);
  c->send_text(R"({"op":"capabilities"})");
  const Json caps = next_reply(*c);
  ASSERT_TRUE(caps.value("ok", false)) << caps.dump();
  for (const auto& [vendor, lists] : caps["data"]["vendors"].items())
    for (const char* list : {"ops_unified", "ops_vendor_native"})
      for (const Json& op : lists[list]) ops.insert(op.get<std::string>());

  // Op names heading a section, and the ops the section's examples send.
  std::map<std::string, std::string> section_of;
  for (const auto& [heading, names] : d.sections)
    for (const auto& n : names) {
      EXPECT_NE(tessiva::ops::find_op(n), nullptr) << "section for an op the server does not know: " << heading;
      section_of[n] = heading;
    }
  std::map<std::string, std::set<std::string>> example_ops;
  for (const Example& e : d.examples) {
    const Json r = Json::parse(e.request, nullptr, false);
    if (r.is_object() && r.contains("op") && r["op"].is_string()) example_ops[e.section].insert(r["op"].get<std::string>());
  }
  for (const std::string& op : ops) {
    const auto s = section_of.find(op);
    if (s == section_of.end()) {
      ADD_FAILURE() << "no \"### `" << op << "`\" section";
      continue;
    }
    const auto& sent = example_ops[s->second];
    bool has_example = false;
    for (const auto& name : d.sections.at(s->second)) has_example |= sent.contains(name);
    EXPECT_TRUE(has_example) << s->second << " has no example request of its own op";
  }
}

TEST(ProtocolDoc, ExamplesGetTheDocumentedReply) {
  const Doc& d = doc();
  ASSERT_GT(d.examples.size(), 50u);
  for (const Example& e : d.examples) {
    SCOPED_TRACE("example at docs/protocol.md:" + std::to_string(e.line) + ": " + e.request);
    const Json documented = Json::parse(e.reply, nullptr, false);
    ASSERT_FALSE(documented.is_discarded()) << "the documented reply is not JSON";
    // A fresh connection per example: no stream, active command or open bus carries over.
    auto c = connect();
    ASSERT_TRUE(c);
    Json target = e.target;
    if (e.needs_bus) {
      target["channel"] = kNoChannel;
      target["serial_port"] = kNoSerialPort;
    }
    if (!target.empty()) {
      target["op"] = "set_target";
      c->send_text(target.dump());
      const Json set = next_reply(*c);
      ASSERT_TRUE(set.value("ok", false)) << set.dump();
    }
    c->send_text(e.request);
    const Json actual = next_reply(*c);
    const auto shape = same_shape(documented, actual);
    if (shape) continue;
    if (!e.needs_bus) {
      ADD_FAILURE() << shape.message();
      continue;
    }
    // Captured with a motor on a bus; here the bus cannot be opened, and that must be the reason.
    const std::string error = actual.value("error", std::string());
    EXPECT_EQ(actual.value("ok", true), false) << shape.message();
    EXPECT_EQ(actual.value("op", Json()), documented.value("op", Json())) << actual.dump();
    EXPECT_EQ(actual.value("req_id", Json()), documented.value("req_id", Json())) << actual.dump();
    EXPECT_TRUE(is_open_bus_failure(error) || is_batch_of_open_bus_failures(error))
        << "refused for another reason than the missing bus: " << actual.dump();
  }
}

}  // namespace
}  // namespace protocol_doc_test
