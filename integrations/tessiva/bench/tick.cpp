#include "tick.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_ws.hpp"
#include "motor_core/dm_serial.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/pty_bridge.hpp"
#include "tessiva_tests/server_process.hpp"

namespace tessiva_bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using motor_core::CanFrame;

// The MIT command of motor 1 travels on identifier 0x001.
constexpr std::uint32_t kMitId = 0x001;

struct Stamped {
  Clock::time_point at;
  CanFrame frame;
};

// Stamps every frame the bridge decodes, on the bridge's thread as it takes it in, then lets the
// simulated motor answer as usual.
class StampingNode final : public test_support::SimNode {
 public:
  explicit StampingNode(std::shared_ptr<test_support::SimNode> motor) : motor_(std::move(motor)) {
    seen_.reserve(1 << 16);
  }

  std::vector<CanFrame> on_frame(const CanFrame& frame) override {
    const auto at = Clock::now();
    {
      std::lock_guard lk(mu_);
      seen_.push_back({at, frame});
    }
    cv_.notify_all();
    return motor_->on_frame(frame);
  }

  std::vector<Stamped> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // The first frame with identifier `id` stamped after `after`, waiting for it at most `limit`.
  std::optional<Stamped> first_after(Clock::time_point after, std::uint32_t id, Clock::duration limit) const {
    std::unique_lock lk(mu_);
    std::size_t from = 0;
    std::optional<Stamped> found;
    cv_.wait_for(lk, limit, [&] {
      for (; from < seen_.size() && !found; ++from)
        if (seen_[from].at > after && seen_[from].frame.arbitration_id == id) found = seen_[from];
      return found.has_value();
    });
    return found;
  }

 private:
  std::shared_ptr<test_support::SimNode> motor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Stamped> seen_;
};

// A simulated serial bridge with a Damiao 4310 (motor 1, feedback 0x11) that answers every
// command with a state frame, as real ones do.
struct StampedBridge {
  std::unique_ptr<test_support::PtyBridge> bridge = test_support::PtyBridge::open();
  std::shared_ptr<StampingNode> node =
      std::make_shared<StampingNode>(std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310"));
  StampedBridge() { bridge->attach(node); }
};

std::vector<Clock::time_point> command_times(const std::vector<Stamped>& seen, Clock::time_point from,
                                             Clock::time_point to) {
  std::vector<Clock::time_point> out;
  for (const auto& s : seen)
    if (s.frame.arbitration_id == kMitId && s.at >= from && s.at < to) out.push_back(s.at);
  return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class T>
T quantile(const std::vector<T>& sorted, double q) {
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

struct Cadence {
  std::size_t put_out = 0;
  std::size_t due = 0;
  double median_ms = 0, p99_ms = 0, p999_ms = 0;
  double late_share = 0;  // of the gaps longer than 1.5 periods
};

Cadence cadence(const std::vector<Clock::time_point>& times, Clock::duration window, Clock::duration period) {
  Cadence c;
  c.put_out = times.size();
  c.due = static_cast<std::size_t>(window / period);
  if (times.size() < 2) return c;
  std::vector<Clock::duration> gaps;
  gaps.reserve(times.size() - 1);
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  c.median_ms = ms(quantile(gaps, 0.5));
  c.p99_ms = ms(quantile(gaps, 0.99));
  c.p999_ms = ms(quantile(gaps, 0.999));
  const auto late = std::count_if(gaps.begin(), gaps.end(), [&](Clock::duration g) { return g * 2 > period * 3; });
  c.late_share = static_cast<double>(late) / static_cast<double>(gaps.size());
  return c;
}

void print_cadence(const char* who, const Cadence& c) {
  std::printf("  %-7s put out %zu of %zu due (%.2f%%); gap median %.3f ms, p99 %.3f ms, p99.9 %.3f ms; "
              "gaps > 1.5 periods %.2f%%\n",
              who, c.put_out, c.due, 100.0 * static_cast<double>(c.put_out) / static_cast<double>(std::max<std::size_t>(c.due, 1)),
              c.median_ms, c.p99_ms, c.p999_ms, 100.0 * c.late_share);
}

timespec to_timespec(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The floor: a bare loop on absolute deadlines (steady_clock is CLOCK_MONOTONIC) that writes
// `record` to the bridge's terminal once a period, set up as the server sets up its port, and
// takes in the motor's answers without looking at them so that the terminal never fills. A
// deadline it wakes up for too late is still written, at once, behind the one before (a catch-up
// write); the server's tick leaves such deadlines out instead. Counts its catch-up writes.
bool floor_loop(const std::string& path, const std::array<std::uint8_t, 30>& record, Clock::time_point start,
                Clock::time_point end, Clock::duration period, std::size_t& catch_up) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &tio);
  bool ok = true;
  for (auto due = start; ok && due < end; due += period) {
    const timespec ts = to_timespec(due);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    if (Clock::now() >= due + period) ++catch_up;
    std::size_t done = 0;
    while (done < record.size()) {
      const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        ok = false;
        break;
      }
    }
    std::uint8_t sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool answered_ok(const std::optional<std::string>& reply) {
  return reply && reply->find("\"ok\":true") != std::string::npos;
}

std::optional<std::string> call(RawWs& c, std::string_view request) {
  std::string frame;
  RawWs::append_frame(frame, request);
  if (!c.send_raw(frame)) return std::nullopt;
  return c.recv();
}

struct Spread {
  double median_us = 0, p99_us = 0;
};

Spread spread(std::vector<Clock::duration> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {ms(quantile(samples, 0.5)) * 1000, ms(quantile(samples, 0.99)) * 1000};
}

}  // namespace

bool tick_bench(const TickOptions& o) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(o.dt_ms));
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::printf("continuous mit at --dt-ms %llu on the serial bridge (pseudo-terminal), %.1f s; load average %s\n",
              static_cast<unsigned long long>(o.dt_ms), o.seconds, load_average().c_str());

