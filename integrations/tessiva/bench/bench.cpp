// Loopback figures of the built tessiva program: request/reply round trip, pipelined throughput
// on one connection, resident memory with many idle connections, the peak memory the largest
// accepted requests cost on one connection, and the peak memory of a server with its default
// limits under thousands of hostile peers (1,000 and 5,000 by default) against the stated bound;
// in its own mode, the continuous command's cadence on the simulated serial bridge (tick.hpp).
// Every phase is bounded in count and in time; only 127.0.0.1 is contacted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "tessiva_tests/large_requests.hpp"
#include "tessiva_tests/raw_ws.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

#include "bench_ws.hpp"
#include "tick.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessiva_test::WsClient;
using tessiva_bench::RawWs;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string request(int i) { return R"({"op":"bench","req_id":)" + std::to_string(i) + "}"; }

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(stat[i]);
    }
  }
  // Fields after the name start at "state" (field 3): utime is field 14, stime field 15.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool round_trip(int rounds, int warmup) {
  auto server = tessiva_test::start_listening_server({{"--dt-ms", "20"}, {}, {}});
  RawWs c(server.port);
  if (!c.ok() || !c.recv()) return false;
  std::vector<Clock::duration> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  const auto cap = Clock::now() + 60s;
  std::string frame;
  for (int i = 0; i < warmup + rounds && Clock::now() < cap; ++i) {
    frame.clear();
    RawWs::append_frame(frame, request(i));
    const auto t0 = Clock::now();
    if (!c.send_raw(frame) || !c.recv()) return false;
    if (i >= warmup) samples.push_back(Clock::now() - t0);
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return micros(samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]); };
  std::printf("round trip (%zu requests, one at a time): median %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n",
              samples.size(), at(0.5), at(0.99), at(0.999), micros(samples.back()));
  return true;
}

bool pipelined(int total, int batch) {
  auto server = tessiva_test::start_listening_server({{"--dt-ms", "20"}, {}, {}});
  RawWs c(server.port);
  if (!c.ok() || !c.recv()) return false;
  const auto cap = Clock::now() + 60s;
  const auto t0 = Clock::now();
  int done = 0;
  std::string frames;
  while (done < total && Clock::now() < cap) {
    frames.clear();
    for (int i = 0; i < batch; ++i) RawWs::append_frame(frames, request(done + i));
    if (!c.send_raw(frames)) return false;
    for (int i = 0; i < batch; ++i)
      if (!c.recv()) return false;
    done += batch;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("pipelined (%d requests in batches of %d, one connection): %.0f requests/s\n", done, batch,
              done / secs);
  return true;
}

// Opens up to `count` connections, each past its "connected" event, until `cap`; false (with a
// line) when one fails.
bool connect_many(std::uint16_t port, int count, Clock::time_point cap, std::vector<std::unique_ptr<WsClient>>& clients) {
  clients.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(clients.size()) < count && Clock::now() < cap) {
    auto c = WsClient::connect(port);
    if (!c) {
      std::printf("connection %zu failed\n", clients.size());
      return false;
    }
    c->next_text();
    clients.push_back(std::move(c));
  }
  return true;
}

