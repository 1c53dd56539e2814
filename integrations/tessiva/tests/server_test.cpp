// Black-box tests: the built tessiva program, started as a child process, over real TCP and
// WebSocket on the loopback interface.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quillomarin/version.hpp"
#include "tessiva/args.hpp"
#include "tessiva_tests/raw_ws.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace tessiva_test {
namespace {

using namespace std::chrono_literals;

std::string request_head(const std::vector<std::string>& extra_lines, bool with_key = true) {
  std::string r =
      "GET / HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  if (with_key) r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& l : extra_lines) r += l + "\r\n";
  return r + "\r\n";
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string connected_event(const std::string& peer, const std::string& vendor = "damiao",
                            const std::string& transport = "auto", const std::string& channel = "can0",
                            const std::string& model = "auto") {
  return R"({"data":{"connected_bus":false,"default_target":{"channel":")" + channel + R"(","model":")" + model +
         R"(","transport":")" + transport + R"(","vendor":")" + vendor + R"("},"peer":")" + peer +
         R"(","router_mode":"standby"},"event":"connected","type":"event"})";
}

std::unique_ptr<WsClient> connect_ok(std::uint16_t port, const Headers& headers = {}) {
  std::string err;
  auto c = WsClient::connect(port, headers, &err);
  EXPECT_NE(c, nullptr) << err;
  return c;
}

