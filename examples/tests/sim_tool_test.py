#!/usr/bin/env python3
"""The simulated motor of examples/sim as a user meets it: its opening lines, the Python client
moving it to a position through the built tessiva (the state lines follow the joint there), the
frames it received, and a clean stop on Ctrl-C."""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_rig import SimMotor, Tessiva, motor_commands  # noqa: E402

failures = []


def check_equal(actual, expected, what):
    if actual != expected:
        failures.append(what)
        print(f"FAILED: {what}\n  expected: {expected!r}\n  actual:   {actual!r}", flush=True)


STATE = re.compile(r"state pos=(-?\d+\.\d{4}) rad vel=(-?\d+\.\d{4}) rad/s torq=(-?\d+\.\d{4}) status=ENABLED")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tessiva", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--sim", required=True)
    a = p.parse_args()

    # The command line: help on stdout and success, anything unknown a usage line on stderr and 2.
    usage = f"usage: {a.sim} [--frames]\n"
    help_text = usage + (
        "A simulated Damiao 4310 motor (motor 0x01, feedback 0x11) behind a simulated Damiao serial\n"
        "bridge on a pseudo-terminal, to try the examples without hardware. Prints the terminal to\n"
        "use as the serial port, then runs until Ctrl-C (or SIGTERM).\n"
        "  --frames    also print every frame the bridge receives, one a line\n"
        "  -h, --help  print this and exit\n")
    for args, expected in ((["--help"], (0, help_text, "")),
                           (["-h"], (0, help_text, "")),
                           (["--frames", "--help"], (0, help_text, "")),
                           (["--bogus"], (2, "", usage)),
                           (["--help=1"], (2, "", usage))):
        r = subprocess.run([a.sim, *args], capture_output=True, text=True, timeout=60)
        check_equal((r.returncode, r.stdout, r.stderr), expected, f"sim_damiao_bridge {' '.join(args)}")

    sim = SimMotor(a.sim)
    server = Tessiva(a.tessiva)
    try:
        check_equal(sim.head[1], f"in the browser page: transport dm-serial, serial port {sim.pty}; "
                                 "Ctrl-C stops the simulator", "second line")
        # Soft gains (kp 1, kd 1) make the move slow: about 2 s from 0.1 to 0.9 rad, so the state
        # pushes (one each 100 ms) catch it on its way even when the machine stalls a while.
        r = subprocess.run([sys.executable, a.client, server.url, "--transport", "dm-serial", "--serial-port", sim.pty,
                            "--pos", "1", "--kp", "1", "--kd", "1", "--seconds", "8"],
                           capture_output=True, text=True, timeout=120)
        sim.wait_frame("001#FF FF FF FF FF FF FF FD", 60)
    finally:
        server.stop()
        status, lines = sim.stop()

    check_equal((r.returncode, r.stderr), (0, ""), "client: status and stderr")
    out = r.stdout.splitlines()
    # At rest at 0 (position code 0x8000); the velocity and torque mid codes 0x800 read as
    # +0.0073 rad/s and +0.0024 N·m.
    head = [
        "connected: server default target damiao auto can0 model auto",
        f"target: damiao dm-serial {sim.pty} model 4310 motor 0x01 feedback 0x11",
        "enabled",
        "start state pos=0.0002 rad vel=0.0073 rad/s torq=0.0024 status=ENABLED",
        "mit continuous pos=1.0000 kp=1 kd=1 for 8 s",
    ]
    tail = ["stopped", "disabled"]
    check_equal(out[:len(head)], head, "client: output before the stream")
    check_equal(out[-len(tail):], tail, "client: output after the stream")
    # A push whose fresh state did not come in time (a busy machine) says so instead.
    pushed = out[len(head):-len(tail)]
    states = [m for m in map(STATE.fullmatch, pushed) if m]
    check_equal(len(states) >= 2 and all(STATE.fullmatch(line) or line == "state: no feedback" for line in pushed),
                True, f"client: state lines, got {pushed!r}")
    positions = [float(m.group(1)) for m in states]
    # Seen on its way, never going back, and settled within 5 s near the hold (the velocity and
    # torque codes 0x7FF, -0.0073 rad/s and -0.0024 N·m, hold it about 0.01 rad short).
    check_equal(any(0.1 < p < 0.9 for p in positions), True, f"client: the joint seen on its way, got {positions}")
    check_equal(all(b >= a - 0.002 for a, b in zip(positions, positions[1:])), True,
                f"client: the joint moves one way, got {positions}")
    check_equal(bool(positions) and abs(positions[-1] - 1.0) < 0.02, True, f"client: ends at 1 rad, got {positions}")

    check_equal(status, 0, "simulator: exit status after Ctrl-C")
    check_equal(lines[-1:], ["simulator stopped"], "simulator: last line")
    check_equal(motor_commands(lines), [
        "001#FF FF FF FF FF FF FF FC",  # enable
        "001#8A 3C 7F F0 08 33 37 FF",  # MIT hold at 1 rad, kp 1 (code 0x008), kd 1 (0x333), re-sent
        "201#00 00 00 00 00 00 00 00",  # stop: velocity 0
        "001#FF FF FF FF FF FF FF FD",  # disable
    ], "simulator: the motor's frames")

    print(f"sim tool: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
