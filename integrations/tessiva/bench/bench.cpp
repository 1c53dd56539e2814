// Loopback figures of the built tessiva program: request/reply round trip, pipelined throughput
// on one connection, resident memory with many idle connections, and the peak memory the largest
// accepted requests cost (on one connection, and on 1,000 at once); in its own mode, the
// continuous command's cadence on the simulated serial bridge (tick.hpp). Every phase is bounded
// in count and in time; only 127.0.0.1 is contacted.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  auto server = tessiva_test::start_listening_server({{"--dt-ms", "20"}, {}, {}});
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

// Peak resident memory (VmHWM) of a fresh server answering one of the largest requests it
// accepts, for each of their costliest shapes.
bool largest_request_peaks() {
  for (const auto& request : tessiva_test::largest_requests()) {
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

// Peak resident memory of one server while `count` connections each send one of the largest
// requests (all sent before any reply is read), and what stays resident once they are answered.
bool many_largest_requests(int count) {
  const auto shapes = tessiva_test::largest_requests();
  auto server = tessiva_test::start_listening_server({{"--dt-ms", "20"}, {}, {}});
  const pid_t pid = server.process->pid();
  std::vector<std::unique_ptr<WsClient>> clients;
  const auto cap = Clock::now() + 300s;
  if (!connect_many(server.port, count, cap, clients)) return false;
  std::this_thread::sleep_for(300ms);
  const auto idle_rss = tessiva_test::resident_kib(pid);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < clients.size() && Clock::now() < cap; ++i)
    if (!clients[i]->send_text(shapes[i % shapes.size()].text)) return false;
  std::size_t answered = 0;
  for (auto& c : clients)
    if (Clock::now() < cap && c->next_text(30s).starts_with("{\"")) ++answered;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(500ms);
  std::printf("largest requests on %zu connections at once (%zu answered in %.1f s): peak resident %.1f MiB "
              "(%.1f MiB before), %.1f MiB resident after\n",
              clients.size(), answered, secs, mib(tessiva_test::peak_resident_kib(pid)), mib(idle_rss),
              mib(tessiva_test::resident_kib(pid)));
  return answered == clients.size();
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
  // "memory [connections]" runs only the memory figures.
  const bool memory_only = argc > 1 && std::string_view(argv[1]) == "memory";
  const int connections = memory_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  bool ok = true;
  if (!memory_only) {
    ok = round_trip(20000, 2000) && ok;
    ok = pipelined(200000, 256) && ok;
    ok = idle_connections(1000) && ok;
  }
  ok = largest_request_peaks() && ok;
  ok = many_largest_requests(connections) && ok;
  if (!ok) std::printf("benchmark incomplete\n");
  return ok ? 0 : 1;
}
