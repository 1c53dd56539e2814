// The continuous command on time: tessiva re-sending a continuous `mit` every tick to a simulated
// Damiao motor behind the serial bridge (a pseudo-terminal), timed where the bridge reads it, side
// by side in the same run with a floor, a bare loop on absolute deadlines writing the same 30-byte
// records to a terminal of its own, read by the same kind of reader. Then the latency from a
// single `mit` request to its frame at the bridge, beside the ping round trip of the same run.
// Inside the VM the same runs on SocketCAN (vcan), timed by the kernel's receive time stamps.
// Bounded in time; only 127.0.0.1 and pseudo-terminals are used.
#pragma once

#include <cstdint>
#include <string>

namespace tessiva_bench {

struct TickOptions {
  std::uint64_t dt_ms = 1;  // the server's --dt-ms, and the floor's period
  double seconds = 5;       // the measured window
  int requests = 300;       // single `mit` requests and pings, one of each at a time
  // Inside the VM: SocketCAN instead of the serial bridge, the server on `served_iface` and the
  // floor on `floor_iface` (both classic vcan), frames stamped by the kernel; `server` is the
  // tessiva program to run.
  bool vcan = false;
  std::string served_iface = "vcan0";
  std::string floor_iface = "vcan2";
  std::string server;
};

// Prints the figures; false when the server or the bridge did not take part as expected.
bool tick_bench(const TickOptions& options);

}  // namespace tessiva_bench
