// Black-box tests of the server's front door, through the built tessiva program: which browser
// origins may upgrade, the deadline on the upgrade request, what clients get and what the log
// says while descriptors run out, and the cap on connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "quillomarin/version.hpp"
#include "test_support/eventually.hpp"
#include "test_support/sanitizers.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace tessiva_test {
namespace {

using namespace std::chrono_literals;

std::string request_head(const std::vector<std::string>& extra_lines) {
  std::string r =
      "GET / HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& l : extra_lines) r += l + "\r\n";
  return r + "\r\n";
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

const std::string k403 =
    "HTTP/1.1 403 Forbidden\r\n"
    "content-type: text/plain; charset=utf-8\r\n"
    "content-length: 66\r\n"
    "\r\n"
    "origin not allowed; set QUILLOMARIN_WS_ALLOWED_ORIGINS to allow it";
const std::string k403Log = "[tessiva] session error: HTTP error: 403 Forbidden";
const std::string k401Log = "[tessiva] session error: HTTP error: 401 Unauthorized";

enum class Answer { Upgrade, Forbidden, Unauthorized };

struct OriginCase {
  std::vector<std::string> headers;
  Answer answer;
};

void check_answers(std::uint16_t port, const std::vector<OriginCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "<no header>" : c.headers.front());
    const bool upgrade = c.answer == Answer::Upgrade;
    const std::string res = raw_exchange(port, request_head(c.headers), 5s, /*head_only=*/upgrade);
    switch (c.answer) {
      case Answer::Upgrade: EXPECT_EQ(status_line(res), "HTTP/1.1 101 Switching Protocols"); break;
      case Answer::Forbidden: EXPECT_EQ(res, k403); break;
      case Answer::Unauthorized: EXPECT_EQ(status_line(res), "HTTP/1.1 401 Unauthorized"); break;
    }
  }
}

std::size_t count_lines(const ServerProcess& p, Stream s, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : p.lines(s)) n += l == line;
  return n;
}

using Clock = std::chrono::steady_clock;

void expect_rate_limited(const ServerProcess& p, std::size_t from, const std::string& first, const std::regex& summary,
                         int events, Clock::time_point first_seen, Stream s = Stream::Err);

// ---------------------------------------------------------------------------------------------
// Browser origins

