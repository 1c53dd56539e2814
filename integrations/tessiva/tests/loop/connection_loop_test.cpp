// The connection loop of the real tessiva program at its edges: requests pipelined in front of a
// close message, a protocol error or an oversized message; a client that ends its connection and
// keeps its socket, reading nothing; a client that resets while an op waits on the bus or while a
// push waits to be written; a client that goes silent, or answers only pings; and the motion
// frames after an op that held the loop for longer than many tick periods. The bus is the Damiao
// serial bridge simulated on a pseudo-terminal, so the frames and the port's owner can be watched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/eventually.hpp"
#include "test_support/pty_bridge.hpp"
#include "test_support/sanitizers.hpp"
#include "tessiva_tests/raw_ws.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace tessiva_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;

std::string text_frame(const Json& j) { return client_frame(kText, j.dump()); }
std::string close_frame() { return client_frame(kClose, std::string("\x03\xE8", 2)); }  // 1000, normal

// The header of a masked binary frame that announces 2^40 bytes: more than any message limit.
std::string oversized_header() {
  std::string f = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((std::uint64_t{1} << 40) >> shift));
  f.append("\x12\x34\x56\x78", 4);
  return f;
}

// The next message's JSON, skipping nothing; null when it is not a text frame.
// The next text message as JSON (null for anything else). A ping of the server is passed over
// unanswered: a client quiet for half its idle time may be pinged before the reply it waits for.
Json next_json(RawWs& ws, std::chrono::milliseconds timeout = 10s) {
  const auto until = Clock::now() + timeout;
  ServerFrame f = ws.next(timeout);
  while (f.kind == ServerFrame::Kind::Frame && f.opcode == kPing && Clock::now() < until)
    f = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  if (f.kind != ServerFrame::Kind::Frame || f.opcode != kText) return Json();
  return Json::parse(f.payload, nullptr, false);
}

// True while the process has the file at `path` open (the serial port of a session's bus).
bool holds_open(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec) == path) return true;
  }
  return false;
}

