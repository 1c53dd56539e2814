#!/usr/bin/env python3
"""Runs examples/python/tessiva_client.py under an interpreter without the websockets module,
then against the built tessiva on a free loopback port: with no server listening, with a motor that
cannot be enabled (an interface or a serial port that does not exist, a target the server refuses),
with a simulated motor behind a simulated serial bridge, and against a server that wants an access
token (bound to 127.0.0.2): with the token, from --token or the environment, and without it."""

import argparse
import subprocess
import sys

from sim_rig import TOKEN_ENV, Tessiva, env_without_token, free_port

failures = []


def check_equal(actual, expected, what):
    if actual != expected:
        failures.append(what)
        print(f"FAILED: {what}\n  expected: {expected!r}\n  actual:   {actual!r}", flush=True)


def client(python_client, *args, token_env=None):
    env = env_without_token()
    if token_env is not None:
        env[TOKEN_ENV] = token_env
    return subprocess.run([sys.executable, python_client, *args], capture_output=True, text=True, timeout=120,
                          env=env)


# What the client says of a serial port that does not exist, as the server reports it.
NO_SUCH_PTY = ("error: enable failed: open bus failed: open serial port /dev/pts/9999 failed: No such file or "
               "directory (os error 2)\n")


def token_cases(tessiva, python_client):
    """A server that wants a token: the client gets past the upgrade with it and fails on the
    serial port, naming it; without it, or with another, the last line says what to do. The
    token itself is never printed."""
    token = "qm-Tok3n-7f2c"
    server = Tessiva(tessiva, host="127.0.0.2", token=token)
    url = server.url
    try:
        opened = ["connected: server default target damiao auto can0 model auto",
                  "target: damiao dm-serial /dev/pts/9999 model 4310 motor 0x01 feedback 0x11"]
        wants = (f"error: tessiva at {url} wants an access token (HTTP 401: it was started with QUILLOMARIN_WS_TOKEN "
                 "set): pass --token TOKEN, or set QUILLOMARIN_WS_TOKEN here too, to the server's value\n")

        def refused(source):
            return (f"error: tessiva at {url} refused the access token from {source} (HTTP 401): give the value "
                    "of QUILLOMARIN_WS_TOKEN that tessiva was started with\n")

        serial = ["--serial-port", "/dev/pts/9999"]
        cases = [
            # (what, arguments, QUILLOMARIN_WS_TOKEN of the client, output lines, last line)
            ("--token, --transport dm-serial", ["--token", token, "--transport", "dm-serial", *serial], None,
             opened, NO_SUCH_PTY),
            ("--token, --serial-port alone", ["--token", token, *serial], None, opened, NO_SUCH_PTY),
            ("token from the environment", serial, token, opened, NO_SUCH_PTY),
            ("--token over the environment", ["--token", token, *serial], "wrong", opened, NO_SUCH_PTY),
            ("no token", serial, None, [], wants),
            ("wrong --token", ["--token", token + "x", *serial], None, [], refused("--token")),
            ("wrong token in the environment", serial, token[:-1], [], refused("QUILLOMARIN_WS_TOKEN")),
            ("--token over the right one in the environment", ["--token", "wrong", *serial], token, [],
             refused("--token")),
        ]
        for what, args, token_env, lines, last in cases:
            r = client(python_client, url, *args, token_env=token_env)
            check_equal((r.returncode, r.stdout.splitlines(), r.stderr), (1, lines, last), f"token bind, {what}")
            check_equal(token in r.stdout + r.stderr, False, f"token bind, {what}: the token is not printed")
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tessiva", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--pty-host", required=True)
    a = p.parse_args()

    # An interpreter that cannot see the websockets module (-S: no site directories, where every
    # installed copy lives; -I: no PYTHONPATH): one line saying what is missing, no traceback.
    r = subprocess.run([sys.executable, "-I", "-S", a.client], capture_output=True, text=True, timeout=120)
    check_equal((r.returncode, r.stdout, r.stderr), (1, "", (
        f"error: {sys.executable} has no websockets module: install Debian's python3-websockets and run "
        "/usr/bin/python3, or pip install websockets in a virtual environment\n")), "no websockets module")

    # No server: a failing status, and an error line that says how to start one.
    port = free_port()
    r = client(a.client, f"ws://127.0.0.1:{port}")
    check_equal((r.returncode, r.stdout, r.stderr), (1, "", (
        f"error: cannot connect to ws://127.0.0.1:{port}: [Errno 111] Connect call failed ('127.0.0.1', {port}); "
        "is tessiva running? start it with make run (from the top of the checkout)\n")), "no server")

    # A serial port with a transport that is not dm-serial: refused before connecting, as the
    # server would open the channel and ignore the port.
    for transport in ("auto", "socketcan"):
        r = client(a.client, f"ws://127.0.0.1:{port}", "--transport", transport, "--serial-port", "/dev/pts/9999")
        check_equal((r.returncode, r.stdout, r.stderr.splitlines()[-1:]), (2, "", [
            "tessiva_client.py: error: --serial-port is the device of the Damiao serial bridge, for transport "
            f"dm-serial: drop --transport {transport}, or pass --transport dm-serial"]),
            f"--serial-port with --transport {transport}")

    token_cases(a.tessiva, a.client)

    server = Tessiva(a.tessiva)
    try:
        # The motor cannot be enabled (no interface, no serial device, a target the server
        # refuses): a failure, which the last line says, on stderr.
        no_such_interface = ("open bus failed: if_nametoindex failed for qm-missing0: No such device (os error 19) "
                             "(hint: interface not found; verify channel name like qm-missing0 and adapter connection)")
        no_such_port = ("open bus failed: open serial port /nonexistent/ttyQM0 failed: No such file or directory "
                        "(os error 2)")
        cases = [
            (["--channel", "qm-missing0"], "damiao auto qm-missing0 model 4310 motor 0x01 feedback 0x11",
             f"error: enable failed: {no_such_interface}\n"),
            (["--transport", "dm-serial", "--serial-port", "/nonexistent/ttyQM0"],
             "damiao dm-serial /nonexistent/ttyQM0 model 4310 motor 0x01 feedback 0x11",
             f"error: enable failed: {no_such_port}\n"),
            # The port alone means the serial bridge: the bus opened is the port, not can0.
            (["--serial-port", "/nonexistent/ttyQM0"],
             "damiao dm-serial /nonexistent/ttyQM0 model 4310 motor 0x01 feedback 0x11",
             f"error: enable failed: {no_such_port}\n"),
            (["--vendor", "hexfellow", "--transport", "socketcan"], None,
             "error: enable failed: hexfellow requires transport socketcanfd (or auto)\n"),
        ]
        for args, target, error in cases:
            r = client(a.client, server.url, *args)
            what = f"not enabled ({' '.join(args)})"
            check_equal((r.returncode, r.stderr), (1, error), f"{what}: status and last line")
            if target:
                check_equal(r.stdout.splitlines(), ["connected: server default target damiao auto can0 model auto",
                                                    f"target: {target}"], f"{what}: output")

        # A motor: the whole course, ending with stop and disable on the wire.
        host = subprocess.Popen([a.pty_host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            pty = host.stdout.readline().strip()
            r = client(a.client, server.url, "--transport", "dm-serial", "--serial-port", pty, "--seconds", "1")
        finally:
            host.stdin.close()
            frames = host.stdout.read().splitlines()
            host.wait(timeout=30)
        check_equal((r.returncode, r.stderr), (0, ""), "motor: status and stderr")
        lines = r.stdout.splitlines()
        # At rest the simulated motor reports the 12-bit mid codes 0x800 (+0.0073 rad/s, +0.0024 Nm);
        # holding, it mirrors the MIT command, where zero velocity and torque encode as 0x7FF.
        head = [
            "connected: server default target damiao auto can0 model auto",
            f"target: damiao dm-serial {pty} model 4310 motor 0x01 feedback 0x11",
            "enabled",
            "start state pos=0.2501 rad vel=0.0073 rad/s torq=0.0024 status=ENABLED",
            "mit continuous pos=0.2501 kp=5 kd=0.5 for 1 s",
        ]
        state = "state pos=0.2501 rad vel=-0.0073 rad/s torq=-0.0024 status=ENABLED"
        tail = ["stopped", "disabled"]
        pushed = lines[len(head):-len(tail)] if len(lines) >= len(head) + len(tail) else []
        check_equal(lines[:len(head)], head, "motor: output before the stream")
        check_equal(lines[-len(tail):], tail, "motor: output after the stream")
        # A push every fifth 20 ms tick: at least one in a second, however busy the machine.
        check_equal(len(pushed) >= 1 and all(line == state for line in pushed), True,
                    f"motor: state lines, got {pushed!r}")
        # The hold is the MIT frame at the reported position (code 0x828F), velocity and torque
        # 0 (0x7FF), kp 5 of 500 and kd 0.5 of 5 (codes 0x028 and 0x199), on the motor's id, sent
        # again on every tick; the last frame to the motor is the disable command.
        to_motor = [f for f in frames if f.startswith("001#")]
        check_equal(to_motor[:1], ["001#FF FF FF FF FF FF FF FC"], "motor: enable first")
        check_equal(to_motor[-1:], ["001#FF FF FF FF FF FF FF FD"], "motor: disable last")
        check_equal(to_motor.count("001#82 8F 7F F0 28 19 97 FF") >= 2, True, "motor: the MIT hold was re-sent")

        # A motor that never answers (wrong ID): no hold at a guessed position, and the way out
        # still stops and disables it.
        host = subprocess.Popen([a.pty_host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            pty = host.stdout.readline().strip()
            r = client(a.client, server.url, "--transport", "dm-serial", "--serial-port", pty,
                       "--motor-id", "0x05", "--feedback-id", "0x15")
        finally:
            host.stdin.close()
            frames = host.stdout.read().splitlines()
            host.wait(timeout=30)
        check_equal((r.returncode, r.stderr), (1, "error: the motor reported no state: not holding without --pos\n"),
                    "silent motor: status and error")
        check_equal(r.stdout.splitlines()[2:], ["enabled", "start state: no feedback", "stopped", "disabled"],
                    "silent motor: output")
        check_equal([f for f in frames if not f.startswith("7FF#")], [
            "005#FF FF FF FF FF FF FF FC",  # enable
            "205#00 00 00 00 00 00 00 00",  # stop: velocity 0.0 on the velocity-mode id
            "005#FF FF FF FF FF FF FF FD",  # disable
        ], "silent motor: enabled, stopped, disabled; no MIT frame")
    finally:
        server.stop()

    print(f"python client: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