TEST(BrowserOrigin, LoopbackPagesAndScriptsAreLetInOtherPagesGet403) {
  auto s = start_listening_server({});
  check_answers(s.port, {
                            {{}, Answer::Upgrade},
                            {{"Origin: http://localhost:5173"}, Answer::Upgrade},
                            {{"Origin: http://127.0.0.1:8000"}, Answer::Upgrade},
                            {{"Origin: https://127.4.5.6"}, Answer::Upgrade},
                            {{"Origin: http://[::1]:3000"}, Answer::Upgrade},
                            {{"origin: HTTP://LOCALHOST"}, Answer::Upgrade},
                            {{"Origin: https://evil.example"}, Answer::Forbidden},
                            {{"Origin: http://localhost.evil.example"}, Answer::Forbidden},
                            {{"Origin: http://127.0.0.1.evil.example"}, Answer::Forbidden},
                            {{"Origin: http://localhost@evil.example"}, Answer::Forbidden},
                            {{"Origin: http://localhost/"}, Answer::Forbidden},
                            {{"Origin: null"}, Answer::Forbidden},
                            {{"Origin:"}, Answer::Forbidden},
                            {{"Origin: http://10.0.0.5:8080"}, Answer::Forbidden},
                        });
  // The first refusal is a session-error line, without the origin's text; the other seven are
  // counted in a summary once the interval is over, and nothing else is logged. The server goes on.
  ASSERT_TRUE(s.process->wait_line(Stream::Err, [](const std::string& l) { return l == k403Log; }));
  const std::regex summary(R"(\[tessiva\] session error (\d+) more times in (\d+)s: HTTP error: 403 Forbidden)");
  expect_rate_limited(*s.process, 0, k403Log, summary, 8, Clock::now());
  EXPECT_EQ(s.process->output(Stream::Err).find("evil"), std::string::npos);
  EXPECT_EQ(s.process->output(Stream::Out).find("evil"), std::string::npos);

  // A refused page gets no session: a client that then connects normally sees the server as new.
  std::string err;
  auto c = WsClient::connect(s.port, {{"Origin", "http://localhost:5173"}}, &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_TRUE(c->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  EXPECT_EQ(WsClient::connect(s.port, {{"Origin", "https://evil.example"}}, &err), nullptr);
}

TEST(BrowserOrigin, AllowListAddsExactOrigins) {
  auto s = start_listening_server(
      {{}, {{"QUILLOMARIN_WS_ALLOWED_ORIGINS", " https://ui.example.org ,http://10.0.0.5:8080"}}, {}});
  check_answers(s.port, {
                            {{"Origin: https://ui.example.org"}, Answer::Upgrade},
                            {{"Origin: https://UI.Example.org"}, Answer::Upgrade},
                            {{"Origin: http://10.0.0.5:8080"}, Answer::Upgrade},
                            {{"Origin: http://localhost:3000"}, Answer::Upgrade},
                            {{}, Answer::Upgrade},
                            {{"Origin: https://ui.example.org:443"}, Answer::Forbidden},
                            {{"Origin: http://ui.example.org"}, Answer::Forbidden},
                            {{"Origin: http://10.0.0.5"}, Answer::Forbidden},
                            {{"Origin: https://evil.example"}, Answer::Forbidden},
                            {{"Origin: null"}, Answer::Forbidden},
                        });

  auto any = start_listening_server({{}, {{"QUILLOMARIN_WS_ALLOWED_ORIGINS", "*"}}, {}});
  check_answers(any.port, {
                              {{"Origin: https://evil.example"}, Answer::Upgrade},
                              {{"Origin: null"}, Answer::Upgrade},
                          });
}

TEST(BrowserOrigin, TheTokenIsStillRequiredAndTheOriginIsCheckedFirst) {
  auto s = start_listening_server({{},
                                   {{"QUILLOMARIN_WS_TOKEN", "s3cret"},
                                    {"QUILLOMARIN_WS_ALLOWED_ORIGINS", "https://ui.example.org"},
                                    {"QUILLOMARIN_WS_DEBUG", "1"}},
                                   {}});
  check_answers(s.port, {
                            // Both fail: the origin is the answer.
                            {{"Origin: https://evil.example"}, Answer::Forbidden},
                            {{"Origin: https://evil.example", "x-quillomarin-token: s3cret"}, Answer::Forbidden},
                            {{"Origin: http://localhost:5173"}, Answer::Unauthorized},
                            {{"Origin: https://ui.example.org", "x-quillomarin-token: wrong"}, Answer::Unauthorized},
                            {{"Origin: http://localhost:5173", "x-quillomarin-token: s3cret"}, Answer::Upgrade},
                            {{"Origin: https://ui.example.org", "Authorization: Bearer s3cret"}, Answer::Upgrade},
                            {{"x-quillomarin-token: s3cret"}, Answer::Upgrade},
                        });
  // Each kind of refusal: its first line, then a summary counting the other one.
  EXPECT_TRUE(s.process->wait_line(Stream::Err, [](const std::string& l) { return l == k401Log; }));
  for (const std::string kind : {"403 Forbidden", "401 Unauthorized"}) {
    const std::regex summary(R"(\[tessiva\] session error 1 more times in ([5-9]|\d\d)s: HTTP error: )" + kind);
    const auto matches = [&](const std::string& l) { return std::regex_match(l, summary); };
    EXPECT_TRUE(s.process->wait_line(Stream::Err, matches, 15s)) << kind << "\n" << s.process->output(Stream::Err);
  }
  EXPECT_EQ(count_lines(*s.process, Stream::Err, k403Log), 1u);
  EXPECT_EQ(count_lines(*s.process, Stream::Err, k401Log), 1u);
  // With debug on, a refused origin shows the start line and the session error, never "ok".
  std::size_t starts = 0, oks = 0;
  for (const auto& l : s.process->lines(Stream::Err)) {
    starts += l.starts_with("[tessiva] websocket handshake start: 127.0.0.1:");
    oks += l.starts_with("[tessiva] websocket handshake ok: 127.0.0.1:");
  }
  EXPECT_EQ(starts, 7u);
  EXPECT_EQ(oks, 3u);
  for (const std::string secret : {"s3cret", "evil", "ui.example", "wrong"}) {
    EXPECT_EQ(s.process->output(Stream::Err).find(secret), std::string::npos) << secret;
    EXPECT_EQ(s.process->output(Stream::Out).find(secret), std::string::npos) << secret;
  }
}

// ---------------------------------------------------------------------------------------------
// The deadline on the upgrade request

// The server's handshake deadline.
constexpr auto kDeadline = 5s;

// Waits until the server ends the connection; returns when (or nothing after `limit`) and how:
// 0 for an orderly end of stream, else the error number.
std::optional<std::pair<Clock::time_point, int>> wait_for_end(int fd, Clock::time_point limit) {
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return std::make_pair(Clock::now(), 0);
    if (n < 0) return std::make_pair(Clock::now(), errno);
    ADD_FAILURE() << "the server answered an unfinished request: " << std::string(buf, static_cast<std::size_t>(n));
  }
}

TEST(HandshakeDeadline, SilentAndTricklingPeersAreDroppedWhileOthersAreServed) {
  auto s = start_listening_server({});

  struct Peer {
    int fd;
    Clock::time_point connected;
  };
  std::vector<Peer> silent;
  for (int i = 0; i < 50; ++i) {
    const int fd = raw_connect(s.port);
    ASSERT_GE(fd, 0);
    silent.push_back({fd, Clock::now()});
  }

  // One byte every 250 ms of a request that would be valid, for as long as the server listens.
  const int trickle_fd = raw_connect(s.port);
  ASSERT_GE(trickle_fd, 0);
  const auto trickle_start = Clock::now();
  std::optional<std::pair<Clock::time_point, int>> trickle_end;
  std::size_t trickled = 0;
  std::thread trickler([&] {
    const std::string request = request_head({});
    const auto limit = trickle_start + kDeadline + 15s;
    while (Clock::now() < limit && trickled < request.size()) {
      if (::send(trickle_fd, request.data() + trickled, 1, MSG_NOSIGNAL) == 1) ++trickled;
      if ((trickle_end = wait_for_end(trickle_fd, Clock::now() + 250ms))) return;
    }
  });

  // While they wait, a normal client connects and is served.
  std::string err;
  auto c = WsClient::connect(s.port, {}, &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_TRUE(c->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  ASSERT_TRUE(c->ping("still there"));
  const WsEvent pong = c->next();
  EXPECT_EQ(pong.kind, WsEvent::Kind::Pong);
  EXPECT_EQ(pong.data, "still there");
  ASSERT_TRUE(c->send_text(R"({"op":"x","req_id":1})"));
  EXPECT_EQ(c->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x","req_id":1})");
  EXPECT_LT(Clock::now() - silent.front().connected, kDeadline) << "the normal client was served too late to tell";

  for (const auto& p : silent) {
    const auto end = wait_for_end(p.fd, p.connected + kDeadline + 15s);
    ASSERT_TRUE(end) << "a silent peer was never dropped";
    EXPECT_EQ(end->second, 0) << "not an orderly end of stream";
    EXPECT_GE(end->first - p.connected, kDeadline - 50ms);
    ::close(p.fd);
  }
  trickler.join();
  ASSERT_TRUE(trickle_end) << "the trickling peer was never dropped";
  // The server may have closed with the latest byte still unread, which the peer sees as a reset.
  EXPECT_TRUE(trickle_end->second == 0 || trickle_end->second == ECONNRESET) << trickle_end->second;
  EXPECT_GE(trickle_end->first - trickle_start, kDeadline - 50ms);
  EXPECT_GE(trickled, 10u) << "the peer was dropped before it had trickled for long";
  ::close(trickle_fd);

  // The normal client is still served, and the dropped peers left no line in the log.
  ASSERT_TRUE(c->send_text(R"({"op":"y"})"));
  EXPECT_EQ(c->next_text(), R"({"error":"unsupported op: y","ok":false,"op":"y"})");
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u) << s.process->output(Stream::Out);
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

TEST(HandshakeDeadline, WithDebugOnlyTheDebugLinesShowADroppedPeer) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_DEBUG", ""}}, {}});
  const int fd = raw_connect(s.port);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  const auto connected = Clock::now();
  ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  const auto end = wait_for_end(fd, connected + kDeadline + 15s);
  ASSERT_TRUE(end);
  EXPECT_GE(end->first - connected, kDeadline - 50ms);
  ::close(fd);
  EXPECT_TRUE(s.process->wait_line_containing(Stream::Err, "timed out"));
  const auto lines = s.process->lines(Stream::Err);
  ASSERT_EQ(lines.size(), 3u) << s.process->output(Stream::Err);
  EXPECT_EQ(lines[0], "[tessiva] accepted tcp peer: " + peer);
  EXPECT_EQ(lines[1], "[tessiva] websocket handshake start: " + peer);
  EXPECT_EQ(lines[2], "[tessiva] websocket handshake timed out: " + peer);
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u);
}

TEST(HandshakeDeadline, AHeadOverSixteenKibibytesIsDroppedUnanswered) {
  auto s = start_listening_server({});
  // Three thousand small fields fit: the byte limit is what bounds the number of fields.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("a:" + std::to_string(i % 10));
  EXPECT_EQ(status_line(raw_exchange(s.port, request_head(many), 5s, /*head_only=*/true)),
            "HTTP/1.1 101 Switching Protocols");
  many.resize(4000);
  std::fill(many.begin() + 3000, many.end(), "b:1");
  EXPECT_EQ(raw_exchange(s.port, request_head(many)), "");
  EXPECT_TRUE(s.process->wait_line(
      Stream::Err, [](const std::string& l) { return l == "[tessiva] session error: request head too large"; }));
  EXPECT_TRUE(s.process->running());
}

// ---------------------------------------------------------------------------------------------
// Descriptor exhaustion

// The lowest descriptor number the process has not installed. While the accept loop waits, it
// holds the number its next connection will get; that one shows here as free too.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> used;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoi(e.path().filename().string()));
  int n = 0;
  while (used.contains(n)) ++n;
  return n;
}

