#include "test_support/pty_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace test_support {

std::unique_ptr<PtyBridge> PtyBridge::open() {
  int master = -1, slave = -1;
  char name[256];
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  // A server a test starts later must not inherit either end: it would hold the port open.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Keep the slave open here too so the master never sees a hang-up between test steps.
  auto b = std::unique_ptr<PtyBridge>(new PtyBridge(master, name));
  b->thread_ = std::thread([p = b.get(), slave] {
    p->run();
    ::close(slave);
  });
  return b;
}

PtyBridge::PtyBridge(int master, std::string path) : master_(master), path_(std::move(path)) {}

PtyBridge::~PtyBridge() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(master_);
}

void PtyBridge::attach(std::shared_ptr<SimNode> node) {
  std::lock_guard lk(mu_);
  nodes_.push_back(std::move(node));
}

std::vector<uint8_t> PtyBridge::receive_record(const CanFrame& f) {
  std::vector<uint8_t> r(16, 0);
  r[0] = 0xAA;
  r[1] = 0x11;
  r[2] = static_cast<uint8_t>((f.is_extended ? 0x40 : 0) | (f.dlc & 0x3F));
  for (int i = 0; i < 4; ++i) r[3 + i] = static_cast<uint8_t>(f.arbitration_id >> (8 * i));
  std::memcpy(r.data() + 7, f.data.data(), 8);
  r[15] = 0x55;
  return r;
}

void PtyBridge::write_raw(const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("pty write failed");
    done += static_cast<std::size_t>(n);
  }
}

std::vector<uint8_t> PtyBridge::raw_received() const {
  std::lock_guard lk(mu_);
  return raw_;
}

std::vector<CanFrame> PtyBridge::received_frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

bool PtyBridge::wait_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (received_frames().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return received_frames().size() >= n;
}

void PtyBridge::wait_quiet(std::chrono::milliseconds quiet) const {
  for (;;) {
    int queued = 0;
    if (::ioctl(master_, FIONREAD, &queued) != 0) queued = 0;
    {
      std::lock_guard lk(mu_);
      if (queued == 0 && !handling_ && std::chrono::steady_clock::now() - last_read_ >= quiet) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PtyBridge::run() {
  std::vector<uint8_t> pending;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
    uint8_t buf[512];
    // From the read until its frames are listed the bridge is not quiet, although the terminal
    // no longer shows the bytes as queued: a loaded machine may pause this thread in between.
    {
      std::lock_guard lk(mu_);
      handling_ = true;
    }
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      std::lock_guard lk(mu_);
      handling_ = false;
      continue;
    }
    std::vector<std::shared_ptr<SimNode>> nodes;
    std::vector<CanFrame> decoded;
    {
      std::lock_guard lk(mu_);
      raw_.insert(raw_.end(), buf, buf + n);
      last_read_ = std::chrono::steady_clock::now();
      pending.insert(pending.end(), buf, buf + n);
      // Records are fixed 30 bytes starting 55 AA; anything else is skipped byte by byte.
      while (pending.size() >= 30) {
        if (pending[0] != 0x55 || pending[1] != 0xAA) {
          pending.erase(pending.begin());
          continue;
        }
        CanFrame f;
        f.is_extended = pending[12] != 0;
        f.arbitration_id = uint32_t(pending[13]) | uint32_t(pending[14]) << 8 | uint32_t(pending[15]) << 16 |
                           uint32_t(pending[16]) << 24;
        f.dlc = pending[18];
        std::memcpy(f.data.data(), pending.data() + 21, 8);
        decoded.push_back(f);
        pending.erase(pending.begin(), pending.begin() + 30);
      }
      nodes = nodes_;
    }
    for (const auto& f : decoded) {
      std::vector<std::pair<std::shared_ptr<SimNode>, std::vector<CanFrame>>> answers;
      for (auto& node : nodes) answers.emplace_back(node, node->on_frame(f));
      // Listed once every node has taken it (so a test that waited for this frame may change a
      // node without racing this thread, however late a loaded machine runs it) and before any
      // answer goes out (so whoever sees an answer finds its request listed).
      {
        std::lock_guard lk(mu_);
        frames_.push_back(f);
        last_read_ = std::chrono::steady_clock::now();
      }
      for (const auto& [node, replies] : answers)
        for (const auto& reply : replies) {
          if (node->reply_delay.count() > 0) std::this_thread::sleep_for(node->reply_delay);
          write_raw(receive_record(reply));
        }
    }
    std::lock_guard lk(mu_);
    handling_ = false;
    last_read_ = std::chrono::steady_clock::now();
  }
}

}  // namespace test_support
