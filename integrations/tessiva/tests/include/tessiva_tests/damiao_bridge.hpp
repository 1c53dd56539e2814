// A Damiao 4310 (motor 1, feedback 0x11) behind the simulated serial bridge, a tessiva server whose
// target is that motor over dm-serial, and the frames the bridge received as candump-like text.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/pty_bridge.hpp"
#include "tessiva_tests/ws_call.hpp"

namespace tessiva_test {

struct DamiaoBridge {
  std::unique_ptr<test_support::PtyBridge> bridge = test_support::PtyBridge::open();
  std::shared_ptr<test_support::SimDamiaoMotor> sim = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  std::unique_ptr<ServerWithClient> server;

  // `extra` goes on the server's command line after the target's options (e.g. "--dt-ms", "20").
  explicit DamiaoBridge(std::vector<std::string> extra = {}) {
    bridge->attach(sim);
    std::vector<std::string> args{"--vendor",   "damiao", "--transport",   "dm-serial", "--serial-port",
                                  bridge->path(), "--model", "4310",        "--motor-id",  "1",
                                  "--feedback-id", "0x11"};
    args.insert(args.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    server = std::make_unique<ServerWithClient>(std::move(args));
  }

  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& f : bridge->received_frames()) out.push_back(test_support::describe(f));
    return out;
  }
  std::size_t count() const { return bridge->received_frames().size(); }
  // The frames after the first `n`, once `expected` of them are in: the bridge decodes records on
  // its own thread, so the reply to an op may overtake the decoding of its last frame.
  std::vector<std::string> frames_since(std::size_t n, std::size_t expected = 0) const {
    bridge->wait_frames(n + expected, std::chrono::milliseconds(5000));
    auto all = frames();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(n, all.size())), all.end());
  }
};

}  // namespace tessiva_test