// What a client that has no room gets, before its upgrade, whatever it has sent.
const std::string k503 =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "content-type: text/plain; charset=utf-8\r\n"
    "content-length: 20\r\n"
    "\r\n"
    "too many connections";

const std::string kNoFiles = "Too many open files (os error 24)";

// Lines of the server's stream (standard error unless told) from the `from`-th on.
std::vector<std::string> lines_from(const ServerProcess& p, std::size_t from, Stream s = Stream::Err) {
  auto lines = p.lines(s);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
  return lines;
}

// The lines of one rate-limited log among `lines`: the first line, then summaries, each counting
// the events since the line before. Other lines go to `others`.
struct RateLimitedLines {
  int firsts = 0;
  std::vector<int> counts;    // of each summary, in order
  std::vector<int> seconds;   // the interval each summary states
  std::vector<std::string> others;
  int summed() const { return std::accumulate(counts.begin(), counts.end(), 0); }
};

RateLimitedLines tally(const std::vector<std::string>& lines, const std::string& first, const std::regex& summary) {
  RateLimitedLines t;
  for (const auto& l : lines) {
    std::smatch m;
    if (l == first) ++t.firsts;
    else if (std::regex_match(l, m, summary)) {
      t.counts.push_back(std::stoi(m[1].str()));
      t.seconds.push_back(std::stoi(m[2].str()));
    } else t.others.push_back(l);
  }
  return t;
}

// Checks that `events` events of one kind, the first seen in the log at `first_seen`, made one
// first line and summaries counting all the others, the first summary no sooner than the interval
// after the first line (the summary is written when it is due, with no further event), and
// nothing else. However slowly the events came, at most two summaries sum them up.
void expect_rate_limited(const ServerProcess& p, std::size_t from, const std::string& first, const std::regex& summary,
                         int events, Clock::time_point first_seen, Stream s) {
  const auto first_summary = p.wait_line(
      s, [&](const std::string& l) { return std::regex_match(l, summary); }, 15s);
  ASSERT_TRUE(first_summary) << p.output(s);
  EXPECT_GE(Clock::now() - first_seen, 5s - 150ms);
  RateLimitedLines t;
  for (const auto limit = Clock::now() + 15s; Clock::now() < limit; std::this_thread::sleep_for(50ms)) {
    t = tally(lines_from(p, from, s), first, summary);
    if (t.summed() >= events - 1) break;
  }
  EXPECT_EQ(t.firsts, 1) << p.output(s);
  EXPECT_EQ(t.summed(), events - 1) << p.output(s);
  EXPECT_LE(t.counts.size(), 2u) << p.output(s);
  for (const int sec : t.seconds) EXPECT_GE(sec, 5);
  EXPECT_EQ(t.others, std::vector<std::string>{});
}