bool idle_connections(int count) {
  // More than the default cap: the cost of idle connections is what is measured here.
  auto server = tessiva_test::start_listening_server(
      {{"--dt-ms", "20"}, {{"QUILLOMARIN_WS_MAX_CONNECTIONS", std::to_string(count)}}, {}});
  const pid_t pid = server.process->pid();
  std::this_thread::sleep_for(300ms);
  const auto base_kib = tessiva_test::resident_kib(pid);
  std::vector<std::unique_ptr<WsClient>> clients;
  if (!connect_many(server.port, count, Clock::now() + 60s, clients)) return false;
  std::this_thread::sleep_for(2s);  // let every connection tick for a while
  const double cpu0 = cpu_seconds(pid);
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double cpu_share = (cpu_seconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
  const auto rss_kib = tessiva_test::resident_kib(pid);
  std::printf(
      "idle (%zu connections, --dt-ms 20): resident %.1f MiB (%.1f MiB before connecting, %.1f KiB per connection), "
      "CPU %.0f%% of one core for the ticks\n",
      clients.size(), rss_kib / 1024.0, base_kib / 1024.0,
      static_cast<double>(rss_kib - base_kib) / static_cast<double>(clients.size()), cpu_share * 100);
  // Still answering with all of them open.
  clients.front()->send_text(request(1));
  return clients.front()->next(5s).kind == tessiva_test::WsEvent::Kind::Text;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// A 1 MiB request whose op is made of "İ": the op is echoed twice in the reply, lower-cased, and
// each 2-byte "İ" lower-cases to 3 bytes, so the reply is about 3 MiB.
std::string dotted_capital_i_request() {
  std::string op;
  const std::size_t count = (tessiva_test::kRequestBytes - std::string(R"({"op":""})").size()) / 2;
  for (std::size_t i = 0; i < count; ++i) op += "\xC4\xB0";
  return R"({"op":")" + op + R"("})";
}

// Peak resident memory (VmHWM) of a fresh server answering one of the largest requests it
// accepts, for each of their costliest shapes.
bool largest_request_peaks() {
  auto requests = tessiva_test::largest_requests();
  requests.push_back({"op of dotted capital I", dotted_capital_i_request()});
  for (const auto& request : requests) {
    auto server = tessiva_test::start_listening_server({{"--dt-ms", "20"}, {}, {}});
    const pid_t pid = server.process->pid();
    auto c = WsClient::connect(server.port);
    if (!c) return false;
    c->next_text();
    std::this_thread::sleep_for(200ms);
    const auto idle_peak = tessiva_test::peak_resident_kib(pid);
    const auto t0 = Clock::now();
    if (!c->send_text(request.text)) return false;
    const std::string reply = c->next_text(30s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!reply.starts_with("{\"")) {
      std::printf("largest request (%s): no reply\n", request.name.c_str());
      return false;
    }
    std::this_thread::sleep_for(200ms);
    std::printf("largest request (%s, %zu bytes, reply %zu bytes, %.0f ms): peak resident %.1f MiB (%.1f MiB "
                "before), %.1f MiB resident after\n",
                request.name.c_str(), request.text.size(), reply.size(), ms, mib(tessiva_test::peak_resident_kib(pid)),
                mib(idle_peak), mib(tessiva_test::resident_kib(pid)));
  }
  return true;
}

// --- hostile peers against a server with its defaults ---

// The bound docs/limits.md states for a server with its default limits: the connection cap times
// what one connection may hold at worst, plus the server's own base.
constexpr double kBoundMiB = 1024;

enum class Upgrade { Open, Refused, Failed };

// A peer on a bare socket: connects, sends its upgrade request and reads the answer's head.
struct Peer {
  int fd = -1;
  Upgrade upgrade = Upgrade::Failed;
};

// With `small_window`, the peer's receive buffer is kept small, so that the kernel takes little of
// what the server sends it and the rest stays in the server.
Peer open_peer(std::uint16_t port, Clock::time_point cap, bool small_window = false) {
  Peer p;
  p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p.fd < 0) return p;
  if (small_window) {
    const int bytes = 4096;
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(p.fd);
    p.fd = -1;
    return p;
  }
  const std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return p;
  std::string head;
  char buf[512];
  // Byte by byte up to the end of the head: what follows (the connected event) stays unread.
  while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < cap) {
    pollfd pf{p.fd, POLLIN, 0};
    if (::poll(&pf, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(p.fd, buf, 1, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.starts_with("HTTP/1.1 101 ")) p.upgrade = Upgrade::Open;
  else if (head.starts_with("HTTP/1.1 503 ")) p.upgrade = Upgrade::Refused;
  return p;
}

// Sends all of `data` unless the server stops taking it before `limit`.
bool send_within(int fd, std::string_view data, Clock::time_point limit) {
  while (!data.empty() && Clock::now() < limit) {
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

// A server with its defaults and `count` hostile peers at once, all kept open: with `send_largest`
// each peer that gets in sends two of the largest requests (every costly shape in turn, the "İ"
// one included) and never reads a byte, with a small receive window; without it, each finishes its upgrade and stays silent.
// Reports the server's peak resident memory against the bound, and whether it serves again once
// the peers have gone. False when a figure is out of bounds or a phase did not complete.
bool hostile_peers(int count, bool send_largest) {
  std::vector<std::string> frames;
  if (send_largest) {
    for (const auto& r : tessiva_test::largest_requests()) frames.push_back(tessiva_test::client_frame(tessiva_test::kText, r.text));
    frames.push_back(tessiva_test::client_frame(tessiva_test::kText, dotted_capital_i_request()));
  }
  auto server = tessiva_test::start_listening_server({{"--dt-ms", "20"}, {}, {}});
  const pid_t pid = server.process->pid();
  std::this_thread::sleep_for(300ms);
  const auto idle_peak = tessiva_test::peak_resident_kib(pid);
  const auto cap = Clock::now() + 240s;
  const auto t0 = Clock::now();
  std::vector<Peer> peers;
  peers.reserve(static_cast<std::size_t>(count));
  int open = 0, refused = 0, failed = 0;
  std::size_t sent = 0;
  for (int i = 0; i < count && Clock::now() < cap; ++i) {
    Peer p = open_peer(server.port, cap, send_largest);
    if (p.upgrade == Upgrade::Open) {
      ++open;
      // Two: the second waits, partly read, while the first one's reply cannot go out.
      for (int k = 0; send_largest && k < 2; ++k) {
        // The first is the one with the largest reply; the second any shape, in turn.
        const std::string& f = k == 0 ? frames.back() : frames[sent++ % frames.size()];
        if (!send_within(p.fd, f, Clock::now() + 10s)) {
          ++failed;
          break;
        }
      }
    } else if (p.upgrade == Upgrade::Refused) {
      ++refused;
    } else {
      ++failed;
    }
    peers.push_back(p);
  }
  const double connect_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Until the server's memory has stopped growing: the replies are built and stuck unsent.
  auto last = tessiva_test::resident_kib(pid);
  for (int i = 0; i < 40 && Clock::now() < cap; ++i) {
    std::this_thread::sleep_for(250ms);
    const auto now_kib = tessiva_test::resident_kib(pid);
    if (i >= 8 && now_kib <= last + 256) break;
    last = now_kib;
  }
  const auto peak = tessiva_test::peak_resident_kib(pid);
  const auto held = tessiva_test::resident_kib(pid);
  // A newcomer meanwhile is refused cleanly, not left hanging.
  const Peer extra = open_peer(server.port, Clock::now() + 10s);
  if (extra.fd >= 0) ::close(extra.fd);

  for (auto& p : peers)
    if (p.fd >= 0) ::close(p.fd);
  const auto gone = Clock::now();
  std::unique_ptr<WsClient> again;
  while (!again && Clock::now() < gone + 60s) {
    again = WsClient::connect(server.port, {}, nullptr, "127.0.0.1", 2s);
    if (!again) std::this_thread::sleep_for(100ms);
  }
  const bool served = again && again->next_text().starts_with("{\"");
  const double back_secs = std::chrono::duration<double>(Clock::now() - gone).count();

  const bool under = mib(peak) < kBoundMiB;
  std::printf("%d hostile peers (%s): %d served, %d refused with 503, %d failed, in %.1f s; server peak resident "
              "%.1f MiB (%.1f MiB idle), %.1f MiB held meanwhile: %s the %.0f MiB bound; a newcomer meanwhile %s; "
              "%s %.1f s after they left\n",
              count, send_largest ? "each sends two of the largest requests and never reads" : "each finishes the upgrade and stays silent",
              open, refused, failed, connect_secs, mib(peak), mib(idle_peak), mib(held), under ? "under" : "OVER",
              kBoundMiB, extra.upgrade == Upgrade::Refused ? "refused with 503" : "NOT refused cleanly",
              served ? "served again" : "NOT served again", back_secs);
  return under && served && extra.upgrade == Upgrade::Refused && open + refused == count;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::printf("tessiva loopback benchmark, %u processors\n", std::thread::hardware_concurrency());
  // "tick [--dt-ms N] [--seconds S] [--requests N]" runs only the tick's cadence and latency; with
  // "--vcan TESSIVA [--floor-iface IFACE]", inside the VM, on SocketCAN.
  if (argc > 1 && std::string_view(argv[1]) == "tick") {
    tessiva_bench::TickOptions options;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string_view name = argv[i];
      if (name == "--dt-ms") options.dt_ms = std::max<std::uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
      else if (name == "--seconds") options.seconds = std::clamp(std::atof(argv[i + 1]), 0.5, 60.0);
      else if (name == "--requests") options.requests = std::clamp(std::atoi(argv[i + 1]), 1, 10000);
      else if (name == "--vcan") options.vcan = true, options.server = argv[i + 1];
      else if (name == "--floor-iface") options.floor_iface = argv[i + 1];
    }
    const bool ok = tessiva_bench::tick_bench(options);
    if (!ok) std::printf("benchmark incomplete\n");
    return ok ? 0 : 1;
  }
  // "memory [peers...]" runs only the memory figures, with those numbers of hostile peers.
  const bool memory_only = argc > 1 && std::string_view(argv[1]) == "memory";
  std::vector<int> peer_counts;
  for (int i = 2; memory_only && i < argc; ++i) peer_counts.push_back(std::max(1, std::atoi(argv[i])));
  if (peer_counts.empty()) peer_counts = {1000, 5000};
  bool ok = true;
  if (!memory_only) {
    ok = round_trip(20000, 2000) && ok;
    ok = pipelined(200000, 256) && ok;
    ok = idle_connections(1000) && ok;
  }
  ok = largest_request_peaks() && ok;
  for (const int n : peer_counts) {
    ok = hostile_peers(n, true) && ok;
    ok = hostile_peers(n, false) && ok;
  }
  if (!ok) std::printf("benchmark incomplete\n");
  return ok ? 0 : 1;
}