  StampedBridge served;
  StampedBridge floor;
  auto server = tessiva_test::start_listening_server(
      {{"--dt-ms", std::to_string(o.dt_ms), "--vendor", "damiao", "--transport", "dm-serial", "--serial-port",
        served.bridge->path(), "--model", "4310", "--motor-id", "1", "--feedback-id", "0x11"},
       {},
       {}});
  RawWs c(server.port);
  if (!c.ok()) return false;
  c.set_receive_timeout(10s);
  if (!c.recv()) return false;
  if (!answered_ok(call(c, R"({"op":"mit","pos":0.5,"vel":0,"kp":20,"kd":1,"tau":0,"continuous":true})"))) {
    std::printf("the continuous mit was refused\n");
    return false;
  }
  // The floor writes the very record the server re-sends.
  auto first = served.node->first_after(Clock::time_point{}, kMitId, 2s);
  if (!first) {
    std::printf("no mit frame reached the bridge\n");
    return false;
  }
  auto record = motor_core::encode_dm_send_record(first->frame);
  if (!record) return false;

  const auto start = Clock::now() + 300ms;  // past the first ticks, and the floor's terminal set up
  const auto end = start + window;
  bool floor_ok = false;
  std::size_t catch_up = 0;
  std::thread floor_thread(
      [&] { floor_ok = floor_loop(floor.bridge->path(), *record, start, end, period, catch_up); });
  std::this_thread::sleep_until(end + 100ms);
  floor_thread.join();
  if (!floor_ok) {
    std::printf("the floor could not write to its terminal\n");
    return false;
  }
  const Cadence s = cadence(command_times(served.node->seen(), start, end), window, period);
  const Cadence f = cadence(command_times(floor.node->seen(), start, end), window, period);
  print_cadence("tessiva", s);
  print_cadence("floor", f);
  std::printf("  floor writes that caught up a deadline more than one period late: %zu (%.2f%% of those due)\n",
              catch_up, 100.0 * static_cast<double>(catch_up) / static_cast<double>(std::max<std::size_t>(f.due, 1)));
  const double put_out_ratio = static_cast<double>(s.put_out) / static_cast<double>(std::max<std::size_t>(f.put_out, 1));
  std::printf("  tessiva/floor: commands %.2f%% (goal >= 99.5%%), late gaps %.2fx (goal <= 2x), p99 gap %.2fx "
              "(goal <= 1.3x)\n",
              100.0 * put_out_ratio, f.late_share > 0 ? s.late_share / f.late_share : (s.late_share > 0 ? 99.0 : 1.0),
              f.p99_ms > 0 ? s.p99_ms / f.p99_ms : 0.0);

  // Single requests: the first one also ends the continuous command.
  std::vector<Clock::duration> to_frame, pings;
  const int warmup = 10;
  for (int i = 0; i < warmup + o.requests; ++i) {
    const auto t0 = Clock::now();
    if (!answered_ok(call(c, R"({"op":"mit","pos":0.25,"vel":0,"kp":20,"kd":1,"tau":0})"))) return false;
    const auto seen = served.node->first_after(t0, kMitId, 2s);
    if (!seen) return false;
    const auto t1 = Clock::now();
    if (!answered_ok(call(c, R"({"op":"ping"})"))) return false;
    const auto t2 = Clock::now();
    if (i < warmup) continue;
    to_frame.push_back(seen->at - t0);
    pings.push_back(t2 - t1);
  }
  const Spread m = spread(to_frame), p = spread(pings);
  std::printf("  single mit request to its frame at the bridge (%d): median %.0f us, p99 %.0f us; ping round trip: "
              "median %.0f us, p99 %.0f us\n",
              o.requests, m.median_us, m.p99_us, p.median_us, p.p99_us);
  std::printf("  load average after: %s\n", load_average().c_str());
  return true;
}

}  // namespace tessiva_bench