// Waits until the server holds exactly the descriptors numbered below `count` (a refused client's
// descriptor is closed by the server shortly after the client has read its answer).
bool wait_descriptors_below(pid_t pid, int count, std::chrono::milliseconds timeout = 10s) {
  const auto limit = Clock::now() + timeout;
  while (lowest_free_descriptor(pid) != count) {
    if (Clock::now() >= limit) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t open_descriptors(pid_t pid) {
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Waits until the server holds at most `count` descriptors. A count, not the lowest free number:
// a descriptor that something in the process held for a moment when the test looked (the
// sanitizers' runtime reads /proc files) leaves the numbering with a gap that need not close.
bool wait_descriptor_count_at_most(pid_t pid, std::size_t count, std::chrono::milliseconds timeout) {
  const auto limit = Clock::now() + timeout;
  while (open_descriptors(pid) > count) {
    if (Clock::now() >= limit) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::unique_ptr<WsClient> connect_ready(std::uint16_t port) {
  std::string err;
  auto c = WsClient::connect(port, {}, &err);
  EXPECT_NE(c, nullptr) << err;
  if (c) {
    EXPECT_TRUE(c->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  }
  return c;
}

// Connects until a client gets through, within `timeout`: a place is freed when the server has
// ended the connection that held it, shortly after that client left.
std::unique_ptr<WsClient> connect_when_free(std::uint16_t port, std::chrono::milliseconds timeout = 15s) {
  const auto limit = Clock::now() + timeout;
  while (Clock::now() < limit) {
    if (auto c = WsClient::connect(port, {}, nullptr, "127.0.0.1", 1s)) return c;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// Out of descriptors, each waiting client gets the server-full answer rather than a reset or
// nothing; the log has one line for the first and one summary per 5 s; and the server serves
// again once descriptors are free. Without the answer and the rate limit, each such client saw its
// connection reset and cost a log line of its own.
TEST(DescriptorExhaustion, EveryClientIsAnsweredAndTheLogStaysShort) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime checks memory through a pipe of its own; out of descriptors that check
  // fails and it reports an error that is not there.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  auto s = start_listening_server({{}, {}, /*max_open_files=*/256});
  // It says first that it lowered its caps to what 256 descriptors hold.
  ASSERT_TRUE(s.process->wait_line_containing(Stream::Err, "[tessiva] descriptor limit 256: "));
  const pid_t pid = s.process->pid();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connect_ready(s.port));
    ASSERT_NE(clients.back(), nullptr);
  }
  // The limit is lowered on the running server, to what it holds now plus `room`. With one
  // descriptor free, a client is accepted but its connection cannot get its event loop; with none,
  // accept itself fails. The limit can only go down (it is the hard one too), hence this order.
  struct Phase {
    int room;
    std::string first;
    std::regex summary;
  };
  const Phase phases[] = {
      {1, "[tessiva] session error: connection setup failed: " + kNoFiles,
       std::regex(R"(\[tessiva\] session error: connection setup failed (\d+) more times in (\d+)s: )"
                  R"(Too many open files \(os error 24\))")},
      {0, "[tessiva] accept failed: " + kNoFiles + "; retrying",
       std::regex(R"(\[tessiva\] accept failed (\d+) more times in (\d+)s: Too many open files \(os error 24\); retrying)")},
  };
  constexpr int kAttempts = 10;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.first);
    const std::size_t lines_before = s.process->lines(Stream::Err).size();
    const int held = lowest_free_descriptor(pid);
    const auto limit = static_cast<rlim_t>(held + phase.room);
    const rlimit lim{limit, limit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

    std::optional<Clock::time_point> first_seen;
    for (int i = 0; i < kAttempts; ++i) {
      EXPECT_EQ(raw_exchange(s.port, request_head({})), k503) << "attempt " << i;
      ASSERT_TRUE(wait_descriptors_below(pid, held)) << "the refused connection was not closed";
      if (i == 0) {
        ASSERT_TRUE(s.process->wait_line(Stream::Err, [&](const std::string& l) { return l == phase.first; }))
            << s.process->output(Stream::Err);
        first_seen = Clock::now();
      }
    }
    expect_rate_limited(*s.process, lines_before, phase.first, phase.summary, kAttempts, *first_seen);
  }

  // The served clients were served all along.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->send_text(R"({"op":"x","req_id":)" + std::to_string(i) + "}"));
    EXPECT_EQ(clients[i]->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x","req_id":)" +
                                           std::to_string(i) + "}");
  }
  // Descriptors free again: new clients are served.
  for (auto& c : clients) c->drop_fin();
  clients.clear();
  auto again = connect_when_free(s.port);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  ASSERT_TRUE(again->ping("p"));
  EXPECT_EQ(again->next().kind, WsEvent::Kind::Pong);
  EXPECT_TRUE(s.process->running());
}

// A limit that cannot hold even the descriptors the server keeps for itself (81): the start-up
// line says so and what still works, and that much works: one client is served, the next one
// gets the 503, and the first is served on.
TEST(DescriptorExhaustion, ALimitBelowTheFixedPartIsSaidAndOneClientIsServed) {
  auto s = start_listening_server({{}, {}, /*max_open_files=*/32});
  EXPECT_TRUE(s.process->wait_line(Stream::Err, [](const std::string& l) {
    return l ==
           "[tessiva] descriptor limit 32: less than the 81 the server keeps for itself: serving at most 1 "
           "connections and 1 pending upgrades while descriptors last (one connection with its bus needs 15); "
           "a client that finds none free gets the 503";
  })) << s.process->output(Stream::Err);
  auto served = connect_ready(s.port);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(raw_exchange(s.port, request_head({})), k503);
  ASSERT_TRUE(served->send_text(R"({"op":"x","req_id":1})"));
  EXPECT_EQ(served->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x","req_id":1})");
  EXPECT_TRUE(s.process->running());
}

// ---------------------------------------------------------------------------------------------
// The connection cap

// Reads on `fd` until the server ends the connection or `timeout` passes: the bytes, and how it
// ended (0 for an orderly end of stream, an error number, or -1 for no end in time).
std::pair<std::string, int> read_until_end(int fd, std::chrono::milliseconds timeout) {
  const auto limit = Clock::now() + timeout;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return {out, -1};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return {out, 0};
    if (n < 0) return {out, errno};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ConnectionCap, TheClientBeyondTheCapIsRefusedAndTheOthersAreServed) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_MAX_CONNECTIONS", "3"}}, {}});
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_ready(s.port));
    ASSERT_NE(clients.back(), nullptr);
  }
  const std::string first = "[tessiva] connection refused: too many connections (limit 3)";
  const std::regex summary(
      R"(\[tessiva\] connection refused (\d+) more times in (\d+)s: too many connections \(limit 3\))");

  // The fourth gets the answer to its upgrade request, then an orderly end of the connection.
  const int fourth = raw_connect(s.port);
  ASSERT_GE(fourth, 0);
  const std::string request = request_head({});
  ASSERT_EQ(::send(fourth, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_until_end(fourth, 10s), std::make_pair(k503, 0));
  ::close(fourth);
  ASSERT_TRUE(s.process->wait_line(Stream::Err, [&](const std::string& l) { return l == first; }))
      << s.process->output(Stream::Err);
  const auto first_seen = Clock::now();

  // So does one that sends nothing: the answer does not wait for its request.
  const int silent = raw_connect(s.port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_until_end(silent, 10s), std::make_pair(k503, 0));
  ::close(silent);
  // A WebSocket library sees its upgrade refused.
  std::string err;
  EXPECT_EQ(WsClient::connect(s.port, {}, &err), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw_exchange(s.port, request_head({})), k503) << i;

  // The three are served as before.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->send_text(R"({"op":"x","req_id":)" + std::to_string(i) + "}"));
    EXPECT_EQ(clients[i]->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x","req_id":)" +
                                           std::to_string(i) + "}");
  }
  // The six refusals: one line, then what sums up the other five once the interval is over.
  expect_rate_limited(*s.process, 0, first, summary, 6, first_seen);

  // When one leaves, its place goes to a new client; the cap holds again after that.
  EXPECT_TRUE(clients.front()->close());
  clients.erase(clients.begin());
  auto newcomer = connect_when_free(s.port);
  ASSERT_NE(newcomer, nullptr);
  EXPECT_TRUE(newcomer->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  ASSERT_TRUE(newcomer->send_text(R"({"op":"y"})"));
  EXPECT_EQ(newcomer->next_text(), R"({"error":"unsupported op: y","ok":false,"op":"y"})");
  clients.push_back(std::move(newcomer));
  EXPECT_EQ(raw_exchange(s.port, request_head({})), k503);
  // Refusals are no session errors: no other kind of line came.
  for (const auto& l : s.process->lines(Stream::Err))
    EXPECT_TRUE(l == first || std::regex_match(l, summary)) << l;
  EXPECT_EQ(s.process->lines(Stream::Out).size(), 1u) << s.process->output(Stream::Out);
}

// Refused clients that neither read nor close cost the server a descriptor each for a short
// while only: it closes them itself, and the cap stays what it is.
TEST(ConnectionCap, RefusedClientsThatStayAreClosedByTheServer) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_MAX_CONNECTIONS", "+1"}}, {}});
  auto served = connect_ready(s.port);
  ASSERT_NE(served, nullptr);
  const std::size_t held = open_descriptors(s.process->pid());
  std::vector<int> stay;
  for (int i = 0; i < 100; ++i) {
    const int fd = raw_connect(s.port);
    ASSERT_GE(fd, 0);
    stay.push_back(fd);
  }
  // Each got its answer and then the end of the stream from the server, without closing its end.
  for (const int fd : stay) EXPECT_EQ(read_until_end(fd, 15s), std::make_pair(k503, 0));
  EXPECT_TRUE(wait_descriptor_count_at_most(s.process->pid(), held, 15s))
      << open_descriptors(s.process->pid()) << " descriptors, " << held << " before";
  for (const int fd : stay) ::close(fd);
  ASSERT_TRUE(served->send_text(R"({"op":"y"})"));
  EXPECT_EQ(served->next_text(), R"({"error":"unsupported op: y","ok":false,"op":"y"})");
}