// What another program finds: the port can be opened and locked for exclusive use (the lock
// every serial bus of this project takes).
bool can_lock_exclusively(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

bool is_disable(const test_support::CanFrame& f) {
  return test_support::describe(f) == "001#FF FF FF FF FF FF FF FD";
}

// An MIT command to motor 1: any frame to its ID that is not one of the FF x7 service frames.
bool is_mit_command(const test_support::CanFrame& f) {
  if (f.arbitration_id != 0x001 || f.dlc != 8) return false;
  for (int i = 0; i < 7; ++i)
    if (f.data[static_cast<std::size_t>(i)] != 0xFF) return true;
  return false;
}

std::size_t count_mit(const test_support::PtyBridge& bridge) {
  std::size_t n = 0;
  for (const auto& f : bridge.received_frames()) n += is_mit_command(f);
  return n;
}

// Entries of a directory of the process in /proc ("fd": its descriptors, "task": its threads).
std::size_t proc_entries(pid_t pid, const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A Damiao 4310 (ID 1, feedback 0x11) behind the simulated serial bridge.
struct DamiaoOnBridge {
  std::unique_ptr<test_support::PtyBridge> bridge = test_support::PtyBridge::open();
  std::shared_ptr<test_support::SimDamiaoMotor> motor = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  DamiaoOnBridge() { bridge->attach(motor); }

  Json target(int req_id) const {
    return {{"op", "set_target"}, {"vendor", "damiao"},  {"transport", "dm-serial"}, {"serial_port", bridge->path()},
            {"model", "4310"},    {"motor_id", 1},       {"feedback_id", 0x11},      {"req_id", req_id}};
  }
};

// The server is started before the bridge is opened, so that it does not inherit the test's
// own descriptors of the pseudo-terminal: the only descriptor it has on the port is then its
// bus's, and whether it still holds the port can be read from its descriptor table.
ListeningServer start(std::vector<std::string> args = {}) { return start_listening_server({std::move(args), {}, {}}); }

// The reply to a request with this req_id, skipping pushes; null when none came.
Json reply_to(WsClient& c, int req_id, std::chrono::milliseconds timeout = 10s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const WsEvent e = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (e.kind != WsEvent::Kind::Text) return Json();
    Json j = Json::parse(e.data, nullptr, false);
    if (j.is_object() && j.value("req_id", -1) == req_id) return j;
  }
  return Json();
}

Json call(WsClient& c, Json request, int req_id) {
  request["req_id"] = req_id;
  EXPECT_TRUE(c.send_text(request.dump()));
  return reply_to(c, req_id);
}

std::unique_ptr<WsClient> client_of(const ListeningServer& s) {
  std::string err;
  auto c = WsClient::connect(s.port, {}, &err);
  if (!c) throw std::runtime_error("connect failed: " + err);
  EXPECT_NE(c->next_text().find(R"("event":"connected")"), std::string::npos);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Every request read before the end of the connection gets its reply

TEST(PipelinedThenEnd, EveryReplyGoesOutBeforeTheServersClose) {
  struct Case {
    const char* name;
    std::string trailer;     // what follows the requests in the same write
    int close_code;          // of the server's close frame
    const char* log_line;    // the session-end line on standard output; none for a close message
    bool pong = false;       // a ping frame stands before the trailer's close message
  };
  const Case cases[] = {
      {"close message", close_frame(), 1000, nullptr, false},
      {"ping then close message", client_frame(kPing, "p1") + close_frame(), 1000, nullptr, /*pong=*/true},
      {"unmasked frame", client_frame(kText, R"({"op":"ping"})", /*masked=*/false), 1002,
       "[tessiva] session closed: ws recv error: The WebSocket frame was unmasked", false},
      {"oversized message", oversized_header(), 1009,
       "[tessiva] session closed: ws recv error: The WebSocket message exceeded the locally configured limit", false},
  };
  for (const auto& c : cases) {
    for (int requests : {1, 50}) {
      // A few rounds each: the lost reply came from a race that the old loop lost every time, but
      // a sound loop must win it every time too.
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(requests) + " requests, round " +
                     std::to_string(round));
        auto s = start();
        RawWs ws(s.port);
        ASSERT_EQ(next_json(ws).value("event", ""), "connected");
        std::string burst;
        for (int i = 0; i < requests; ++i) burst += text_frame({{"op", "ping"}, {"req_id", i}});
        ws.send_bytes(burst + c.trailer);
        for (int i = 0; i < requests; ++i) {
          const Json r = next_json(ws);
          ASSERT_TRUE(r.is_object()) << "reply " << i << " missing";
          EXPECT_EQ(r.value("op", ""), "ping");
          ASSERT_EQ(r.value("req_id", -1), i);
        }
        ServerFrame f = ws.next();
        if (c.pong) {
          // The client's ping is answered in its place in the stream, after the replies.
          EXPECT_EQ(f.opcode, kPong);
          EXPECT_EQ(f.payload, "p1");
          f = ws.next();
        }
        ASSERT_EQ(f.kind, ServerFrame::Kind::Frame);
        EXPECT_EQ(f.opcode, kClose);
        EXPECT_EQ(close_code(f), c.close_code);
        EXPECT_EQ(ws.next().kind, ServerFrame::Kind::Eof);  // nothing after the close frame
        ws.close_fin();
        if (c.log_line != nullptr) {
          EXPECT_TRUE(s.process->wait_line(Stream::Out, [&](const std::string& l) { return l == c.log_line; }))
              << s.process->output(Stream::Out);
        } else {
          std::this_thread::sleep_for(100ms);
          EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u) << s.process->output(Stream::Out);  // the banner
        }
        EXPECT_EQ(s.process->output(Stream::Err), "");
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A close message releases the bus at once

TEST(CloseMessage, EndsTheSessionWhileTheClientKeepsItsSocket) {
  // The close message comes after the replies, or in the same write as the requests: then every
  // one of them is still carried out and answered before the server closes.
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "close pipelined with the requests" : "close after the replies");
    auto s = start();
    DamiaoOnBridge d;
    RawWs ws(s.port);
    ASSERT_EQ(next_json(ws).value("event", ""), "connected");
    const Json enable = {{"op", "enable"}, {"req_id", 2}};
    const Json mit = {{"op", "mit"}, {"pos", 0.5}, {"kp", 5}, {"kd", 0.2}, {"continuous", true}, {"req_id", 3}};
    const std::string requests = text_frame(d.target(1)) + text_frame(enable) + text_frame(mit);
    auto sent_close = Clock::now();
    ws.send_bytes(pipelined ? requests + close_frame() : requests);
    for (int id = 1; id <= 3; ++id) {
      const Json r = next_json(ws);
      ASSERT_TRUE(r.is_object()) << "reply " << id << " missing";
      EXPECT_EQ(r.value("req_id", -1), id) << r.dump();
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
    }
    EXPECT_EQ(d.motor->status(), 1);  // enabled
    if (!pipelined) {
      ASSERT_TRUE(eventually([&] { return count_mit(*d.bridge) >= 3; }));  // the command is being re-sent
      sent_close = Clock::now();
      ws.send_bytes(close_frame());
    }
    ServerFrame f = ws.next();
    ASSERT_EQ(f.kind, ServerFrame::Kind::Frame);
    EXPECT_EQ(f.opcode, kClose);
    EXPECT_EQ(close_code(f), 1000);

    // The socket stays open on this side. The server lets go of the serial port now, not when
    // its closing handshake gives up waiting for this client after 5 s.
    ASSERT_TRUE(eventually([&] { return !holds_open(s.process->pid(), d.bridge->path()); }, 10s));
    EXPECT_LT(Clock::now() - sent_close, 3s);
    EXPECT_TRUE(can_lock_exclusively(d.bridge->path()));
    // Closed, not shut down: no disable frame, and the motor is still enabled.
    std::this_thread::sleep_for(50ms);  // the bridge decodes what was written last
    for (const auto& frame : d.bridge->received_frames()) EXPECT_FALSE(is_disable(frame));
    EXPECT_EQ(d.motor->status(), 1);
    EXPECT_GE(count_mit(*d.bridge), 1u);

    // An ordinary end: no session-end line, whenever the client finally leaves.
    ws.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u) << s.process->output(Stream::Out);
    EXPECT_EQ(s.process->output(Stream::Err), "");
  }
}

