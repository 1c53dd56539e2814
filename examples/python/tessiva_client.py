#!/usr/bin/env python3
"""Drive one motor through a running tessiva server.

    tessiva_client.py [URL] [--token TOKEN] [--vendor damiao] [--transport auto] [--channel can0]
                      [--serial-port /dev/ttyACM0] [--model 4310] [--motor-id 0x01]
                      [--feedback-id 0x11] [--kp 5] [--kd 0.5] [--pos RAD] [--seconds 3]

Connects (default ws://127.0.0.1:9002, where `make run` starts the server), chooses the target
with `set_target`, enables the motor, reads its state once, holds it with a continuous MIT command
(re-sent by the server on every tick) while the state stream prints one line per push, then stops
cleanly: `stop` (ends the continuous command) and `disable`. Ctrl-C during the hold takes the
same clean way out.

The hold position is --pos, or the position the motor reported when enabled. The gains are
deliberately soft; raise them only with the joint free to move.

--serial-port names the Damiao serial bridge's device and, without --transport, chooses the
dm-serial transport. A server started with QUILLOMARIN_WS_TOKEN in its environment (as any bind
other than 127.0.0.1, [::1] or localhost needs) wants that token in the upgrade request: --token,
or else QUILLOMARIN_WS_TOKEN from this client's environment. The token is never printed.

Exit status: 0 when the run completed; 1 when it did not: the motor could not be enabled (the
server could not open the bus, as without hardware, or refused the target), a request failed, a
tick failed, no server, a token refused, no websockets module; the last line, on stderr, says
what failed and, where the fix is the user's, what to do ("error: enable failed: open bus
failed: ...", "...: is tessiva running? start it with make run ..."). 2 on bad arguments; 130
after Ctrl-C.

Needs the websockets package (Debian: python3-websockets).
"""

import argparse
import asyncio
import inspect
import json
import os
import signal
import socket
import sys

try:
    import websockets
except ModuleNotFoundError as e:
    if e.name != "websockets":
        raise
    # The usual first stumble (a python3 earlier on PATH than Debian's own): one line, no traceback.
    print(f"error: {sys.executable} has no websockets module: install Debian's python3-websockets and run "
          "/usr/bin/python3, or pip install websockets in a virtual environment", file=sys.stderr)
    sys.exit(1)


TOKEN_ENV = "QUILLOMARIN_WS_TOKEN"
# The server reads the token from this header (or from "authorization: Bearer ...").
TOKEN_HEADER = "x-quillomarin-token"
# websockets 10 to 13 take the upgrade request's extra headers as extra_headers; the connect() of
# 14 and later names them additional_headers.
HEADERS_ARG = ("additional_headers" if "additional_headers" in inspect.signature(websockets.connect).parameters
               else "extra_headers")


class Failure(Exception):
    """A failure that ends the run with exit status 1."""


def refused_status(e):
    """The HTTP status with which the server refused the upgrade, or None."""
    status = getattr(e, "status_code", None)  # websockets before 14
    if status is None:
        status = getattr(getattr(e, "response", None), "status_code", None)
    return status


def connect_failure(args, e):
    """What went wrong while connecting, and what to do about it."""
    url = args.url
    if refused_status(e) == 401:
        if args.token is None:
            return (f"tessiva at {url} wants an access token (HTTP 401: it was started with {TOKEN_ENV} set): "
                    f"pass --token TOKEN, or set {TOKEN_ENV} here too, to the server's value")
        return (f"tessiva at {url} refused the access token from {args.token_source} (HTTP 401): "
                f"give the value of {TOKEN_ENV} that tessiva was started with")
    if isinstance(e, OSError) and not isinstance(e, socket.gaierror):
        return (f"cannot connect to {url}: {e}; is tessiva running? start it with make run "
                "(from the top of the checkout)")
    return f"cannot connect to {url}: {e or type(e).__name__}"