// ---------------------------------------------------------------------------------------------
// Connections in their upgrade are limited apart from the served ones

// A TCP connection to host:port (descriptor), or -1.
int connect_to(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Peers that connect and send nothing: `size` of them, each opened again as soon as the server
// has ended it, at most `per_second` new connections a second. They read whatever the server
// sends and wait for the end of the stream.
class SilentCrowd {
 public:
  SilentCrowd(std::string host, std::uint16_t port, std::size_t size, int per_second)
      : host_(std::move(host)), port_(port), fds_(size, -1), per_second_(per_second) {
    thread_ = std::thread([this] { run(); });
  }
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Connections opened so far, and how many of them the server has ended.
  std::size_t opened() const { return opened_; }
  std::size_t ended() const { return ended_; }

 private:
  void run() {
    // One new connection per `gap`, a burst of a few when the crowd has fallen behind.
    const auto gap = std::chrono::duration_cast<Clock::duration>(1s) / per_second_;
    auto next = Clock::now();
    std::vector<pollfd> polled;
    while (!stop_) {
      for (int& fd : fds_)
        if (fd < 0 && Clock::now() >= next) {
          fd = connect_to(host_, port_);
          ++opened_;
          next = std::max(next, Clock::now() - 5 * gap) + gap;
        }
      polled.clear();
      for (const int fd : fds_)
        if (fd >= 0) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
      for (const auto& p : polled) {
        if (p.revents == 0) continue;
        char buf[512];
        if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        ::close(p.fd);
        *std::ranges::find(fds_, p.fd) = -1;
        ++ended_;
      }
    }
  }

  const std::string host_;
  const std::uint16_t port_;
  std::vector<int> fds_;
  const int per_second_;
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const Headers kTokenHeaders = {{"x-quillomarin-token", "s3cret"}};

struct Lockout {
  const char* name;
  std::string host;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Headers client_headers;
  std::size_t crowd = 160;
  // Soft and hard: the server lowers its caps to what they hold, and says so at start-up.
  std::optional<std::uint64_t> max_open_files = std::nullopt;
  std::string start_line = "";
};

// 160 silent peers, more than the 128 places, re-opened at up to 100 a second, while a client
// that upgrades at once tries 30 times. Before pending connections were counted apart, they
// took every place and the client was refused (503) every time. The client tries every 100 ms
// rather than every second: each try meets the same crowd, so the guarantee is shown per try,
// and the test takes seconds, not half a minute. With 256 descriptors, 200 of them: before a
// connection in its upgrade cost one descriptor (its event loop was made before its request was
// read), they took every descriptor and the client got the 503 most of the time.
TEST(PendingUpgrades, SilentPeersCannotKeepAClientOut) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> token = {{"QUILLOMARIN_WS_TOKEN", "s3cret"}};
  const Lockout cases[] = {
      {"loopback bind", "127.0.0.1", {}, {}},
      {"token bind", "127.0.0.2", token, kTokenHeaders},
      {"token bind, 256 descriptors", "127.0.0.2", token, kTokenHeaders, 200, 256,
       "[tessiva] descriptor limit 256: serving at most 17 connections and 64 pending upgrades"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_loopback_port();
    ServerProcess server({{"--bind", c.host + ":" + std::to_string(port)}, c.env, c.max_open_files});
    ASSERT_TRUE(server.wait_line_containing(Stream::Out, "tessiva listening on ws://", 10s)) << server.output(Stream::Err);
    if (!c.start_line.empty()) {
      EXPECT_TRUE(server.wait_line(Stream::Err, [&](const std::string& l) { return l == c.start_line; }))
          << server.output(Stream::Err);
    }

    SilentCrowd crowd(c.host, port, c.crowd, 100);
    // Until the whole crowd is in, and the server has taken it.
    ASSERT_TRUE(test_support::eventually([&] { return crowd.opened() >= c.crowd; }, 10s));
    std::this_thread::sleep_for(500ms);

    const std::size_t ended_before = crowd.ended();
    int served = 0;
    std::string last_error;
    for (int attempt = 0; attempt < 30; ++attempt) {
      const auto at = Clock::now();
      std::string err;
      if (auto client = WsClient::connect(port, c.client_headers, &err, c.host, 2s)) {
        if (client->next_text().starts_with(R"({"data":{"connected_bus":false)")) ++served;
        client->close();
      } else {
        last_error = err;
      }
      std::this_thread::sleep_until(at + 100ms);
    }
    EXPECT_GE(served, 29) << "last refusal: " << last_error;
    // The crowd was busy all along: the server kept ending its connections, and it kept opening
    // new ones.
    EXPECT_GE(crowd.ended() - ended_before, 100u);
    EXPECT_TRUE(server.running());
  }
}

// The oldest of the pending connections makes room for a new one at once: the 65th silent peer
// ends the first one's wait, with an orderly end and no answer; the others wait on.
TEST(PendingUpgrades, TheOldestSilentPeerMakesRoomForANewOne) {
  auto s = start_listening_server({});
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(raw_connect(s.port));
    ASSERT_GE(silent.back(), 0);
  }
  // All 64 are taken in by the server and wait.
  std::this_thread::sleep_for(300ms);
  for (const int fd : silent) EXPECT_EQ(read_until_end(fd, 1ms), std::make_pair(std::string(), -1));

  const int newest = raw_connect(s.port);
  ASSERT_GE(newest, 0);
  const auto connected = Clock::now();
  EXPECT_EQ(read_until_end(silent.front(), 5s), std::make_pair(std::string(), 0));
  EXPECT_LT(Clock::now() - connected, 2s) << "dropped by the deadline, not for the newcomer";
  const std::string dropped = "[tessiva] session closed: Handshake not finished: too many pending handshakes (limit 64)";
  EXPECT_TRUE(s.process->wait_line(Stream::Out, [&](const std::string& l) { return l == dropped; }))
      << s.process->output(Stream::Out);
  for (std::size_t i = 1; i < silent.size(); ++i)
    EXPECT_EQ(read_until_end(silent[i], 1ms), std::make_pair(std::string(), -1)) << i;

  // A client that upgrades is served while they wait (and drops the next oldest).
  auto c = connect_ready(s.port);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->send_text(R"({"op":"x"})"));
  EXPECT_EQ(c->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x"})");
  EXPECT_EQ(read_until_end(silent[1], 5s), std::make_pair(std::string(), 0));
  for (const int fd : silent) ::close(fd);
  ::close(newest);
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

// The cap counts upgraded sessions only, and its answer is the same whenever a client meets it:
// when it connects while every place is taken, and when it completes its request then.
TEST(PendingUpgrades, TheClientBeyondTheCapOfSessionsGetsThe503) {
  auto s = start_listening_server({});
  const int early = raw_connect(s.port);  // connects before the places are taken, sends later
  ASSERT_GE(early, 0);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 128; ++i) {
    clients.push_back(connect_ready(s.port));
    ASSERT_NE(clients.back(), nullptr) << i;
  }
  const std::string first = "[tessiva] connection refused: too many connections (limit 128)";
  EXPECT_EQ(raw_exchange(s.port, request_head({})), k503);
  ASSERT_TRUE(s.process->wait_line(Stream::Err, [&](const std::string& l) { return l == first; }));
  const std::string request = request_head({});
  ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_until_end(early, 10s), std::make_pair(k503, 0));
  ::close(early);
  // The two refusals: the first line, then one summary when the interval is over.
  const std::regex summary(
      R"(\[tessiva\] connection refused 1 more times in (\d+)s: too many connections \(limit 128\))");
  EXPECT_TRUE(s.process->wait_line(Stream::Err, [&](const std::string& l) { return std::regex_match(l, summary); }, 15s))
      << s.process->output(Stream::Err);
  // The sessions are served as before.
  ASSERT_TRUE(clients.back()->send_text(R"({"op":"y"})"));
  EXPECT_EQ(clients.back()->next_text(), R"({"error":"unsupported op: y","ok":false,"op":"y"})");
  EXPECT_EQ(s.process->lines(Stream::Err).size(), 2u) << s.process->output(Stream::Err);
}

