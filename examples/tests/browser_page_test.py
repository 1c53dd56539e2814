#!/usr/bin/env python3
"""Opens examples/browser/index.html in a real headless Chromium, driven through its DevTools
protocol, with the page served from a loopback http origin, against the built tessiva and the
simulated motor of examples/sim: it connects, sets the target to the simulated bridge, enables,
holds the motor at 1 rad with soft gains, plots the state stream as the joint moves there, turns it
at 2 rad/s, stops and disables. The plot's y axis is labelled in round steps (1, 2 or 5 times a
power of ten), read from what the page draws. The bridge must have seen the enable, the hold, the
turn and the disable, byte for byte. Then three connects that fail, each with the page's advice:
nothing listening, a server that wants an access token (bound to 127.0.0.2), and the page opened
as a file (its origin refused). Without Chromium the test is skipped (exit 77) and says why."""

import argparse
import asyncio
import base64
import decimal
import functools
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_rig import SimMotor, Tessiva, free_port, motor_commands  # noqa: E402

SKIP = 77
# Generous: Chromium starting on a loaded two-core machine, a sanitized tessiva.
WAIT_S = 90

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


def check_equal(actual, expected, what):
    if actual != expected:
        failures.append(what)
        print(f"FAILED: {what}\n  expected: {expected!r}\n  actual:   {actual!r}", flush=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PageServer:
    """examples/browser on a free loopback port, from a thread of this process."""

    def __init__(self, directory):
        handler = functools.partial(QuietHandler, directory=directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.origin = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Chromium:
    """Headless Chromium in a fresh profile, talking to loopback only."""

    FLAGS = [
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-domain-reliability", "--disable-breakpad",
        "--disable-client-side-phishing-detection", "--no-default-browser-check", "--no-pings",
        "--disable-dev-shm-usage", "--no-proxy-server", "--window-size=1000,900",
        # Any name other than the loopback addresses of the tests resolves to nothing.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE 127.0.0.2",
        "--remote-debugging-port=0",
    ]

    def __init__(self, binary):
        self.profile = tempfile.TemporaryDirectory(prefix="qm-chromium-")
        self.proc = subprocess.Popen([binary, *self.FLAGS, f"--user-data-dir={self.profile.name}", "about:blank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = os.path.join(self.profile.name, "DevToolsActivePort")
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                with open(port_file) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].isdigit():
                    self.port = int(lines[0])
                    break
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise SystemExit(f"chromium did not start (status {self.proc.returncode})")
            time.sleep(0.1)

    def page_socket_url(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=WAIT_S) as r:
            targets = json.load(r)
        return next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Its renderer and helper processes share its session: none may outlive the test.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.profile.cleanup()


class Page:
    """The DevTools protocol on one page: commands by id, events ignored."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1

    async def call(self, method, **params):
        call_id = self.next_id
        self.next_id += 1
        await self.ws.send(json.dumps({"id": call_id, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), WAIT_S))
            if message.get("id") == call_id:
                if "error" in message:
                    raise SystemExit(f"{method} failed: {message['error']}")
                return message["result"]

    async def eval(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise SystemExit(f"page script failed: {expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, what):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            if await self.eval(expression):
                return True
            await asyncio.sleep(0.1)
        check(False, f"{what} (waited {WAIT_S} s for: {expression})")
        return False

    async def log(self):
        # Each line starts with its time ("12:34:56.789  "), which the checks leave out.
        return await self.eval('[...document.getElementById("log").childNodes].map(n => n.textContent.slice(14))')

    async def wait_log_line(self, line, what, since=0):
        await self.wait_for(f'[...document.getElementById("log").childNodes].slice({since})'
                            f'.some(n => n.textContent.slice(14) === {json.dumps(line)})', f"{what}: {line}")

    async def click_and_wait_reply(self, button, reply):
        """Clicks a button and waits for the reply line the page logs."""
        before = len(await self.log())
        await self.eval(f'document.getElementById("{button}").click()')
        await self.wait_log_line(reply, f"{button}: the reply", before)


# Keeps the texts the plot drew in its last whole frame, and the range of the samples it drew them
# for (the page redraws on every animation frame: clearRect starts a frame).
RECORD_FRAMES = """(() => {
  const g = document.getElementById("plot").getContext("2d");
  const clear = g.clearRect, fill = g.fillText;
  let current = null;
  window.lastFrame = null;
  g.clearRect = function (...args) {
    if (current) window.lastFrame = current;
    let lo = Infinity, hi = -Infinity;
    for (const s of samples) { lo = Math.min(lo, s.pos, s.vel); hi = Math.max(hi, s.pos, s.vel); }
    current = {texts: [], lo: lo, hi: hi};
    return clear.apply(this, args);
  };
  g.fillText = function (text, x, y) {
    if (current) current.texts.push([String(text), x, y]);
    return fill.apply(this, arguments);
  };
})()"""


async def y_labels(page):
    """The y-axis labels of the last whole frame, from the bottom up (the ones drawn at the left
    edge), and the range of the samples plotted in it."""
    frame = await page.eval("window.lastFrame")
    labels = [text for text, x, y in sorted((t for t in frame["texts"] if t[1] == 4), key=lambda t: -t[2])]
    return labels, frame["lo"], frame["hi"]


def round_steps(labels):
    """Why the labels are not a round-stepped axis, or None: consecutive multiples of one step that
    is 1, 2 or 5 times a power of ten, each written with the step's decimals."""
    try:
        values = [decimal.Decimal(label) for label in labels]
    except decimal.InvalidOperation:
        return "not numbers"
    if len(values) < 3:
        return "fewer than three ticks"
    step = values[1] - values[0]
    sign, digits, exponent = step.normalize().as_tuple()
    if sign or digits not in ((1,), (2,), (5,)):
        return f"step {step} is not 1, 2 or 5 times a power of ten"
    if any(b - a != step for a, b in zip(values, values[1:])):
        return "uneven steps"
    if any(v % step != 0 for v in values):
        return f"not multiples of {step}"
    decimals = max(0, -exponent)
    if any(label != f"{v:.{decimals}f}" or label.startswith("-0") and v == 0 for label, v in zip(labels, values)):
        return f"not written with {decimals} decimals"
    return None


# The rows of the plot where the position line's colour (#1f5fbf) shows (antialiased edges left
# out), and how many rows the samples' rise should take on the given axis (over 232 of the canvas'
# 260 rows).
PLOT_POSITION_PIXELS = """((lo, hi) => {
  const c = document.getElementById("plot");
  const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  const rows = [];
  for (let i = 0; i < d.length; i += 4)
    if (Math.abs(d[i] - 0x1f) < 24 && Math.abs(d[i + 1] - 0x5f) < 24 && Math.abs(d[i + 2] - 0xbf) < 24 && d[i + 3] > 200)
      rows.push(Math.floor(i / 4 / c.width));
  let pmin = Infinity, pmax = -Infinity;
  for (const s of samples) { pmin = Math.min(pmin, s.pos); pmax = Math.max(pmax, s.pos); }
  return {count: rows.length, top: Math.min(...rows), bottom: Math.max(...rows),
          rise: (pmax - pmin) / (hi - lo) * 232};
})"""

# The page's axis for a range of values: the labels of its ticks, bottom up.
Y_AXIS_CASES = [
    ((-1, 1), ["-1.0", "-0.5", "0.0", "0.5", "1.0"]),  # the least the plot shows
    ((-1, 1.04), ["-1.0", "-0.5", "0.0", "0.5", "1.0", "1.5"]),
    ((-1, 2.5), ["-1.0", "-0.5", "0.0", "0.5", "1.0", "1.5", "2.0", "2.5"]),
    ((-1, 2.6), ["-1", "0", "1", "2", "3"]),
    ((-1, 3.2), ["-1", "0", "1", "2", "3", "4"]),
    ((-9.58, 1), ["-10", "-8", "-6", "-4", "-2", "0", "2"]),  # once labelled 1.00, -1.65, -4.29, ...
    ((-12.5, 12.5), ["-15", "-10", "-5", "0", "5", "10", "15"]),  # the position wrapping round
    ((-45, 1), ["-50", "-40", "-30", "-20", "-10", "0", "10"]),
    ((-2.5, 250), ["-50", "0", "50", "100", "150", "200", "250"]),
    ((0, 1), ["0.0", "0.2", "0.4", "0.6", "0.8", "1.0"]),
    ((0.3, 0.7), ["0.3", "0.4", "0.5", "0.6", "0.7"]),  # 0.3 / 0.1 is 2.9999999999999996
    ((-0.0031, 0.0093), ["-0.004", "-0.002", "0.000", "0.002", "0.004", "0.006", "0.008", "0.010"]),
]


async def drive(page_ws_url, page_url, sim, screenshot):
    async with websockets.connect(page_ws_url, max_size=None, open_timeout=WAIT_S) as ws:
        page = Page(ws)
        await page.call("Page.navigate", url=page_url)
        await page.wait_for('document.readyState === "complete" && typeof samples === "object" && '
                            'document.getElementById("status").textContent === "connected"', "the page connects")
        # The connected event filled the target fields; the stream was switched on (request 1).
        await page.wait_for('document.getElementById("serial_port").value === "/dev/ttyACM0"',
                            "the page shows the server's default target")
        await page.wait_log_line('<- {"data":{"enabled":true},"ok":true,"op":"state_stream","req_id":1}',
                                 "the stream is on")
        await page.eval(RECORD_FRAMES)

        for (lo, hi), labels in Y_AXIS_CASES:
            check_equal(await page.eval(f"yAxis({lo}, {hi}).ticks.map(t => t.label)"), labels, f"y axis for {lo}..{hi}")

        await page.eval(f'document.getElementById("transport").value = "dm-serial"; '
                        f'document.getElementById("serial_port").value = {json.dumps(sim.pty)}')
        target = json.dumps({"data": {"channel": "can0", "feedback_id": 17, "model": "4310", "motor_id": 1,
                                      "serial_baud": 921600, "serial_port": sim.pty, "transport": "dm-serial",
                                      "vendor": "damiao"}, "ok": True, "op": "set_target", "req_id": 2},
                            separators=(",", ":"))
        await page.click_and_wait_reply("set_target", "<- " + target)
        await page.click_and_wait_reply(
            "enable", '<- {"data":{"enabled":true},"ok":true,"op":"enable","req_id":3}')
        # Enabled with no command, the joint rests at 0 (position code 0x8000: +0.0002 rad).
        await page.wait_for("samples.length >= 2 && samples.every(s => Math.abs(s.pos) < 0.001 && Math.abs(s.vel) < 0.01)",
                            "the state stream shows the joint at rest")
        # Soft gains (kp 1, kd 1) make the move slow, about 2 s from 0.1 to 0.9 rad, so the state
        # pushes (one each 100 ms) catch it on its way even when the machine stalls a while.
        await page.eval('document.getElementById("mit_kp").value = "1"; document.getElementById("mit_kd").value = "1"')
        await page.click_and_wait_reply(
            "mit", '<- {"data":{"continuous":true,"op":"mit"},"ok":true,"op":"mit","req_id":4}')

        # The joint travels from rest at 0 to the hold at 1 rad: the page's own samples show it
        # there and on its way.
        await page.wait_for("samples.some(s => s.pos < 0.1) && samples.some(s => s.pos > 0.1 && s.pos < 0.9) && "
                            "samples.some(s => s.pos > 0.97)", "the state stream shows the joint moving to 1 rad")
        # The plot is redrawn on every animation frame; a second is plenty for the last sample.
        await asyncio.sleep(1.0)
        # Between rest at 0 and the hold short of 1 rad (the velocity well within 1 rad/s), the plot
        # keeps its least range, -1..1, in steps of 0.5.
        labels, lo, hi = await y_labels(page)
        check_equal(labels, ["-1.0", "-0.5", "0.0", "0.5", "1.0"], f"the y axis while holding (samples {lo}..{hi})")
        pixels = await page.eval(f"{PLOT_POSITION_PIXELS}(-1, 1)")
        # The line climbs the rows of the samples' rise (116 of them on the scale -1..1); a flat
        # line would span two or three.
        check(pixels["count"] >= 100 and pixels["rise"] >= 20 and pixels["bottom"] - pixels["top"] >= 0.8 * pixels["rise"],
              f"the plot draws the position line rising: {pixels}")
        if screenshot:
            shot = await page.call("Page.captureScreenshot", format="png")
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))

        # Turning at 2 rad/s takes the joint past the hold, and the axis widens with it, still in
        # round steps that take in every value plotted.
        await page.eval('document.getElementById("vel_vel").value = "2"')
        await page.click_and_wait_reply(
            "vel", '<- {"data":{"continuous":true,"op":"vel"},"ok":true,"op":"vel","req_id":5}')
        await page.wait_for("samples.some(s => s.vel > 1.9) && samples.some(s => s.pos > 2.6)",
                            "the state stream shows the joint turning")
        await page.wait_for("window.lastFrame && window.lastFrame.hi > 2.6", "a frame drawn while turning")
        labels, lo, hi = await y_labels(page)
        check_equal(round_steps(labels), None, f"the y axis while turning is round: {labels}")
        # The plot shows at least -1..1; the axis ends at the first tick at or past either end.
        lo, hi = min(lo, -1), max(hi, 1)
        values = [float(label) for label in labels] if round_steps(labels) is None else [0, 0, 0]
        check(values[0] <= lo < values[1] and values[-2] < hi <= values[-1],
              f"the y axis while turning spans the samples {lo}..{hi} to the next tick: {labels}")

        await page.click_and_wait_reply("stop", '<- {"data":{"stopped":true},"ok":true,"op":"stop","req_id":6}')
        await page.click_and_wait_reply(
            "disable", '<- {"data":{"disabled":true},"ok":true,"op":"disable","req_id":7}')

        requests = [line for line in await page.log() if line.startswith("-> ")]
        check_equal(requests, [
            '-> {"op":"state_stream","req_id":1,"enabled":true}',
            '-> {"op":"set_target","req_id":2,"vendor":"damiao","transport":"dm-serial","channel":"can0",'
            f'"serial_port":{json.dumps(sim.pty)},"model":"4310","motor_id":"0x01","feedback_id":"0x11"}}',
            '-> {"op":"enable","req_id":3}',
            '-> {"op":"mit","req_id":4,"pos":1,"vel":0,"kp":1,"kd":1,"tau":0,"continuous":true}',
            '-> {"op":"vel","req_id":5,"vel":2,"continuous":true}',
            '-> {"op":"stop","req_id":6}',
            '-> {"op":"disable","req_id":7}',
        ], "the page's requests")


async def failed_connects(page_ws_url, cases):
    """Opens the page at each URL, which connects at once and fails: its log is the attempt and
    the advice."""
    async with websockets.connect(page_ws_url, max_size=None, open_timeout=WAIT_S) as ws:
        page = Page(ws)
        for what, page_url, lines in cases:
            await page.call("Page.navigate", url=page_url)
            if await page.wait_for(f'location.href === {json.dumps(page_url)} && document.readyState === "complete" && '
                                   f'document.getElementById("log").childNodes.length >= {len(lines)}', what):
                check_equal(await page.log(), lines, what)
                check_equal(await page.eval('document.getElementById("status").textContent'), "disconnected",
                            f"{what}: the status")


def failed_connect_cases(page_origin, page_dir, no_server_url, token_url, server_url):
    file_page = "file://" + os.path.join(os.path.abspath(page_dir), "index.html")
    return [
        ("nothing listening", f"{page_origin}/?url={no_server_url}", [
            f"connecting to {no_server_url}",
            f"cannot connect to {no_server_url}: is tessiva running? start it with make run (from the top of the "
            "checkout)"]),
        ("a server that wants a token", f"{page_origin}/?url={token_url}", [
            f"connecting to {token_url}",
            f"tessiva at {token_url} answers but refused this page: started with QUILLOMARIN_WS_TOKEN set, it wants "
            "that token, which a browser page cannot send; for this page start tessiva without QUILLOMARIN_WS_TOKEN, "
            "bound to 127.0.0.1 (make run)"]),
        ("the page opened as a file", f"{file_page}?url={server_url}", [
            f"connecting to {server_url}",
            f'tessiva at {server_url} answers but refused this page: its origin "null" is not a loopback one; serve '
            "the page from 127.0.0.1 (cd examples/browser && python3 -m http.server --bind 127.0.0.1 8000), or start "
            "tessiva with that origin in QUILLOMARIN_WS_ALLOWED_ORIGINS (and without QUILLOMARIN_WS_TOKEN, which a "
            "browser page cannot send)"]),
    ]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tessiva", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--page-dir", required=True)
    p.add_argument("--chromium", default="chromium")
    p.add_argument("--screenshot", help="also write a PNG of the page with the plot (for looking at)")
    a = p.parse_args()

    chromium = shutil.which(a.chromium)
    if not chromium:
        print(f"{a.chromium} not found on PATH: browser page test skipped "
              "(Debian: chromium; scripts/install-deps.sh --tests installs it)", flush=True)
        return SKIP

    sim = SimMotor(a.sim)
    server = Tessiva(a.tessiva)
    token_server = Tessiva(a.tessiva, host="127.0.0.2", token="qm-page-token")
    pages = PageServer(a.page_dir)
    browser = None
    try:
        browser = Chromium(chromium)
        asyncio.run(drive(browser.page_socket_url(), f"{pages.origin}/?url={server.url}", sim, a.screenshot))
        # The disable is the last thing the page sends; the bridge may still be reading it.
        sim.wait_frame("001#FF FF FF FF FF FF FF FD", WAIT_S)
        asyncio.run(failed_connects(browser.page_socket_url(), failed_connect_cases(
            pages.origin, a.page_dir, f"ws://127.0.0.1:{free_port()}", token_server.url, server.url)))
    finally:
        if browser:
            browser.stop()
        pages.stop()
        token_server.stop()
        server.stop()
        status, lines = sim.stop()

    check_equal((status, lines[-1:]), (0, ["simulator stopped"]), "the simulator stops on Ctrl-C")
    # Enabled, held at 1 rad by MIT (position code 0x8A3C, velocity and torque 0 as 0x7FF, kp 1
    # of 500 and kd 1 of 5 as 0x008 and 0x333) re-sent on every tick, turned at 2 rad/s (the float
    # 2.0 on the velocity-mode identifier), brought to rest by stop (velocity 0), disabled.
    frames = [line for line in lines if "#" in line]
    check_equal(motor_commands(frames), [
        "001#FF FF FF FF FF FF FF FC",
        "001#8A 3C 7F F0 08 33 37 FF",
        "201#00 00 00 40 00 00 00 00",
        "201#00 00 00 00 00 00 00 00",
        "001#FF FF FF FF FF FF FF FD",
    ], "the motor's frames at the bridge")
    check(frames.count("001#8A 3C 7F F0 08 33 37 FF") >= 10, "the MIT hold was re-sent on the ticks")

    print(f"browser page: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