TEST(CloseMessage, ArrivesWhilePushesAreGoingOut) {
  // State pushes every 5 ms: the close message is read while pushes are being written beside the
  // read. The push in flight may finish; nothing is written after the server's close frame, and
  // the end is an ordinary one every time.
  auto s = start({"--dt-ms", "1"});
  DamiaoOnBridge d;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RawWs ws(s.port);
    ASSERT_EQ(next_json(ws).value("event", ""), "connected");
    ws.send_bytes(text_frame(d.target(1)) + text_frame({{"op", "enable"}, {"req_id", 2}}) +
                  text_frame({{"op", "state_stream"}, {"enabled", true}, {"req_id", 3}}));
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(next_json(ws).value("req_id", -1), id);
    ASSERT_EQ(next_json(ws).value("type", ""), "state");
    ws.send_bytes(close_frame());
    ServerFrame f;
    int pushes = 0;
    while ((f = ws.next()).kind == ServerFrame::Kind::Frame && f.opcode == kText) {
      ASSERT_EQ(Json::parse(f.payload).value("type", ""), "state") << f.payload;
      ASSERT_LT(++pushes, 1000);
    }
    ASSERT_EQ(f.kind, ServerFrame::Kind::Frame);
    EXPECT_EQ(f.opcode, kClose);
    EXPECT_EQ(close_code(f), 1000);
    EXPECT_EQ(ws.next().kind, ServerFrame::Kind::Eof);
    ASSERT_TRUE(eventually([&] { return !holds_open(s.process->pid(), d.bridge->path()); }));
    ws.close_fin();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u) << s.process->output(Stream::Out);
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

// ---------------------------------------------------------------------------------------------
// A client that goes away during an op