// Connections that end before their upgrade: the first is logged as it always was, the rest are
// counted in at most one line per 5 s. Before, each of them wrote a line of its own.
TEST(PendingUpgrades, ConnectionsClosedBeforeTheirUpgradeKeepTheLogShort) {
  auto s = start_listening_server({});
  constexpr int kClosed = 3000;
  const std::string first = "[tessiva] session closed: Handshake not finished: End of file";
  for (int i = 0; i < kClosed; ++i) {
    const int fd = raw_connect(s.port);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
    // The first has its line before the crowd comes (a crowd may drop its connection unread).
    if (i == 0) {
      ASSERT_TRUE(s.process->wait_line(Stream::Out, [&](const std::string& l) { return l == first; }));
    }
  }
  const std::regex summary(R"(\[tessiva\] session closed (\d+) more times in (\d+)s: Handshake not finished: .+)");
  RateLimitedLines t;
  for (const auto limit = Clock::now() + 30s; Clock::now() < limit; std::this_thread::sleep_for(50ms)) {
    t = tally(lines_from(*s.process, 1, Stream::Out), first, summary);
    if (t.firsts + t.summed() >= kClosed) break;
  }
  const auto lines = lines_from(*s.process, 1, Stream::Out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), first);
  EXPECT_LE(lines.size(), 60u);
  EXPECT_EQ(t.firsts, 1);
  EXPECT_EQ(t.summed(), kClosed - 1) << s.process->output(Stream::Out);
  for (const int sec : t.seconds) EXPECT_GE(sec, 5);
  EXPECT_EQ(t.others, std::vector<std::string>{});
  EXPECT_EQ(s.process->output(Stream::Err), "");
}

// ---------------------------------------------------------------------------------------------
// The log never holds the door

// What a peer that shows no token can make the server refuse, once per connection.
enum class Refusal { Unauthorized, Forbidden, BadRequest, TooLarge, ConnectAndClose };

std::string refused_request(Refusal r) {
  switch (r) {
    case Refusal::Unauthorized: return request_head({});
    case Refusal::Forbidden: return request_head({"Origin: https://evil.example"});
    case Refusal::BadRequest: return "\x01\x02 / HTTP/1.1\r\n\r\n";
    case Refusal::TooLarge: return request_head(std::vector<std::string>(4000, "b:1"));
    case Refusal::ConnectAndClose: return {};
  }
  return {};
}

// One refused exchange: connects, sends the request and reads until the server ends the
// connection (or at once closes, for connect-and-close). False when it could not connect.
bool refused_exchange(const std::string& host, std::uint16_t port, Refusal r) {
  const int fd = connect_to(host, port);
  if (fd < 0) return false;
  const std::string request = refused_request(r);
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) (void)read_until_end(fd, 2s);
  ::close(fd);
  return true;
}

