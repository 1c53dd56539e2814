"""Pieces shared by the tests that run the examples against the simulated motor of examples/sim:
the built tessiva on a free loopback port, and sim_damiao_bridge with its frames collected."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

BANNER = re.compile(r"simulated Damiao motor \(id 0x01, feedback 0x11, model 4310\) on (/dev/pts/\d+): "
                    r"use --transport dm-serial --serial-port (/dev/pts/\d+)")


TOKEN_ENV = "QUILLOMARIN_WS_TOKEN"


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def env_without_token():
    """This process's environment less the access token, which would change what a server or a
    client started from it does."""
    return {k: v for k, v in os.environ.items() if k != TOKEN_ENV}


class Tessiva:
    """The server on a free port (of another loopback address and with an access token if asked);
    another process may take the port between the probe and the bind, so a start that fails is
    tried again on a new one."""

    def __init__(self, binary, host="127.0.0.1", token=None):
        env = env_without_token()
        if token is not None:
            env[TOKEN_ENV] = token
        for _ in range(5):
            self.port = free_port(host)
            self.proc = subprocess.Popen([binary, "--bind", f"{host}:{self.port}"], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            banner = self.proc.stdout.readline()
            if banner.startswith(f"tessiva listening on ws://{host}:{self.port} "):
                self.url = f"ws://{host}:{self.port}"
                # Nothing reads its output from here on: let it go nowhere rather than fill a pipe.
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return
            self.proc.kill()
            self.proc.wait()
        raise SystemExit("tessiva did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


class SimMotor:
    """sim_damiao_bridge --frames: its two opening lines, then every frame the bridge received,
    read as they come (a full pipe would stall the bridge)."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--frames"], stdout=subprocess.PIPE, text=True)
        self.head = [self.proc.stdout.readline().rstrip("\n") for _ in range(2)]
        m = BANNER.fullmatch(self.head[0])
        if not m or m.group(1) != m.group(2):
            self.proc.kill()
            raise SystemExit(f"unexpected first line from the simulator: {self.head[0]!r}")
        self.pty = m.group(1)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def frames(self):
        with self._lock:
            return [line for line in self.lines if "#" in line]

    def wait_frame(self, frame, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if frame in self.frames():
                return True
            time.sleep(0.05)
        return frame in self.frames()

    def stop(self):
        """Ctrl-C; returns the exit status and the lines it printed after its opening two."""
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=60)
        self._reader.join(timeout=60)
        with self._lock:
            return status, list(self.lines)


def motor_commands(frames, motor_id=0x01):
    """The frames sent to the motor's own identifiers (MIT and the special commands, position-
    velocity, velocity, force-position), each run of repeats (a re-sent command) kept once."""
    ids = {f"{base + motor_id:03X}#" for base in (0, 0x100, 0x200, 0x300)}
    out = []
    for f in frames:
        if f[:4] in ids and (not out or out[-1] != f):
            out.append(f)
    return out