// Connects and takes the connected event off the wire.
std::unique_ptr<WsClient> connect_ready(std::uint16_t port) {
  auto c = connect_ok(port);
  if (c) {
    EXPECT_TRUE(c->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST(CommandLine, HelpAndVersionAreExactAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string_view out;
  };
  const Case cases[] = {
      {{"-h"}, tessiva::kUsageText},
      {{"--help"}, tessiva::kUsageText},
      {{"--bind", "127.0.0.1:9002", "-h"}, tessiva::kUsageText},
      {{"-V"}, "tessiva " QUILLOMARIN_VERSION "\n"},
      {{"--version"}, "tessiva " QUILLOMARIN_VERSION "\n"},
  };
  for (const auto& c : cases) {
    ServerProcess p({c.args, {}, {}});
    ASSERT_EQ(p.wait_exit(10s), 0);
    EXPECT_EQ(p.output(Stream::Out), c.out);
    EXPECT_EQ(p.output(Stream::Err), "");
  }
  // The usage text as a user sees it: first and last lines, and one empty line at the end.
  ServerProcess p({{"--help"}, {}, {}});
  ASSERT_EQ(p.wait_exit(10s), 0);
  const std::string out = p.output(Stream::Out);
  EXPECT_TRUE(out.starts_with("tessiva\nUsage:\ntessiva --bind 127.0.0.1:9002\n\nRouter mode (recommended):\n"));
  EXPECT_TRUE(out.ends_with(
      "When you see \"tessiva listening on ws://127.0.0.1:9002\", connect the UI to ws://127.0.0.1:9002.\n\n"));
  EXPECT_NE(out.find("\ntessiva \\\n--bind 127.0.0.1:9002 --vendor robstride --transport socketcan \\\n"),
            std::string::npos);
}

TEST(CommandLine, ArgumentErrorsExitOneWithTheQuotedError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--foo", "1"}, "unknown arg: --foo"},
      {{"--foo", "-V"}, "unknown arg: --foo"},
      {{"--dt-ms"}, "missing value for --dt-ms"},
      {{"--dt-ms", "-5"}, "invalid --dt-ms: invalid digit found in string"},
      {{"--dt-ms", "0"}, "invalid --dt-ms: the tick period must be at least 1 millisecond"},
      {{"--serial-baud", "4294967296"}, "invalid --serial-baud: number too large to fit in target type"},
      {{"--motor-id", "0X10"}, "invalid integer 0X10: invalid digit found in string"},
      {{"--vendor", "Foo"}, "unsupported vendor: Foo"},
      {{"--transport", "dm_serial"}, "unsupported transport: dm_serial"},
      {{"--model", "x", "--vendor", "say \"hi\"\\"}, R"(unsupported vendor: say \"hi\"\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ServerProcess p({c.args, {}, {}});
    ASSERT_EQ(p.wait_exit(10s), 1);
    EXPECT_EQ(p.output(Stream::Err), "Error: \"arg parse error: " + c.error + "\"\n");
    EXPECT_EQ(p.output(Stream::Out), "");
  }
}

TEST(CommandLine, TokenRuleBeforeBinding) {
  const std::string refused =
      "Error: \"QUILLOMARIN_WS_TOKEN is required when binding tessiva to non-loopback addresses\"\n";
  struct Case {
    std::string bind;
    std::optional<std::string> token;
  };
  // An empty token counts as missing off loopback: it would admit any client.
  const Case cases[] = {{"0.0.0.0:0", std::nullopt},
                        {"0.0.0.0:0", std::string("")},
                        {"LOCALHOST:0", std::nullopt},
                        {"127.0.0.2:0", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    ServerProcess p({{"--bind", c.bind}, {{"QUILLOMARIN_WS_TOKEN", c.token}}, {}});
    ASSERT_EQ(p.wait_exit(10s), 1);
    EXPECT_EQ(p.output(Stream::Err), refused);
    EXPECT_EQ(p.output(Stream::Out), "");
  }
  // With a token the same bind starts (the port is never connected to).
  ServerProcess ok({{"--bind", "0.0.0.0:0"}, {{"QUILLOMARIN_WS_TOKEN", "tok"}}, {}});
  EXPECT_TRUE(ok.wait_line_containing(Stream::Out, "tessiva listening on ws://0.0.0.0:0 ", 10s));
}

// A loopback port that a listener of the test holds, for as long as it lives.
class TakenPort {
 public:
  TakenPort() : fd_(listen_on_loopback(port_, 1)) {}
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::string bind() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  int fd_;
};

TEST(CommandLine, StartUpIoErrorsExitOne) {
  {
    const TakenPort taken;
    ServerProcess p({{"--bind", taken.bind()}, {}, {}});
    EXPECT_EQ(p.wait_exit(10s), 1);
    EXPECT_EQ(p.output(Stream::Err),
              "Error: bind " + taken.bind() + " failed: Address already in use (os error 98)\n");
    EXPECT_EQ(p.output(Stream::Out), "");
  }
  ServerProcess p({{"--bind", "127.0.0.1:http-alt"}, {}, {}});
  EXPECT_EQ(p.wait_exit(10s), 1);
  EXPECT_EQ(p.output(Stream::Err), "Error: invalid port value: 127.0.0.1:http-alt\n");
}

// ---------------------------------------------------------------------------------------------
// Standard streams: nothing the server's output does, or lacks, holds it.

// Connects to a server whose banner cannot be waited for, until it answers or `limit` passes.
std::unique_ptr<WsClient> connect_when_up(ServerProcess& p, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && p.running()) {
    if (auto c = WsClient::connect(port, {}, nullptr, "127.0.0.1", 2s)) return c;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// A client is served: the connected event, then a reply.
void expect_served(WsClient& c) {
  EXPECT_TRUE(c.next_text(10s).starts_with(R"({"data":{"connected_bus":false)"));
  ASSERT_TRUE(c.send_text(R"({"op":"ping","req_id":1})"));
  EXPECT_EQ(c.next_text(10s), R"({"data":{"pong":true,"vendor":"damiao"},"ok":true,"op":"ping","req_id":1})");
}

// A terminal stopped with Ctrl-S, or a log reader that stalled before the server started: the
// banner waits in the log's queue and no client waits for it. It is still the first line once the
// output flows.
TEST(StandardStreams, AFullStandardOutputAtStartUpKeepsNoClientWaiting) {
  const std::uint16_t port = free_loopback_port();
  ProcessOptions options{{"--bind", "127.0.0.1:" + std::to_string(port)}, {}, {}};
  options.stdout_full = true;
  ServerProcess p(options);
  auto c = connect_when_up(p, port, 20s);
  ASSERT_NE(c, nullptr) << "no client was served while the standard output was full";
  expect_served(*c);
  p.start_reading();
  ASSERT_TRUE(p.wait_line_containing(Stream::Out, "tessiva listening on ", 10s));
  EXPECT_EQ(p.lines(Stream::Out)[0], "tessiva listening on ws://127.0.0.1:" + std::to_string(port) +
                                         " (router_mode=standby, dynamic_target=true, dt_ms=20)");
}

// A start-up that fails ends with status 1 within about a second however its standard error is
// read, so that whoever started the server sees it end. It gives the output that second: a reader
// that comes back within it still gets the error line.
TEST(StandardStreams, AFullStandardErrorDoesNotKeepAFailedStartUpFromEnding) {
  const TakenPort taken;
  struct Case {
    const char* name;
    ProcessOptions options;
  };
  const Case cases[] = {
      {"port in use", {{"--bind", taken.bind()}, {}, {}}},
      {"no token off the loopback address", {{"--bind", "127.0.0.2:0"}, {}, {}}},
      {"argument error", {{"--dt-ms", "0"}, {}, {}}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.options.stderr_full = true;
    const auto start = std::chrono::steady_clock::now();
    ServerProcess p(c.options);
    EXPECT_EQ(p.wait_exit(3s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  }
  // The reader comes back after 300 ms, within the second: the line gets out, and the server ends
  // once it has.
  ProcessOptions options{{"--bind", taken.bind()}, {}, {}};
  options.stderr_full = true;
  ServerProcess p(options);
  std::this_thread::sleep_for(300ms);
  p.start_reading();
  EXPECT_EQ(p.wait_exit(3s), 1);
  EXPECT_EQ(p.output(Stream::Err), "Error: bind " + taken.bind() + " failed: Address already in use (os error 98)\n");
}

// Started with descriptors 0, 1 and 2 closed, the server opens them on /dev/null before anything
// else: its event loops and its clients' sockets never take their numbers, and no log line is
// written into them.
TEST(StandardStreams, ClosedStandardStreamsAreOpenedOnDevNull) {
  const std::uint16_t port = free_loopback_port();
  ProcessOptions options{{"--bind", "127.0.0.1:" + std::to_string(port)}, {{"QUILLOMARIN_WS_DEBUG", "1"}}, {}};
  options.std_streams_closed = true;
  ServerProcess p(options);
  auto c = connect_when_up(p, port, 20s);
  ASSERT_NE(c, nullptr);
  expect_served(*c);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    const std::string link = "/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(fd);
    char target[256] = {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), "/dev/null");
  }
  EXPECT_TRUE(p.running());
}

TEST(CommandLine, BannerShowsTheBindTextAsGiven) {
  auto s = start_listening_server({{"--dt-ms", "7"}, {}, {}});
  const auto lines = s.process->lines(Stream::Out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tessiva listening on ws://127.0.0.1:" + std::to_string(s.port) +
                          " (router_mode=standby, dynamic_target=true, dt_ms=7)");
  EXPECT_EQ(s.process->output(Stream::Err), "");

  // Of two --bind options the second is bound and printed.
  const std::uint16_t port = free_loopback_port();
  ServerProcess twice({{"--bind", "127.0.0.1:1", "--bind", "127.0.0.1:" + std::to_string(port)}, {}, {}});
  ASSERT_TRUE(twice.wait_line_containing(Stream::Out, "tessiva listening on ", 10s));
  EXPECT_EQ(twice.lines(Stream::Out)[0], "tessiva listening on ws://127.0.0.1:" + std::to_string(port) +
                                             " (router_mode=standby, dynamic_target=true, dt_ms=20)");
  EXPECT_NE(connect_ok(port), nullptr);
}

TEST(CommandLine, NamesGoThroughTheResolverAndIpv6PeersAreBracketed) {
  const std::uint16_t port = free_loopback_port();
  ServerProcess p({{"--bind", "localhost:" + std::to_string(port)}, {}, {}});
  ASSERT_TRUE(p.wait_line_containing(Stream::Out, "tessiva listening on ws://localhost:", 10s));
  std::unique_ptr<WsClient> c = WsClient::connect(port, {}, nullptr, "127.0.0.1", 2s);
  if (!c) c = WsClient::connect(port, {}, nullptr, "::1", 2s);
  ASSERT_NE(c, nullptr);

  const std::uint16_t port6 = free_loopback_port();
  ServerProcess p6({{"--bind", "[::1]:" + std::to_string(port6)}, {}, {}});
  if (!p6.wait_line_containing(Stream::Out, "tessiva listening on ", 10s)) GTEST_SKIP() << "no IPv6 loopback";
  auto c6 = WsClient::connect(port6, {}, nullptr, "::1");
  ASSERT_NE(c6, nullptr);
  EXPECT_EQ(c6->next_text(), connected_event("[::1]:" + std::to_string(c6->local_port())));
}

// ---------------------------------------------------------------------------------------------
// Handshake

struct HandshakeCase {
  std::vector<std::string> headers;
  bool accepted;
};

void check_handshakes(std::uint16_t port, const std::vector<HandshakeCase>& cases) {
  const std::string expected_401_body = "unauthorized websocket client";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "<no header>" : c.headers.front());
    const std::string res = raw_exchange(port, request_head(c.headers), 5s, /*head_only=*/c.accepted);
    if (c.accepted) {
      EXPECT_EQ(status_line(res), "HTTP/1.1 101 Switching Protocols");
      continue;
    }
    EXPECT_EQ(status_line(res), "HTTP/1.1 401 Unauthorized");
    const auto split = res.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(res.substr(split + 4), expected_401_body);
    const std::string head = lower(res.substr(0, split));
    EXPECT_NE(head.find("\r\ncontent-type: text/plain; charset=utf-8"), std::string::npos) << head;
    EXPECT_EQ(head.find("upgrade"), std::string::npos) << head;
    EXPECT_EQ(head.find("sec-websocket"), std::string::npos) << head;
  }
}

TEST(Handshake, TokenTable) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_TOKEN", "s3cret"}}, {}});
  check_handshakes(s.port, {
                               {{}, false},
                               {{"x-quillomarin-token: s3cret"}, true},
                               {{"X-Quillomarin-Token: s3cret"}, true},
                               {{"X-QUILLOMARIN-TOKEN:s3cret"}, true},
                               {{"authorization: Bearer s3cret"}, true},
                               {{"AUTHORIZATION: Bearer s3cret"}, true},
                               {{"Authorization: bearer s3cret"}, false},
                               {{"Authorization: Bearer  s3cret"}, false},
                               {{"Authorization: Bearer s3cret "}, false},
                               {{"Authorization: Basic czNjcmV0"}, false},
                               {{"x-quillomarin-token: s3cre"}, false},
                               {{"x-quillomarin-token: wrong", "Authorization: Bearer s3cret"}, false},
                               {{"x-quillomarin-token: s3cr\xC3\xA9t", "Authorization: Bearer s3cret"}, true},
                               {{"x-quillomarin-token: s3cret", "x-quillomarin-token: other"}, true},
                               {{"x-quillomarin-token: other", "x-quillomarin-token: s3cret"}, false},
                           });
  // A refused client is logged as a session error; the server keeps serving.
  EXPECT_TRUE(s.process->wait_line(Stream::Err, [](const std::string& l) {
    return l == "[tessiva] session error: HTTP error: 401 Unauthorized";
  }));
  EXPECT_TRUE(s.process->running());
  EXPECT_NE(connect_ok(s.port, {{"x-quillomarin-token", "s3cret"}}), nullptr);
  // The token never shows in any output.
  EXPECT_EQ(s.process->output(Stream::Out).find("s3cret"), std::string::npos);
  EXPECT_EQ(s.process->output(Stream::Err).find("s3cret"), std::string::npos);
}

TEST(Handshake, WithoutTokenEveryUpgradeIsAccepted) {
  auto s = start_listening_server({});
  check_handshakes(s.port, {{{}, true}, {{"x-quillomarin-token: wrong"}, true}, {{"Authorization: Bearer x"}, true}});
}

TEST(Handshake, EmptyTokenOnLoopbackNeedsAnEmptyHeader) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_TOKEN", ""}}, {}});
  check_handshakes(s.port, {{{}, false}, {{"x-quillomarin-token:"}, true}, {{"Authorization: Bearer "}, true}});
}

TEST(Handshake, InvalidUpgradeFailsBeforeTheTokenCheck) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_TOKEN", "s3cret"}}, {}});
  const std::string res = raw_exchange(s.port, request_head({}, /*with_key=*/false));
  EXPECT_TRUE(res.starts_with("HTTP/1.1 400 ")) << res;
  EXPECT_EQ(res.find("unauthorized websocket client"), std::string::npos);
}