TEST(GoneDuringAnOp, TheBusIsFreeAsSoonAsTheOpEnds) {
  struct Case {
    const char* name;
    void (*leave)(WsClient&);
    const char* log_line;  // on standard output: an ordinary disconnect, found by a receive
  };
  const Case cases[] = {
      {"reset", [](WsClient& c) { c.drop_rst(); }, "[tessiva] session closed: ws recv error: Connection reset by peer"},
      {"end of stream", [](WsClient& c) { c.drop_fin(); }, "[tessiva] session closed: ws recv error: End of file"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto s = start();
    DamiaoOnBridge d;
    auto a = client_of(s);
    ASSERT_EQ(call(*a, d.target(0), 0).value("ok", false), true);
    ASSERT_EQ(call(*a, {{"op", "enable"}}, 1).value("ok", false), true);
    ASSERT_TRUE(holds_open(s.process->pid(), d.bridge->path()));

    // A register read that the motor leaves unanswered would hold the connection for its
    // time-out; the client's leaving ends its wait.
    d.motor->skip_register_reads(1000);
    const auto sent = Clock::now();
    const Json read = {{"op", "get_register_f32"}, {"rid", 0x15}, {"timeout_ms", 20000}, {"req_id", 2}};
    ASSERT_TRUE(a->send_text(read.dump()));
    std::this_thread::sleep_for(300ms);
    cs.leave(*a);

    ASSERT_TRUE(eventually([&] { return !holds_open(s.process->pid(), d.bridge->path()); }, 15s));
    const auto released = Clock::now() - sent;
    EXPECT_GE(released, 300ms);   // the op ran until its client left
    EXPECT_LT(released, 4500ms);  // not to its own time-out, and nothing after it keeps the port
    EXPECT_TRUE(s.process->wait_line(Stream::Out, [&](const std::string& l) { return l == cs.log_line; }))
        << s.process->output(Stream::Out);
    EXPECT_EQ(s.process->output(Stream::Err), "");

    // Another client gets the bridge and the motor.
    d.motor->skip_register_reads(0);
    auto b = client_of(s);
    ASSERT_EQ(call(*b, d.target(3), 3).value("ok", false), true);
    const Json r = call(*b, {{"op", "get_register_f32"}, {"rid", 0x15}}, 4);
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
  }
}

// A reset met while a push waits to be written. The client pings and reads nothing, so the
// server's answer to a ping (written by its read) gets stuck once the buffers are full; the
// pushes that fall due then wait behind it. The reset ends both, and the log says what the read
// met: an ordinary reset, not the "Operation canceled" of the push the library turned away.
TEST(GoneWhileAPushWaits, TheResetIsLoggedAsAReset) {
  auto s = start({"--dt-ms", "20"});
  DamiaoOnBridge d;
  RawWs ws(s.port, /*receive_buffer=*/4096);
  ASSERT_EQ(next_json(ws).value("event", ""), "connected");
  ws.send_bytes(text_frame(d.target(1)) + text_frame({{"op", "enable"}, {"req_id", 2}}) +
                text_frame({{"op", "state_stream"}, {"enabled", true}, {"req_id", 3}}));
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(next_json(ws).value("req_id", -1), id);

  std::string pings;
  for (int i = 0; i < 64; ++i) pings += client_frame(kPing, std::string(125, 'p'));
  std::string_view rest;
  auto last_taken = Clock::now();
  for (const auto limit = Clock::now() + 30s; Clock::now() - last_taken < 500ms;) {
    ASSERT_LT(Clock::now(), limit) << "the server never stopped taking pings";
    if (rest.empty()) rest = pings;
    const std::size_t n = ws.send_now(rest);
    rest.remove_prefix(n);
    if (n > 0) last_taken = Clock::now();
    else std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);  // pushes fall due and wait
  ws.reset();
  EXPECT_TRUE(s.process->wait_line(Stream::Out, [](const std::string& l) {
    return l == "[tessiva] session closed: ws recv error: Connection reset by peer";
  })) << s.process->output(Stream::Out) << s.process->output(Stream::Err);
  EXPECT_EQ(s.process->output(Stream::Err), "");
  EXPECT_TRUE(eventually([&] { return !holds_open(s.process->pid(), d.bridge->path()); }));
}

// ---------------------------------------------------------------------------------------------
// Every end of a connection lets go of the session at once, and of its thread and descriptors
// within seconds, whatever the client does afterwards

// The target, enable and a continuous MIT command to motor 1, all answered, and the command seen
// on the bridge.
void drive_continuously(RawWs& ws, const DamiaoOnBridge& d) {
  ws.send_bytes(text_frame(d.target(1)) + text_frame({{"op", "enable"}, {"req_id", 2}}) +
                text_frame({{"op", "mit"}, {"pos", 0.5}, {"kp", 5}, {"kd", 0.2}, {"continuous", true}, {"req_id", 3}}));
  for (int id = 1; id <= 3; ++id) {
    const Json r = next_json(ws);
    ASSERT_EQ(r.value("req_id", -1), id) << r.dump();
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  }
  ASSERT_TRUE(eventually([&] { return count_mit(*d.bridge) >= 3; }));
}

// Once the server has let go of the port: another program can lock it, no command goes out any
// more, and the bus was closed, not shut down (no disable frame; the motor is still enabled).
void expect_released_quietly(const DamiaoOnBridge& d) {
  EXPECT_TRUE(can_lock_exclusively(d.bridge->path()));
  std::this_thread::sleep_for(50ms);  // the bridge decodes what was written last
  const std::size_t commands = count_mit(*d.bridge);
  std::this_thread::sleep_for(300ms);  // 15 tick periods
  EXPECT_EQ(count_mit(*d.bridge), commands);
  for (const auto& frame : d.bridge->received_frames()) EXPECT_FALSE(is_disable(frame));
  EXPECT_EQ(d.motor->status(), 1);
}

TEST(ProtocolError, ReleasesTheSessionWhileTheClientKeepsItsSocketAndReadsNothing) {
  struct Case {
    const char* name;
    std::string trailer;
    int close_code;
    const char* log_line;
  };
  const Case cases[] = {
      {"unmasked frame", client_frame(kText, R"({"op":"ping"})", /*masked=*/false), 1002,
       "[tessiva] session closed: ws recv error: The WebSocket frame was unmasked"},
      {"oversized message", oversized_header(), 1009,
       "[tessiva] session closed: ws recv error: The WebSocket message exceeded the locally configured limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start();
    DamiaoOnBridge d;
    RawWs ws(s.port);
    ASSERT_EQ(next_json(ws).value("event", ""), "connected");
    drive_continuously(ws, d);
    ASSERT_TRUE(holds_open(s.process->pid(), d.bridge->path()));

    const auto sent = Clock::now();
    ws.send_bytes(c.trailer);
    // The client now reads nothing and keeps its socket open; the server is done with it anyway.
    ASSERT_TRUE(eventually([&] { return !holds_open(s.process->pid(), d.bridge->path()); }, 15s));
    EXPECT_LT(Clock::now() - sent, 3s);
    expect_released_quietly(d);

    // What was waiting for the client: the server's close frame, then the end of the stream.
    ServerFrame f = ws.next();
    ASSERT_EQ(f.kind, ServerFrame::Kind::Frame);
    EXPECT_EQ(f.opcode, kClose);
    EXPECT_EQ(close_code(f), c.close_code);
    EXPECT_EQ(ws.next().kind, ServerFrame::Kind::Eof);
    // The connection is over once the client closes its end too.
    ws.close_fin();
    EXPECT_TRUE(s.process->wait_line(Stream::Out, [&](const std::string& l) { return l == c.log_line; }))
        << s.process->output(Stream::Out);
    EXPECT_EQ(s.process->output(Stream::Err), "");
  }
}

// A scan on a thread of its own goes the one road too: the session lets go of its port before the
// scan's thread starts, and the client gets the scan's progress and reply, with its "req_id", then
// the answers to what it sent meanwhile. The scan is refused once it has reported its start (the
// session's transport, dm-serial, is Damiao's alone), so it probes nothing.
TEST(ScanOnItsOwnThread, TheSessionsPortIsReleasedFirstAndTheScanAnswersAsAlways) {
  auto s = start();
  DamiaoOnBridge d;
  RawWs ws(s.port);
  ASSERT_EQ(next_json(ws).value("event", ""), "connected");
  drive_continuously(ws, d);
  ASSERT_TRUE(holds_open(s.process->pid(), d.bridge->path()));

  // A RobStride scan whose batch list names Damiao may probe the session's vendor.
  ws.send_bytes(text_frame({{"op", "Scan"},
                            {"vendor", "robstride"},
                            {"vendors", {"damiao"}},
                            {"start_id", 1},
                            {"end_id", 2},
                            {"feedback_ids", {253}},
                            {"timeout_ms", 20},
                            {"model", "rs-00"},
                            {"req_id", 4}}) +
                text_frame({{"op", "nope"}, {"req_id", 5}}));
  const std::string expected[] = {
      R"({"data":{"end_id":2,"feedback_ids":[253],"model":"rs-00","phase":"start","probe_timeout_ms":20,)"
      R"("start_id":1,"vendor":"robstride"},"op":"scan","req_id":4,"type":"scan_progress"})",
      R"({"error":"transport dm-serial is damiao-only","ok":false,"op":"scan","req_id":4})",
      R"({"error":"unsupported op: nope","ok":false,"op":"nope","req_id":5})",
  };
  for (const std::string& text : expected) {
    const ServerFrame f = ws.next(10s);
    ASSERT_EQ(f.kind, ServerFrame::Kind::Frame);
    EXPECT_EQ(f.opcode, kText);
    EXPECT_EQ(f.payload, text);
    // Released before the scan's thread ran, so already by its first event.
    EXPECT_FALSE(holds_open(s.process->pid(), d.bridge->path()));
  }
  expect_released_quietly(d);
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

TEST(EveryEnd, ThreadsAndDescriptorsGoBackWhileTheClientsLinger) {
  auto s = start();
  const pid_t pid = s.process->pid();
  const std::size_t threads = proc_entries(pid, "task");
  const std::size_t descriptors = proc_entries(pid, "fd");

  // Ten clients of each kind end their connection, then keep their sockets and read nothing.
  const std::string trailers[] = {close_frame(), client_frame(kText, R"({"op":"ping"})", /*masked=*/false),
                                  oversized_header()};
  std::vector<std::unique_ptr<RawWs>> clients;
  for (const auto& trailer : trailers)
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<RawWs>(s.port));
      ASSERT_EQ(next_json(*clients.back()).value("event", ""), "connected");
      clients.back()->send_bytes(text_frame({{"op", "ping"}, {"req_id", i}}) + trailer);
    }
  const auto sent = Clock::now();
  EXPECT_GT(proc_entries(pid, "task"), threads);

  // A sanitizer's own thread, started beside the first connection's, stays.
  ASSERT_TRUE(eventually(
      [&] {
        return proc_entries(pid, "task") <= threads + test_support::kSanitizerThreads &&
               proc_entries(pid, "fd") == descriptors;
      },
      30s))
      << proc_entries(pid, "task") << " threads (" << threads << " before), " << proc_entries(pid, "fd")
      << " descriptors (" << descriptors << " before)";
  EXPECT_LT(Clock::now() - sent, 12s);
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

// ---------------------------------------------------------------------------------------------
// A peer that answers nothing is lost; silence counts only while the server waits for the client

ListeningServer start_with_idle_time(const char* ms, std::vector<std::string> args = {}) {
  return start_listening_server({std::move(args), {{"QUILLOMARIN_WS_IDLE_TIMEOUT_MS", ms}}, {}});
}

TEST(SilentPeer, IsPingedAndThenEndsLikeALostOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Json last_request;  // after the continuous command, before the client goes silent
  };
  const Case cases[] = {
      {"continuous command", {}, {{"op", "ping"}, {"req_id", 4}}},
      {"state pushes it never reads", {"--dt-ms", "1"}, {{"op", "state_stream"}, {"enabled", true}, {"req_id", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start_with_idle_time("1000", c.args);
    DamiaoOnBridge d;
    RawWs ws(s.port);
    ASSERT_EQ(next_json(ws).value("event", ""), "connected");
    drive_continuously(ws, d);
    const auto last_request = Clock::now();
    ws.send_bytes(text_frame(c.last_request));
    ASSERT_EQ(next_json(ws).value("req_id", -1), 4);

    ASSERT_TRUE(eventually([&] { return !holds_open(s.process->pid(), d.bridge->path()); }, 15s));
    const auto released = Clock::now() - last_request;
    EXPECT_GE(released, 1000ms);
    EXPECT_LT(released, 6s);
    expect_released_quietly(d);
    EXPECT_TRUE(s.process->wait_line(Stream::Out, [](const std::string& l) {
      return l == "[tessiva] session closed: ws recv error: peer did not answer for 1s";
    })) << s.process->output(Stream::Out);
    EXPECT_EQ(s.process->output(Stream::Err), "");

    // Half-way through the silence the server asked with a ping (empty), then dropped the
    // connection without a close frame: nothing answers one on a dead link.
    ServerFrame f;
    while ((f = ws.next()).kind == ServerFrame::Kind::Frame && f.opcode == kText) {
    }
    ASSERT_EQ(f.kind, ServerFrame::Kind::Frame);
    EXPECT_EQ(f.opcode, kPing);
    EXPECT_EQ(f.payload, "");
    while ((f = ws.next()).kind == ServerFrame::Kind::Frame && f.opcode == kText) {
    }
    EXPECT_EQ(f.kind, ServerFrame::Kind::Eof) << "opcode " << int(f.opcode);
  }
}

TEST(SilentPeer, AClientThatNeverReadsItsRepliesIsLost) {
  // Replies of 2 MiB to a client whose receive window is a few KiB: the server is stuck writing
  // the first, reads nothing more from it and hears nothing either.
  auto s = start_with_idle_time("1000");
  DamiaoOnBridge d;
  RawWs ws(s.port, /*receive_buffer=*/4096);
  ASSERT_EQ(next_json(ws).value("event", ""), "connected");
  drive_continuously(ws, d);
  const std::string big(1024 * 1024 - 64, 'z');
  const std::string request = R"({"op":")" + big + R"(","req_id":"r"})";
  auto sender = std::async(std::launch::async, [&] {
    try {
      for (int i = 0; i < 6; ++i) ws.send_text(request);
    } catch (const std::runtime_error&) {
      // the server dropped the connection before taking them all
    }
  });
  ASSERT_TRUE(eventually([&] { return !holds_open(s.process->pid(), d.bridge->path()); }, 30s));
  expect_released_quietly(d);
  EXPECT_TRUE(s.process->wait_line(Stream::Out, [](const std::string& l) {
    return l == "[tessiva] session closed: ws recv error: peer did not answer for 1s";
  })) << s.process->output(Stream::Out);
  sender.get();
}

// The idle time is 2 s here, so that a test thread held up on a loaded machine still answers in time.
TEST(SilentPeer, APeerThatAnswersPingsKeepsItsCommandGoing) {
  auto s = start_with_idle_time("2000");
  DamiaoOnBridge d;
  RawWs ws(s.port);
  ASSERT_EQ(next_json(ws).value("event", ""), "connected");
  drive_continuously(ws, d);

  // Three idle times with nothing from the client but its pongs.
  int pings = 0;
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) {
    const ServerFrame f = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (f.kind == ServerFrame::Kind::Timeout) break;
    ASSERT_EQ(f.kind, ServerFrame::Kind::Frame);
    ASSERT_EQ(f.opcode, kPing) << f.payload;
    ws.send_bytes(client_frame(kPong, f.payload));
    ++pings;
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(holds_open(s.process->pid(), d.bridge->path()));
  const std::size_t commands = count_mit(*d.bridge);
  EXPECT_TRUE(eventually([&] { return count_mit(*d.bridge) >= commands + 3; }));
  ws.send_bytes(text_frame({{"op", "ping"}, {"req_id", 9}}));
  EXPECT_EQ(next_json(ws).value("req_id", -1), 9);
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u) << s.process->output(Stream::Out);  // the banner
}

TEST(SilentPeer, AWebSocketLibraryAnswersPingsByItself) {
  auto s = start_with_idle_time("2000");
  DamiaoOnBridge d;
  auto c = client_of(s);
  ASSERT_EQ(call(*c, d.target(0), 0).value("ok", false), true);
  ASSERT_EQ(call(*c, {{"op", "enable"}}, 1).value("ok", false), true);
  ASSERT_EQ(call(*c, {{"op", "mit"}, {"pos", 0.5}, {"kp", 5}, {"kd", 0.2}, {"continuous", true}}, 2).value("ok", false),
            true);
  // The client reads (and so answers pings) but sends nothing for three idle times.
  EXPECT_EQ(c->next(6s).kind, WsEvent::Kind::Timeout);
  EXPECT_TRUE(holds_open(s.process->pid(), d.bridge->path()));
  const std::size_t commands = count_mit(*d.bridge);
  EXPECT_TRUE(eventually([&] { return count_mit(*d.bridge) >= commands + 3; }));
  EXPECT_EQ(call(*c, {{"op", "ping"}}, 3).value("ok", false), true);
}

TEST(SilentPeer, ALongOpIsNoSilence) {
  // The op waits two and a half idle times for an answer that never comes; the client, waiting
  // for its reply, sends nothing meanwhile.
  auto s = start_with_idle_time("1000");
  DamiaoOnBridge d;
  RawWs ws(s.port);
  ASSERT_EQ(next_json(ws).value("event", ""), "connected");
  drive_continuously(ws, d);
  d.motor->skip_register_reads(1000);
  const auto sent = Clock::now();
  ws.send_bytes(text_frame({{"op", "get_register_f32"}, {"rid", 0x15}, {"timeout_ms", 2500}, {"req_id", 4}}));
  const Json r = next_json(ws);
  EXPECT_GE(Clock::now() - sent, 2500ms);
  EXPECT_EQ(r.value("req_id", -1), 4) << r.dump();
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  // The connection goes on.
  ws.send_bytes(text_frame({{"op", "ping"}, {"req_id", 5}}));
  const Json p = next_json(ws);
  EXPECT_EQ(p.value("req_id", -1), 5) << p.dump();
  EXPECT_TRUE(holds_open(s.process->pid(), d.bridge->path()));
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u) << s.process->output(Stream::Out);  // the banner
}

// ---------------------------------------------------------------------------------------------
// Output a client does not take holds up that client only

TEST(UnsentOutput, AClientThatTakesNothingCostsTheServerOneReply) {
  if (test_support::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory and adds its own; not a measure of the server";
  // Eight requests of nearly 1 MiB, each answered with 2 MiB, from a client whose receive window
  // is a few KiB and which never reads: the server gets stuck writing the first reply and reads
  // nothing more, so it holds that one reply, not eight.
  auto s = start_with_idle_time("600000");
  const pid_t pid = s.process->pid();
  std::this_thread::sleep_for(200ms);
  const std::uint64_t idle_kib = resident_kib(pid);
  RawWs ws(s.port, /*receive_buffer=*/4096);
  ASSERT_EQ(next_json(ws).value("event", ""), "connected");
  const std::string request = R"({"op":")" + std::string(1024 * 1024 - 64, 'z') + R"(","req_id":"r"})";
  auto sender = std::async(std::launch::async, [&] {
    try {
      for (int i = 0; i < 8; ++i) ws.send_text(request);
    } catch (const std::runtime_error&) {
      // the server went away while it was taking no more
    }
  });
  std::this_thread::sleep_for(3s);
  const std::uint64_t peak_kib = peak_resident_kib(pid);
  // One request of this size peaks at about 8 MiB (its text, its tree and its reply); eight
  // replies held would be 16 MiB on top.
  EXPECT_LT(peak_kib - idle_kib, 16u * 1024) << peak_kib << " KiB at the peak, " << idle_kib << " KiB idle";
  // Other clients are served meanwhile.
  auto other = client_of(s);
  EXPECT_EQ(call(*other, {{"op", "y"}}, 1).value("error", ""), "unsupported op: y");
  // The sender is stuck in a write the server no longer takes; the server's end releases it.
  s.process.reset();
  sender.get();
}

// ---------------------------------------------------------------------------------------------
// Ticks missed during a long op are not replayed on the bus

TEST(MissedTicks, NoBurstOfStaleCommandsAfterALongOp) {
  auto s = start({"--dt-ms", "10"});
  DamiaoOnBridge d;
  auto c = client_of(s);
  ASSERT_EQ(call(*c, d.target(0), 0).value("ok", false), true);
  ASSERT_EQ(call(*c, {{"op", "enable"}}, 1).value("ok", false), true);
  ASSERT_EQ(call(*c, {{"op", "mit"}, {"pos", 0.5}, {"kp", 5}, {"kd", 0.2}, {"continuous", true}}, 2).value("ok", false),
            true);
  ASSERT_TRUE(eventually([&] { return count_mit(*d.bridge) >= 5; }));

  // The read waits 1.5 s for an answer that never comes: 150 periods of 10 ms. The loop sends
  // nothing meanwhile, so every command counted from just before the request to 100 ms after its
  // reply, but for one or two on their way when it was sent, went out in those 100 ms.
  d.motor->skip_register_reads(1000);
  const std::size_t before = count_mit(*d.bridge);
  const Json r = call(*c, {{"op", "get_register_f32"}, {"rid", 0x15}, {"timeout_ms", 1500}}, 3);
  ASSERT_EQ(r.value("ok", true), false) << r.dump();
  const std::size_t at_reply = count_mit(*d.bridge);
  std::this_thread::sleep_for(100ms);
  const std::size_t in_window = count_mit(*d.bridge) - before;
  // Ten periods' worth and the one late tick; a replay of the missed ticks would put about 150
  // stale commands here.
  EXPECT_LE(in_window, 30u);
  // The command goes on at its own pace.
  EXPECT_TRUE(eventually([&] { return count_mit(*d.bridge) >= at_reply + 3; }));
}

}  // namespace
}  // namespace tessiva_test