// Peers that each repeat one kind of refused exchange, at most `per_second` a second each, until
// stop().
class RefusalStorm {
 public:
  RefusalStorm(const std::string& host, std::uint16_t port, const std::vector<Refusal>& peers, int per_second) {
    const auto gap = std::chrono::duration_cast<Clock::duration>(1s) / per_second;
    for (const Refusal r : peers)
      threads_.emplace_back([this, host, port, r, gap] {
        for (auto next = Clock::now(); !stop_; next += gap) {
          if (refused_exchange(host, port, r)) ++exchanges_;
          // Never more than the rate, and no burst to catch up after a slow exchange.
          next = std::max(next, Clock::now() - gap);
          std::this_thread::sleep_until(next + gap);
        }
      });
  }
  ~RefusalStorm() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::size_t exchanges() const { return exchanges_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> exchanges_{0};
  std::vector<std::thread> threads_;
};

// The most threads and resident memory a process had, looked at every 20 ms until stop().
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            max_threads_ = std::max<std::uint64_t>(max_threads_, thread_count(pid));
            max_resident_kib_ = std::max<std::uint64_t>(max_resident_kib_, resident_kib(pid));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~ProcessWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t max_threads() const { return max_threads_; }
  std::uint64_t max_resident_kib() const { return max_resident_kib_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> max_threads_{0};
  std::atomic<std::uint64_t> max_resident_kib_{0};
  std::thread thread_;
};

// Connections a second each storm peer makes at most. A sanitizer's runtime makes every
// connection's thread several times costlier; a storm the server cannot keep up with would test
// the listen queue, not the door.
constexpr int kPeerRate = test_support::kSanitizerAllocator ? 100 : 400;

// The bound on the server's threads with the default caps: the main thread, the log writer and
// 128 sessions' plus 64 pending connections' threads, plus a few on their way out.
constexpr std::uint64_t kMaxThreads = 128 + 64 + 16;

// The server on 127.0.0.2 with the token "s3cret"; returns once it accepts, or null.
std::unique_ptr<ServerProcess> start_token_server(std::uint16_t port, ProcessOptions options) {
  options.args = {"--bind", "127.0.0.2:" + std::to_string(port)};
  options.env.emplace_back("QUILLOMARIN_WS_TOKEN", "s3cret");
  auto server = std::make_unique<ServerProcess>(options);
  // The banner may not be read: the server is up once it takes a connection.
  const bool up = test_support::eventually(
      [&] {
        const int fd = connect_to("127.0.0.2", port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      10s);
  return up ? std::move(server) : nullptr;
}

// Whether the token holder is served: upgraded, with its connected event, within 2 s.
bool token_holder_served(std::uint16_t port, std::string* error) {
  auto client = WsClient::connect(port, kTokenHeaders, error, "127.0.0.2", 2s);
  if (!client) return false;
  const bool served = client->next_text(2s).starts_with(R"({"data":{"connected_bus":false)");
  client->close();
  return served;
}

// Six peers refuse themselves as fast as a client might, with every per-connection line (debug on)
// for a log nobody reads. Before, every thread that logged waited for the output: the accept loop
// among them, behind a connection's thread holding the log, and threads without end piled up.
TEST(BlockedLog, RefusalsWhileNobodyReadsTheOutputKeepNoClientOut) {
  const std::uint16_t port = free_loopback_port();
  auto server = start_token_server(port, {{}, {{"QUILLOMARIN_WS_DEBUG", "1"}}, {}, /*unread_output=*/true});
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->pid();
  const std::uint64_t resident_before = resident_kib(pid);

  ProcessWatch watch(pid);
  RefusalStorm storm("127.0.0.2", port,
                     {Refusal::Unauthorized, Refusal::Forbidden, Refusal::BadRequest, Refusal::TooLarge,
                      Refusal::ConnectAndClose, Refusal::ConnectAndClose},
                     kPeerRate);
  int served = 0;
  std::string last_error;
  for (int attempt = 0; attempt < 30; ++attempt) {
    const auto at = Clock::now();
    if (token_holder_served(port, &last_error)) ++served;
    std::this_thread::sleep_until(at + 500ms);
  }
  storm.stop();
  watch.stop();
  EXPECT_GE(served, 29) << "last refusal: " << last_error;
  EXPECT_GE(storm.exchanges(), 1000u) << "the storm was too thin to show anything";
  EXPECT_LE(watch.max_threads(), kMaxThreads);
  // A sanitizer's allocator keeps freed memory in quarantine: the resident memory then says
  // nothing about what the server holds.
  if (!test_support::kSanitizerAllocator) {
    EXPECT_LE(watch.max_resident_kib(), resident_before + 64 * 1024) << resident_before << " KiB before";
  }

  // Read again, the output flows: the client is served at once, and the log says what it lost.
  server->start_reading();
  std::string error;
  EXPECT_TRUE(token_holder_served(port, &error)) << error;
  const std::regex dropped(R"(\[tessiva\] log: [1-9]\d* lines dropped while the output was blocked)");
  EXPECT_TRUE(server->wait_line(Stream::Err, [&](const std::string& l) { return std::regex_match(l, dropped); }, 10s));
}

// Sixteen peers' refusals for an unread log: the threads stay within their bound, and go back
// once the peers stop, the output still unread. Before, each refused connection's thread waited
// for the output for good once it had given up its place.
TEST(BlockedLog, ThreadsStayBoundedUnderARefusalStormAndGoBack) {
  const std::uint16_t port = free_loopback_port();
  auto server = start_token_server(port, {{}, {}, {}, /*unread_output=*/true});
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->pid();
  std::vector<Refusal> peers;
  for (int i = 0; i < 4; ++i)
    for (const Refusal r : {Refusal::Unauthorized, Refusal::Forbidden, Refusal::BadRequest, Refusal::ConnectAndClose})
      peers.push_back(r);
  {
    ProcessWatch watch(pid);
    RefusalStorm storm("127.0.0.2", port, peers, kPeerRate / 2);
    std::this_thread::sleep_for(6s);
    storm.stop();
    watch.stop();
    EXPECT_GE(storm.exchanges(), 1000u) << "the storm was too thin to show anything";
    EXPECT_LE(watch.max_threads(), kMaxThreads);
  }
  const auto stopped = Clock::now();
  EXPECT_TRUE(test_support::eventually([&] { return thread_count(pid) <= 4; }, 10s)) << thread_count(pid) << " threads";
  EXPECT_LT(Clock::now() - stopped, 10s);
  std::string error;
  EXPECT_TRUE(token_holder_served(port, &error)) << error;
}

// A finished session gives its place up before its end is logged. One place, and a log nobody
// reads: before, the thread of a session that ended with a line waited for the output holding
// the place, and every client after it was refused.
TEST(BlockedLog, AFinishedSessionLeavesItsPlaceBeforeItsLine) {
  const std::uint16_t port = free_loopback_port();
  auto server = std::make_unique<ServerProcess>(ProcessOptions{{"--bind", "127.0.0.1:" + std::to_string(port)},
                                                               {{"QUILLOMARIN_WS_MAX_CONNECTIONS", "1"}},
                                                               {},
                                                               /*unread_output=*/true});
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const int fd = raw_connect(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      10s));
  // Each session ends with a reset, which the server logs (a page of output holds some 60 such
  // lines); the next client gets the place once the server has seen the reset.
  constexpr int kSessions = 200;
  int served = 0;
  for (int i = 0; i < kSessions; ++i) {
    std::unique_ptr<WsClient> c;
    for (const auto limit = Clock::now() + 5s; !c && Clock::now() < limit;) {
      c = WsClient::connect(port, {}, nullptr, "127.0.0.1", 1s);
      if (!c) std::this_thread::sleep_for(10ms);
    }
    if (!c || !c->next_text().starts_with(R"({"data":{"connected_bus":false)")) break;
    ++served;
    c->drop_rst();
  }
  EXPECT_EQ(served, kSessions);
  server->start_reading();
  EXPECT_TRUE(server->wait_line_containing(Stream::Out, "[tessiva] session closed: "));
}

// Each kind of refusal a peer without a token can cause: 1,000 of each add a handful of lines, the
// first exactly as ever, the summaries counting every other one. Before, each wrote a line.
TEST(RefusalLines, AThousandOfEachKindAddAFewLinesAndCountEveryOne) {
  auto s = start_listening_server({{}, {{"QUILLOMARIN_WS_TOKEN", "s3cret"}}, {}});
  struct Kind {
    Refusal refusal;
    std::string first;
    std::string detail;  // of its summaries: a regular expression
  };
  const Kind kinds[] = {
      {Refusal::Unauthorized, k401Log, "HTTP error: 401 Unauthorized"},
      {Refusal::Forbidden, k403Log, "HTTP error: 403 Forbidden"},
      {Refusal::BadRequest, "[tessiva] session error: bad method", "bad method"},
      {Refusal::TooLarge, "[tessiva] session error: request head too large", "request head too large"},
  };
  constexpr int kEach = 1000;
  std::vector<std::thread> peers;
  for (const auto& k : kinds)
    peers.emplace_back([&s, r = k.refusal] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(refused_exchange("127.0.0.1", s.port, r));
    });
  for (auto& t : peers) t.join();

  for (const auto& k : kinds) {
    SCOPED_TRACE(k.first);
    const std::regex summary(R"(\[tessiva\] session error (\d+) more times in (\d+)s: )" + k.detail);
    RateLimitedLines t;
    for (const auto limit = Clock::now() + 15s; Clock::now() < limit; std::this_thread::sleep_for(50ms)) {
      t = tally(s.process->lines(Stream::Err), k.first, summary);
      if (t.firsts + t.summed() >= kEach) break;
    }
    EXPECT_EQ(t.firsts, 1);
    EXPECT_EQ(t.summed(), kEach - 1);
    EXPECT_LE(t.firsts + static_cast<int>(t.counts.size()), 15);
    for (const int sec : t.seconds) EXPECT_GE(sec, 5);
    // The first line of the kind is the first of its lines.
    for (const auto& l : s.process->lines(Stream::Err))
      if (l == k.first || std::regex_match(l, summary)) {
        EXPECT_EQ(l, k.first);
        break;
      }
  }
  // Nothing else was logged.
  RateLimitedLines all = tally(s.process->lines(Stream::Err), "",
                               std::regex(R"(\[tessiva\] session error (\d+) more times in (\d+)s: .*)"));
  for (const auto& l : all.others) {
    EXPECT_TRUE(l == k401Log || l == k403Log || l == kinds[2].first || l == kinds[3].first) << l;
  }
  EXPECT_TRUE(s.process->running());
}

// A malformed upgrade request is refused before the server has made the connection its event
// loop; the answer is still the WebSocket library's, byte for byte.
TEST(RefusalLines, AMalformedRequestGetsTheLibrarysAnswer) {
  auto s = start_listening_server({});
  const std::string server = "Server: tessiva/" QUILLOMARIN_VERSION "\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  const auto bad = [&](const std::string& version, const std::string& text) {
    return "HTTP/" + version + " 400 Bad Request\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" + server +
           "\r\n" + text;
  };
  const std::string kBadVersion =
      "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 62\r\n" + server +
      "\r\nThe WebSocket handshake Sec-WebSocket-Version field is invalid";
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n" + server + "Content-Length: 0\r\n\r\n";
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n" + key + "\r\n",
       bad("1.1", "The WebSocket handshake method was not GET")},
      {"GET / HTTP/1.0\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n" + key + "\r\n",
       bad("1.0", "The WebSocket handshake was not HTTP/1.1")},
      {"GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n" + key + "\r\n",
       bad("1.1", "The WebSocket handshake Host field is missing")},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", bad("1.1", "The WebSocket handshake Connection field is missing")},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           std::string(30, 'A') + "\r\n\r\n",
       bad("1.1", "The WebSocket handshake Sec-WebSocket-Key field is invalid")},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 12\r\n" + key + "\r\n", kBadVersion},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n" + key +
           "\r\n",
       kContinue + bad("1.1", "The WebSocket handshake method was not GET")},
      {"GET / HTTP/1.1\r\nExpect: 100-continue\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 12\r\n" + key +
           "\r\n",
       kContinue + kBadVersion},
      // The parser's own refusal has no answer.
      {"\x01\x02 / HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(raw_exchange(s.port, c.request), c.answer);
  }
  // The first malformed request has its line as ever.
  EXPECT_TRUE(s.process->wait_line(Stream::Err, [](const std::string& l) {
    return l == "[tessiva] session error: The WebSocket handshake method was not GET";
  }));
}

}  // namespace
}  // namespace tessiva_test