TEST(Handshake, DebugLines) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_DEBUG", "0"}, {"QUILLOMARIN_WS_TOKEN", "t"}}, {}});
  auto c = connect_ok(s.port, {{"x-quillomarin-token", "t"}});
  ASSERT_NE(c, nullptr);
  const std::string peer = "127.0.0.1:" + std::to_string(c->local_port());
  EXPECT_TRUE(s.process->wait_line(Stream::Err, [&](const std::string& l) { return l == "[tessiva] websocket handshake ok: " + peer; }));
  const auto lines = s.process->lines(Stream::Err);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[tessiva] accepted tcp peer: " + peer);
  EXPECT_EQ(lines[1], "[tessiva] websocket handshake start: " + peer);

  // A refused client: the start line, then the session error; never an "ok" line.
  const int fd = raw_connect(s.port);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string peer2 = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  const std::string req = request_head({});
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(s.process->wait_line_containing(Stream::Err, "session error: HTTP error: 401 Unauthorized"));
  ::close(fd);
  const auto after = s.process->lines(Stream::Err);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[3], "[tessiva] accepted tcp peer: " + peer2);
  EXPECT_EQ(after[4], "[tessiva] websocket handshake start: " + peer2);
  EXPECT_EQ(after[5], "[tessiva] session error: HTTP error: 401 Unauthorized");
}

