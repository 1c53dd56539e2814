/*
 * Measures how evenly the server re-sends a continuous MIT command, against a "floor": a bare loop
 * that writes the same command on a twin transport with its own simulated motor. tick_bench picks
 * a Rig: two simulated serial bridges on pseudo-terminals, or two vcan interfaces whose frames are
 * stamped with kernel receive times. It starts the server on the rig's served side and sends one
 * continuous mit over RawWs. It takes the first MIT frame the served side logs as the floor's
 * command, runs floor_loop on its own thread over the same window, then compares the Cadence of
 * both FrameLogs. FrameLog is shared between the threads that stamp frames and the benchmark
 * thread that reads them.
 */
#include "tick.hpp"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_ws.hpp"
#include "motor_core/dm_serial.hpp"
#include "motor_core/socketcan.hpp"
#include "test_support/node_host.hpp"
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

// One arrival: the frame and the steady-clock moment its reader took it in.
struct Stamped {
  Clock::time_point at;
  CanFrame frame;
};

// Frames as they reached the reader of a transport, each with the moment it arrived there.
class FrameLog {
 public:
  // 65536 entries up front, so appends during a measured window seldom reallocate.
  FrameLog() { seen_.reserve(1 << 16); }

  // Appends under the lock but notifies after releasing it, so a woken first_after does not block
  // at once on the mutex.
  void add(Clock::time_point at, const CanFrame& frame) {
    {
      std::lock_guard lk(mu_);
      seen_.push_back({at, frame});
    }
    cv_.notify_all();
  }

  // Returns a copy taken under the lock, so callers can scan it while writers keep appending.
  std::vector<Stamped> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // The first frame with identifier `id` stamped after `after`, waiting for it at most `limit`.
  std::optional<Stamped> first_after(Clock::time_point after, std::uint32_t id, Clock::duration limit) const {
    // `from` persists across wakeups, so each check scans only the frames appended since the last
    // one; on timeout the result stays nullopt.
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
  // Mutable so that the const readers can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Stamped> seen_;
};

// Stamps every frame the bridge decodes, on the bridge's thread as it takes it in, then lets the
// simulated motor answer as usual.
class StampingNode final : public test_support::SimNode {
 public:
  StampingNode(std::shared_ptr<test_support::SimNode> motor, FrameLog& log) : motor_(std::move(motor)), log_(log) {}

  std::vector<CanFrame> on_frame(const CanFrame& frame) override {
    // Stamped before the motor computes its answer, so simulation time is not part of the arrival
    // time.
    log_.add(Clock::now(), frame);
    return motor_->on_frame(frame);
  }