def parse_id(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ID: {text}")
    if not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError(f"ID out of range: {text}")
    return value


def number(value):
    # The server writes a value that is not finite as null.
    return "null" if value is None else f"{value:.4f}"


def state_line(state):
    if not state.get("has_value"):
        return "state: no feedback"
    line = (f"state pos={number(state.get('pos'))} rad vel={number(state.get('vel'))} rad/s "
            f"torq={number(state.get('torq'))}")
    if "status_name" in state:
        line += f" status={state['status_name']}"
    return line


class Connection:
    """Requests with a req_id each, and the pushes that arrive in between."""

    def __init__(self, ws):
        self.ws = ws
        self.next_req_id = 1
        self.tick_failures = []

    async def receive(self, timeout):
        text = await asyncio.wait_for(self.ws.recv(), timeout)
        return json.loads(text)

    async def request(self, op, timeout=5.0, **fields):
        """Sends one op and returns its reply; pushes that come first are handled on the way."""
        req_id = self.next_req_id
        self.next_req_id += 1
        await self.ws.send(json.dumps({"op": op, "req_id": req_id, **fields}))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise Failure(f"no reply to {op} within {timeout} s")
            message = await self.receive(remaining)
            if message.get("req_id") == req_id and "ok" in message:
                return message
            self.on_push(message)

    async def expect_ok(self, op, **fields):
        reply = await self.request(op, **fields)
        if not reply["ok"]:
            raise Failure(f"{op} failed: {reply['error']}")
        return reply["data"]

    def on_push(self, message):
        kind = message.get("type")
        if kind == "state":
            print(state_line(message["data"]), flush=True)
        elif kind == "event":
            print(f"event: {message.get('event')}", flush=True)
        elif message.get("ok") is False and message.get("op", "").endswith("_tick"):
            # The server reports a failing tick once; a failed re-send also ends the continuous
            # command, so the hold is over.
            self.tick_failures.append(f"{message['op']} failed: {message['error']}")
        # Parameter pushes and anything else are not this example's business.

    async def watch(self, seconds, interrupted):
        """Handles pushes for `seconds`, or until Ctrl-C or a tick failure."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while not interrupted.is_set() and not self.tick_failures:
            remaining = deadline - loop.time()
            if remaining <= 0:
                return
            try:
                self.on_push(await self.receive(min(remaining, 0.1)))
            except asyncio.TimeoutError:
                pass


async def run(args):
    try:
        headers = {} if args.token is None else {TOKEN_HEADER: args.token}
        ws = await websockets.connect(args.url, open_timeout=5, close_timeout=2, **{HEADERS_ARG: headers})
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        raise Failure(connect_failure(args, e))

    try:
        conn = Connection(ws)
        hello = await conn.receive(5.0)
        if hello.get("event") != "connected":
            raise Failure(f"unexpected first message: {hello}")
        default = hello["data"]["default_target"]
        print(f"connected: server default target {default['vendor']} {default['transport']} "
              f"{default['channel']} model {default['model']}", flush=True)

        target = {"vendor": args.vendor, "transport": args.transport, "channel": args.channel,
                  "model": args.model, "motor_id": args.motor_id, "feedback_id": args.feedback_id}
        if args.serial_port is not None:
            target["serial_port"] = args.serial_port
        t = await conn.expect_ok("set_target", **target)
        bus = t["serial_port"] if t["transport"] == "dm-serial" else t["channel"]
        print(f"target: {t['vendor']} {t['transport']} {bus} model {t['model']} "
              f"motor 0x{t['motor_id']:02X} feedback 0x{t['feedback_id']:02X}", flush=True)

        # The session opens the bus on the first op that needs it: here, enable. Without hardware
        # that is where the run ends ("enable failed: open bus failed: ..."), and it is a failure:
        # nothing was moved.
        await conn.expect_ok("enable")
        print("enabled", flush=True)

        interrupted = asyncio.Event()
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGINT, interrupted.set)
        try:
            return await hold_and_stop(conn, args, interrupted)
        finally:
            loop.remove_signal_handler(signal.SIGINT)
    finally:
        # A close handshake: the server closes its bus (without disabling anything) and goes on.
        await ws.close()


async def hold_and_stop(conn, args, interrupted):
    """The motor is enabled from here on: every way out goes through stop and disable."""
    failure = None
    try:
        state = (await conn.expect_ok("state_once"))["state"]
        print(f"start {state_line(state)}", flush=True)
        pos = args.pos
        if pos is None:
            if not state.get("has_value"):
                # Holding at a guessed position would pull the joint there.
                raise Failure("the motor reported no state: not holding without --pos")
            pos = state.get("pos")
            if pos is None:
                raise Failure("the motor reported no position: not holding without --pos")
        mit = {"pos": pos, "vel": 0.0, "kp": args.kp, "kd": args.kd, "tau": 0.0}
        await conn.expect_ok("mit", continuous=True, **mit)
        print(f"mit continuous pos={pos:.4f} kp={args.kp:g} kd={args.kd:g} for {args.seconds:g} s", flush=True)
        await conn.expect_ok("state_stream", enabled=True)
        await conn.watch(args.seconds, interrupted)
        await conn.expect_ok("state_stream", enabled=False)
        if conn.tick_failures:
            failure = Failure("; ".join(conn.tick_failures))
        elif interrupted.is_set():
            print("interrupted", flush=True)
    except Failure as e:
        failure = e
    # stop ends the continuous command at once; disable then releases the motor.
    for op, done in (("stop", "stopped"), ("disable", "disabled")):
        reply = await conn.request(op)
        if reply["ok"]:
            print(done, flush=True)
        else:
            failure = failure or Failure(f"{op} failed: {reply['error']}")
            print(f"{op} failed: {reply['error']}", file=sys.stderr, flush=True)
    if failure:
        raise failure
    return 130 if interrupted.is_set() else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", nargs="?", default="ws://127.0.0.1:9002")
    parser.add_argument("--token", help=f"access token of a server started with {TOKEN_ENV} (default: ${TOKEN_ENV})")
    parser.add_argument("--vendor", default="damiao")
    parser.add_argument("--transport", help="auto, socketcan, socketcanfd or dm-serial "
                        "(default: dm-serial with --serial-port, else auto)")
    parser.add_argument("--channel", default="can0", help="SocketCAN interface")
    parser.add_argument("--serial-port", help="device of the Damiao serial bridge (transport dm-serial)")
    parser.add_argument("--model", default="4310")
    parser.add_argument("--motor-id", type=parse_id, default=0x01)
    parser.add_argument("--feedback-id", type=parse_id, default=0x11)
    parser.add_argument("--kp", type=float, default=5.0)
    parser.add_argument("--kd", type=float, default=0.5)
    parser.add_argument("--pos", type=float, help="hold position in rad (default: where the motor is)")
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    if args.transport is None:
        args.transport = "auto" if args.serial_port is None else "dm-serial"
    elif args.serial_port is not None and args.transport != "dm-serial":
        # The server would ignore the port and open the channel instead: say so now.
        parser.error(f"--serial-port is the device of the Damiao serial bridge, for transport dm-serial: "
                     f"drop --transport {args.transport}, or pass --transport dm-serial")
    args.token_source = "--token"
    if args.token is None and TOKEN_ENV in os.environ:
        args.token, args.token_source = os.environ[TOKEN_ENV], TOKEN_ENV
    try:
        return asyncio.run(run(args))
    except Failure as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except websockets.exceptions.ConnectionClosed as e:
        print(f"error: connection closed: {e}", file=sys.stderr)
        return 1
    except asyncio.TimeoutError:
        print("error: the server did not answer in time", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Before the motor was enabled: nothing to stop.
        print("interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