TEST(Handshake, NoDebugLinesWithoutTheVariable) {
  auto s = start_listening_server({});
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->close());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST(Envelope, ConnectedEventIsTheFirstMessage) {
  auto s = start_listening_server({});
  auto c = connect_ok(s.port);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->next_text(), connected_event("127.0.0.1:" + std::to_string(c->local_port())));

  auto rs = start_listening_server(
      {{"--vendor", "RobStride", "--transport", "SocketCANFD", "--channel", "vcan3", "--model", "4340"}, {}, {}});
  auto c2 = connect_ok(rs.port);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->next_text(), connected_event("127.0.0.1:" + std::to_string(c2->local_port()), "robstride",
                                             "socketcanfd", "vcan3", "rs-00"));
}

TEST(Envelope, RepliesTable) {
  auto s = start_listening_server({});
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"op":"NOPE","req_id":7})", R"({"error":"unsupported op: nope","ok":false,"op":"nope","req_id":7})"},
      {R"({"op":"nope","req_id":null})", R"({"error":"unsupported op: nope","ok":false,"op":"nope","req_id":null})"},
      {R"({"op":"nope"})", R"({"error":"unsupported op: nope","ok":false,"op":"nope"})"},
      {R"({"req_id":{"b":[1.5,true],"a":"x"},"op":"Foo"})",
       R"({"error":"unsupported op: foo","ok":false,"op":"foo","req_id":{"a":"x","b":[1.5,true]}})"},
      {R"({"op":"P\u0130NG","req_id":"u"})",
       "{\"error\":\"unsupported op: pi\xCC\x87ng\",\"ok\":false,\"op\":\"pi\xCC\x87ng\",\"req_id\":\"u\"}"},
      {R"({"op":"\u03a3\u0391\u03a3"})",
       "{\"error\":\"unsupported op: \xCF\x83\xCE\xB1\xCF\x82\",\"ok\":false,\"op\":\"\xCF\x83\xCE\xB1\xCF\x82\"}"},
      {R"({})", R"({"error":"unsupported op: ","ok":false,"op":""})"},
      {R"([1,2])", R"({"error":"unsupported op: ","ok":false,"op":""})"},
      {R"({"op":5,"req_id":1})", R"({"error":"unsupported op: ","ok":false,"op":"","req_id":1})"},
      {R"("op")", R"({"error":"unsupported op: ","ok":false,"op":""})"},
      {R"({"op":"a\"b\\c\n"})", R"({"error":"unsupported op: a\"b\\c\n","ok":false,"op":"a\"b\\c\n"})"},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(c->send_text(cs.request));
    EXPECT_EQ(c->next_text(), cs.reply) << cs.request;
  }
}