 private:
  std::shared_ptr<test_support::SimNode> motor_;
  FrameLog& log_;
};

std::shared_ptr<test_support::SimDamiaoMotor> damiao_4310() {
  // Motor 1, feedback 0x11, model 4310: the same IDs every rig passes to the server.
  return std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
}

// A simulated serial bridge with a Damiao 4310 (motor 1, feedback 0x11) that answers every
// command with a state frame, as real ones do.
struct StampedBridge {
  // Declared before `bridge`, so the log exists before the node referring to it is attached and is
  // destroyed after the bridge.
  FrameLog log;
  std::unique_ptr<test_support::PtyBridge> bridge = test_support::PtyBridge::open();
  StampedBridge() { bridge->attach(std::make_shared<StampingNode>(damiao_4310(), log)); }
};

// Half-open [from, to): a frame exactly at `to` is left out. Log order is kept, which is arrival
// order.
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
  // Index floor(q·(n−1)): n = 1000, q = 0.99 gives 989. The vector must not be empty; cadence and
  // spread check that first.
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

struct Cadence {
  // Commands seen in the window, against window/period due: 5 s at 20 ms gives 250.
  std::size_t put_out = 0;
  std::size_t due = 0;
  double median_ms = 0, p99_ms = 0, p999_ms = 0;
  double late_share = 0;  // of the gaps longer than 1.5 periods
};

Cadence cadence(const std::vector<Clock::time_point>& times, Clock::duration window, Clock::duration period) {
  Cadence c;
  c.put_out = times.size();
  // Integer division of durations, so a partial final period is not counted as due.
  c.due = static_cast<std::size_t>(window / period);
  // With fewer than two times there are no gaps: the figures stay 0.
  if (times.size() < 2) return c;
  std::vector<Clock::duration> gaps;
  gaps.reserve(times.size() - 1);
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  c.median_ms = ms(quantile(gaps, 0.5));
  c.p99_ms = ms(quantile(gaps, 0.99));
  c.p999_ms = ms(quantile(gaps, 0.999));
  // g·2 > period·3 tests g > 1.5 periods in whole ticks. At 20 ms a 31 ms gap counts (62 > 60) and
  // a 30 ms gap does not.
  const auto late = std::count_if(gaps.begin(), gaps.end(), [&](Clock::duration g) { return g * 2 > period * 3; });
  c.late_share = static_cast<double>(late) / static_cast<double>(gaps.size());
  return c;
}

void print_cadence(const char* who, const Cadence& c) {
  // max(due, 1) keeps a window shorter than one period from dividing by zero.
  std::printf("  %-7s put out %zu of %zu due (%.2f%%); gap median %.3f ms, p99 %.3f ms, p99.9 %.3f ms; "
              "gaps > 1.5 periods %.2f%%\n",
              who, c.put_out, c.due, 100.0 * static_cast<double>(c.put_out) / static_cast<double>(std::max<std::size_t>(c.due, 1)),
              c.median_ms, c.p99_ms, c.p999_ms, 100.0 * c.late_share);
}

timespec to_timespec(Clock::time_point t) {
  // Works for clock_nanosleep on CLOCK_MONOTONIC only because steady_clock counts on that clock.
  // For example, 1'234'567'890 ns gives {1, 234567890}.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The floor's port: writes one command, and takes in the motor's answers without looking at
// them so that nothing fills up.
class FloorPort {
 public:
  virtual ~FloorPort() = default;
  virtual bool write_command() = 0;
};

// The terminal of a bridge, set up as the server sets up its port; the command as its 30-byte
// record.
class PtyFloorPort final : public FloorPort {
 public:
  // Raw mode so no byte of the binary record is translated or echoed. VMIN and VTIME at 0 with
  // O_NONBLOCK make each read return at once with what is there.
  PtyFloorPort(const std::string& path, const std::array<std::uint8_t, 30>& record) : record_(record) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~PtyFloorPort() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool write_command() override {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    // Loops over partial writes. On EAGAIN or EINTR it waits up to 100 ms for room; a zero write
    // or any other error fails the whole run.
    while (done < record_.size()) {
      const ssize_t n = ::write(fd_, record_.data() + done, record_.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return false;
      }
    }
    std::uint8_t sink[256];
    // Drains the motor's answers until the nonblocking read comes up empty, so they never fill the
    // terminal and stall later writes.
    while (::read(fd_, sink, sizeof sink) > 0) {
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::array<std::uint8_t, 30> record_;
};

// A raw CAN socket on an interface of its own; the command as a classic frame. A raw socket
// does not receive its own frames, so there is nothing to take in.
class CanFloorPort final : public FloorPort {
 public:
  CanFloorPort(const std::string& iface, const CanFrame& frame) {
    // Copies the identifier, length and all eight data bytes into a classic frame. If the socket
    // cannot be opened, fd_ stays −1 and every write_command returns false.
    frame_.can_id = frame.arbitration_id;
    frame_.len = frame.dlc;
    std::memcpy(frame_.data, frame.data.data(), 8);
    fd_ = open_can_socket(iface);
  }
  ~CanFloorPort() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write_command() override {
    return fd_ >= 0 && ::write(fd_, &frame_, sizeof frame_) == static_cast<ssize_t>(sizeof frame_);
  }

  static int open_can_socket(const std::string& iface) {
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -1;
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    // if_nametoindex gives 0 for an unknown name, and that is refused here rather than binding to
    // every interface.
    addr.can_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
    if (addr.can_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  int fd_ = -1;
  can_frame frame_{};
};

// The floor: a bare loop on absolute deadlines (steady_clock is CLOCK_MONOTONIC) that writes one
// command a period. A deadline it wakes up for too late is still written, at once, behind the one
// before (a catch-up write); the server's tick leaves such deadlines out instead. Counts its
// catch-up writes.
bool floor_loop(FloorPort& port, Clock::time_point start, Clock::time_point end, Clock::duration period,
                std::size_t& catch_up) {
  // Every deadline is start + k·period, whatever the previous write cost, so lateness never
  // accumulates into drift.
  for (auto due = start; due < end; due += period) {
    const timespec ts = to_timespec(due);
    // Retries with the same absolute deadline, so an interrupted sleep still ends on time.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    // With a 20 ms period, waking at 125 ms for the 100 ms deadline counts one catch-up (125 ≥
    // 120). The write still goes out, and the 120 ms sleep then returns immediately.
    if (Clock::now() >= due + period) ++catch_up;
    if (!port.write_command()) return false;
  }
  return true;
}

// Stamps, with the kernel's receive time (SO_TIMESTAMPNS, on the real-time clock, brought over to
// the steady clock), every frame seen on a CAN interface.
class KernelStamper {
 public:
  KernelStamper(const std::string& iface, FrameLog& log) : log_(log) {
    fd_ = CanFloorPort::open_can_socket(iface);
    const int one = 1;
    // Without kernel time stamps the socket is dropped: ok() turns false and no thread starts.
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~KernelStamper() {
    // run's poll times out every 20 ms, so it sees stop_ soon after. The descriptor is closed only
    // after the join, so the thread never reads a closed one.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      can_frame f{};
      iovec iov{&f, sizeof f};
      // Aligned for cmsghdr and sized for exactly one timespec control message.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Anything but a whole classic can_frame is skipped.
      if (::recvmsg(fd_, &msg, 0) != static_cast<ssize_t>(sizeof f)) continue;
      std::optional<timespec> stamp;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          stamp = ts;
        }
      // A frame without a kernel stamp is dropped rather than logged on a different clock.
      if (!stamp) continue;
      CanFrame frame;
      // Strips the extended-format flag from the identifier and records it in is_extended instead.
      frame.arbitration_id = f.can_id & CAN_EFF_MASK;
      frame.is_extended = (f.can_id & CAN_EFF_FLAG) != 0;
      frame.dlc = f.len;
      std::memcpy(frame.data.data(), f.data, 8);
      log_.add(steady_from_realtime(*stamp), frame);
    }
  }

  static Clock::time_point steady_from_realtime(const timespec& ts) {
    timespec rt{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &rt);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    // Shifts the stamp by the present gap between the two clocks. A stamp at rt 1000.0005 s, read
    // while rt is 1000.0010 s and mono is 50.0010 s, becomes 50.0005 s. A step of the real-time
    // clock in between would shift it.
    return Clock::time_point(std::chrono::nanoseconds(ns(ts) - ns(rt) + ns(mono)));
  }

  FrameLog& log_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One transport for both sides: the server's target on it and its log of frames, and the floor's
// port and log, each side with a motor of its own.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual std::vector<std::string> target_args() const = 0;
  virtual FrameLog& served() = 0;
  virtual FrameLog& floor() = 0;
  virtual std::unique_ptr<FloorPort> floor_port(const CanFrame& command) = 0;
};

class PtyRig final : public Rig {
 public:
  std::vector<std::string> target_args() const override {
    // Points the server at the served bridge's terminal, with the same IDs the simulated motor
    // answers to.
    return {"--vendor", "damiao", "--transport", "dm-serial", "--serial-port", served_.bridge->path(), "--model",
            "4310",     "--motor-id", "1", "--feedback-id", "0x11"};
  }
  FrameLog& served() override { return served_.log; }
  FrameLog& floor() override { return floor_.log; }
  std::unique_ptr<FloorPort> floor_port(const CanFrame& command) override {
    // The command encoded as the serial bridge's 30-byte send record. If it cannot be encoded, no
    // port is made and tick_bench gives up.
    auto record = motor_core::encode_dm_send_record(command);
    if (!record) return nullptr;
    return std::make_unique<PtyFloorPort>(floor_.bridge->path(), *record);
  }

 private:
  // Two separate bridges, so the floor's writes never appear in the served log.
  StampedBridge served_;
  StampedBridge floor_;
};

// Inside the VM: the server on one classic vcan interface, the floor on another.
class VcanRig final : public Rig {
 public:
  VcanRig(std::string served_iface, std::string floor_iface)
      : served_iface_(std::move(served_iface)), floor_iface_(std::move(floor_iface)) {
    // Each interface gets its own simulated motor, so both sides' commands are answered. A bus
    // that cannot be opened throws out of tick_bench.
    for (auto [iface, host] : {std::pair{&served_iface_, &served_host_}, std::pair{&floor_iface_, &floor_host_}}) {
      auto bus = motor_core::open_can_bus(*iface);
      if (!bus) throw std::runtime_error("cannot open " + *iface + ": " + bus.error().text());
      *host = std::make_unique<test_support::NodeHost>(*bus);
      (*host)->attach(damiao_4310());
    }
    served_stamper_ = std::make_unique<KernelStamper>(served_iface_, served_log_);
    floor_stamper_ = std::make_unique<KernelStamper>(floor_iface_, floor_log_);
    if (!served_stamper_->ok() || !floor_stamper_->ok()) throw std::runtime_error("no time-stamped CAN socket");
  }
  std::vector<std::string> target_args() const override {
    return {"--vendor", "damiao", "--transport", "socketcan", "--channel", served_iface_, "--model", "4310",
            "--motor-id", "1", "--feedback-id", "0x11"};
  }
  FrameLog& served() override { return served_log_; }
  FrameLog& floor() override { return floor_log_; }
  std::unique_ptr<FloorPort> floor_port(const CanFrame& command) override {
    return std::make_unique<CanFloorPort>(floor_iface_, command);
  }

 private:
  std::string served_iface_, floor_iface_;
  std::unique_ptr<test_support::NodeHost> served_host_, floor_host_;
  FrameLog served_log_, floor_log_;
  std::unique_ptr<KernelStamper> served_stamper_, floor_stamper_;
};

// The 1-, 5- and 15-minute load averages, the first three fields of the file.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool answered_ok(const std::optional<std::string>& reply) {
  // A substring test, not JSON parsing: a reply spelled "ok": true, with a space, would not count.
  return reply && reply->find("\"ok\":true") != std::string::npos;
}

// One request, one reply. With the receive timeout set, a lost reply returns nullopt instead of
// hanging.
std::optional<std::string> call(RawWs& c, std::string_view request) {
  std::string frame;
  RawWs::append_frame(frame, request);
  if (!c.send_raw(frame)) return std::nullopt;
  return c.recv();
}

struct Spread {
  double median_us = 0, p99_us = 0;
};

// Takes the samples by value so it can sort its own copy; the ms figures are scaled to
// microseconds.
Spread spread(std::vector<Clock::duration> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {ms(quantile(samples, 0.5)) * 1000, ms(quantile(samples, 0.99)) * 1000};
}

}  // namespace

bool tick_bench(const TickOptions& o) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(o.dt_ms));
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::unique_ptr<Rig> rig;
  if (o.vcan) {
    // Set before start_listening_server, which is what launches the chosen server binary.
    tessiva_test::set_server_binary(o.server);
    rig = std::make_unique<VcanRig>(o.served_iface, o.floor_iface);
  } else {
    rig = std::make_unique<PtyRig>();
  }
  std::printf("continuous mit at --dt-ms %llu on %s, %.1f s; load average %s\n",
              static_cast<unsigned long long>(o.dt_ms),
              o.vcan ? ("SocketCAN " + o.served_iface + " (floor on " + o.floor_iface + "), kernel time stamps").c_str()
                     : "the serial bridge (pseudo-terminal)",
              o.seconds, load_average().c_str());

  std::vector<std::string> args{"--dt-ms", std::to_string(o.dt_ms)};
  for (auto& a : rig->target_args()) args.push_back(std::move(a));
  auto server = tessiva_test::start_listening_server({std::move(args), {}, {}});
  RawWs c(server.port);
  if (!c.ok()) return false;
  c.set_receive_timeout(10s);
  // Consumes the first frame the server sends after the upgrade, so the next recv is the mit
  // reply.
  if (!c.recv()) return false;
  if (!answered_ok(call(c, R"({"op":"mit","pos":0.5,"vel":0,"kp":20,"kd":1,"tau":0,"continuous":true})"))) {
    std::printf("the continuous mit was refused\n");
    return false;
  }
  // The floor writes the very command the server re-sends.
  auto first = rig->served().first_after(Clock::time_point{}, kMitId, 2s);
  if (!first) {
    std::printf("no mit frame reached the motor\n");
    return false;
  }
  // The floor writes exactly the bytes the server put on the bus.
  auto port = rig->floor_port(first->frame);
  if (!port) return false;

  // The 300 ms lead keeps the continuous command's first ticks out of the window.
  const auto start = Clock::now() + 300ms;  // past the first ticks
  const auto end = start + window;
  bool floor_ok = false;
  std::size_t catch_up = 0;
  // Captures by reference; floor_ok and catch_up are read only after the join.
  std::thread floor_thread([&] { floor_ok = floor_loop(*port, start, end, period, catch_up); });
  // The extra 100 ms lets late frames in the window reach the logs before they are read.
  std::this_thread::sleep_until(end + 100ms);
  floor_thread.join();
  if (!floor_ok) {
    std::printf("the floor could not write its commands\n");
    return false;
  }
  // Both sides are cut to the same [start, end) window, so due is equal for the two.
  const Cadence s = cadence(command_times(rig->served().seen(), start, end), window, period);
  const Cadence f = cadence(command_times(rig->floor().seen(), start, end), window, period);
  print_cadence("tessiva", s);
  print_cadence("floor", f);
  std::printf("  floor writes that caught up a deadline more than one period late: %zu (%.2f%% of those due)\n",
              catch_up, 100.0 * static_cast<double>(catch_up) / static_cast<double>(std::max<std::size_t>(f.due, 1)));
  // max(…, 1) keeps a floor that wrote nothing from dividing by zero.
  const double put_out_ratio = static_cast<double>(s.put_out) / static_cast<double>(std::max<std::size_t>(f.put_out, 1));
  std::printf("  tessiva/floor: commands %.2f%% (goal >= 99.5%%), late gaps %.2fx (goal <= 2x), p99 gap %.2fx "
              "(goal <= 1.3x)\n",
              100.0 * put_out_ratio, f.late_share > 0 ? s.late_share / f.late_share : (s.late_share > 0 ? 99.0 : 1.0),
              f.p99_ms > 0 ? s.p99_ms / f.p99_ms : 0.0);

  // Single requests: the first one also ends the continuous command.
  std::vector<Clock::duration> to_frame, pings;
  const int warmup = 10;
  // The first ten rounds are warm-up and are dropped from the figures.
  for (int i = 0; i < warmup + o.requests; ++i) {
    const auto t0 = Clock::now();
    if (!answered_ok(call(c, R"({"op":"mit","pos":0.25,"vel":0,"kp":20,"kd":1,"tau":0})"))) return false;
    // The first MIT frame the served side logged after the request left.
    const auto seen = rig->served().first_after(t0, kMitId, 2s);
    if (!seen) return false;
    const auto t1 = Clock::now();
    if (!answered_ok(call(c, R"({"op":"ping"})"))) return false;
    const auto t2 = Clock::now();
    if (i < warmup) continue;
    // Both ends are on the steady clock; on vcan the stamp is a converted kernel time.
    to_frame.push_back(seen->at - t0);
    pings.push_back(t2 - t1);
  }
  const Spread m = spread(to_frame), p = spread(pings);
  std::printf("  single mit request to its frame at the motor (%d): median %.0f us, p99 %.0f us; ping round trip: "
              "median %.0f us, p99 %.0f us\n",
              o.requests, m.median_us, m.p99_us, p.median_us, p.p99_us);
  std::printf("  load average after: %s\n", load_average().c_str());
  return true;
}

}  // namespace tessiva_bench