TEST(Envelope, InvalidJson) {
  auto s = start_listening_server({});
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  for (std::string bad : {std::string("hello"), std::string("{\"op\":"), std::string(""), std::string(200, '[')}) {
    ASSERT_TRUE(c->send_text(bad));
    const std::string reply = c->next_text();
    EXPECT_TRUE(reply.starts_with(R"({"error":"invalid json: )")) << reply;
    EXPECT_TRUE(reply.ends_with(R"(","ok":false})")) << reply;
    EXPECT_GT(reply.size(), std::string(R"({"error":"invalid json: ","ok":false})").size());
  }
  // The connection goes on.
  ASSERT_TRUE(c->send_text(R"({"op":"x","req_id":1})"));
  EXPECT_EQ(c->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x","req_id":1})");
}

TEST(Envelope, PingGetsExactlyOnePongAndBinaryNothing) {
  auto s = start_listening_server({});
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->ping("abc\x01"));
  WsEvent e = c->next();
  EXPECT_EQ(e.kind, WsEvent::Kind::Pong);
  EXPECT_EQ(e.data, "abc\x01");
  ASSERT_TRUE(c->send_binary(std::string("\x00\x01{\"op\":\"ping\"}", 15)));
  ASSERT_TRUE(c->send_binary(R"({"op":"ping","req_id":1})"));
  e = c->next(300ms);
  EXPECT_EQ(e.kind, WsEvent::Kind::Timeout) << kind_name(e.kind) << " " << e.data;
  // Still served afterwards, in order.
  ASSERT_TRUE(c->send_text(R"({"op":"a"})"));
  EXPECT_EQ(c->next_text(), R"({"error":"unsupported op: a","ok":false,"op":"a"})");
}

TEST(Envelope, PipelinedRequestsAreAnsweredInOrder) {
  auto s = start_listening_server({});
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(c->send_text(R"({"op":"x","req_id":)" + std::to_string(i) + "}"));
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(c->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x","req_id":)" + std::to_string(i) + "}");
}

// ---------------------------------------------------------------------------------------------
// Ends of a session

TEST(SessionEnd, CloseEndsCleanlyWithoutALogLine) {
  auto s = start_listening_server({});
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  // The server answers the closing handshake and sends nothing more.
  ASSERT_TRUE(c->close());
  const WsEvent after = c->next(500ms);
  EXPECT_NE(after.kind, WsEvent::Kind::Text) << after.data;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u);  // the banner only
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

TEST(SessionEnd, AbruptDisconnectsAreLoggedAsClosed) {
  auto s = start_listening_server({});
  auto fin = connect_ready(s.port);
  ASSERT_NE(fin, nullptr);
  fin->drop_fin();
  EXPECT_TRUE(s.process->wait_line(Stream::Out, [](const std::string& l) {
    return l.starts_with("[tessiva] session closed: ws recv error: ");
  }));
  auto rst = connect_ready(s.port);
  ASSERT_NE(rst, nullptr);
  rst->drop_rst();
  EXPECT_TRUE(s.process->wait_line(Stream::Out, [](const std::string& l) {
    return l.starts_with("[tessiva] session closed: ws recv error: ") && lower(l).find("reset") != std::string::npos;
  }));
  // A client that leaves in the middle of its upgrade request.
  const int fd = raw_connect(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  ::close(fd);
  EXPECT_TRUE(s.process->wait_line(Stream::Out, [](const std::string& l) {
    return l.starts_with("[tessiva] session closed: Handshake not finished");
  }));
  EXPECT_EQ(s.process->output(Stream::Err), "");
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Independence of connections and resilience of the accept loop

// Bytes the server has written towards `client_port` that the client has not taken yet (the
// sender's queue in /proc/net/tcp), or -1 when no such connection is listed.
long server_send_queue(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto port_of = [](const std::string& addr) { return std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16); };
    if (port_of(local) != server_port || port_of(remote) != client_port) continue;
    return static_cast<long>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
  }
  return -1;
}


TEST(Connections, ASlowReaderDoesNotDelayOthers) {
  // The slow client takes nothing for as long as the fast one needs on a loaded machine; it must
  // not be taken for a silent one meanwhile.
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_IDLE_TIMEOUT_MS", "600000"}}, {}});
  // A raw client with a receive window of a few KiB, which reads only when told to: the server's
  // replies to it back up at once.
  RawWs slow(s.port, /*receive_buffer=*/4096);
  auto fast = connect_ready(s.port);
  ASSERT_NE(fast, nullptr);
  // Six replies of 2 MiB each (a request may hold at most 1 MiB; the reply echoes its long op
  // twice) to a client whose receive window is a few KiB: the server is stuck writing the first
  // one until the client reads. The requests are sent from a thread of their own, because the
  // server reads the next request only once the previous reply is out.
  const std::string big(1024 * 1024 - 64, 'z');
  const std::string request = R"({"op":")" + big + R"(","req_id":"r"})";
  ASSERT_LE(request.size(), 1024u * 1024u);
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < 6; ++i) slow.send_text(request);  // throws when the server stops taking them
    return 6;
  });
  // The server has output waiting that the client does not take: from now on it is stuck in
  // that write. Parsing and building a reply takes a while on a loaded machine, hence the wait.
  const auto writing_by = std::chrono::steady_clock::now() + 60s;
  while (server_send_queue(s.port, slow.local_port()) < 4096 && std::chrono::steady_clock::now() < writing_by)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(server_send_queue(s.port, slow.local_port()), 4096) << "the server never got stuck writing";
  // Were the fast client's replies queued behind that write, none would come before the slow
  // client reads, which it does only after the loop. How fast each comes depends on the machine.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(fast->send_text(R"({"op":"y"})"));
    ASSERT_EQ(fast->next_text(10s), R"({"error":"unsupported op: y","ok":false,"op":"y"})");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(slow.next_text(120s).find(R"("event":"connected")"), std::string::npos);
  const std::string reply = R"({"error":"unsupported op: )" + big + R"(","ok":false,"op":")" + big + R"(","req_id":"r"})";
  for (int i = 0; i < 6; ++i) {
    const std::string text = slow.next_text(120s);
    EXPECT_TRUE(text == reply) << i << ": " << text.size() << " bytes, starting " << text.substr(0, 40);
  }
  EXPECT_EQ(sent.get(), 6);
}

TEST(Connections, DescriptorExhaustionDoesNotEndTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime checks memory through a pipe of its own; out of descriptors that check
  // fails and it reports an error that is not there.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  // The limit is lowered on the running server: one started with 32 descriptors lowers its caps
  // to what they hold, and never runs out.
  auto s = start_listening_server({});
  const rlimit lim{32, 32};
  ASSERT_EQ(::prlimit(s.process->pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<WsClient>> clients;
  int refused = 0;
  for (int i = 0; i < 16 && refused < 2; ++i) {
    auto c = WsClient::connect(s.port, {}, nullptr, "127.0.0.1", 1s);
    if (c) clients.push_back(std::move(c));
    else ++refused;
  }
  ASSERT_GT(refused, 0) << "the descriptor limit was never reached";
  // Either accept itself fails (logged, retried after a pause) or the new connection cannot get
  // its event loop (that client alone is dropped).
  EXPECT_TRUE(s.process->wait_line(Stream::Err, [](const std::string& l) {
    return l == "[tessiva] accept failed: Too many open files (os error 24); retrying" ||
           l == "[tessiva] session error: connection setup failed: Too many open files (os error 24)";
  }));
  EXPECT_TRUE(s.process->running()) << s.process->output(Stream::Err);
  // Once descriptors are free again, new clients are served.
  for (auto& c : clients) c->drop_fin();
  clients.clear();
  std::unique_ptr<WsClient> again;
  for (int i = 0; i < 20 && !again; ++i) {
    std::this_thread::sleep_for(100ms);
    again = WsClient::connect(s.port, {}, nullptr, "127.0.0.1", 1s);
  }
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  EXPECT_TRUE(s.process->running());
}

}  // namespace
}  // namespace tessiva_test
