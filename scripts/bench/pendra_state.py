#!/usr/bin/python3
"""The page's state call with the engine busy: `pendra --headless` (release
build) connected to a Shadowsocks node on a local ss-server, IDLE idle
connections held open through its port, and `pendra_state` through POST
/ipc on one keep-alive connection for SECONDS_PER_RUN seconds, ROUNDS
times. In the same rounds, the same door's built-in asset (app.js) and the
state call before the connections were opened. Goal: 2,000 state calls/s
or more with the connections open. The engine admits 256 connections at a
time (the core's default "max-connections", which the connect does not
change); more wait in its accept queue, so IDLE stays below that.

    scripts/bench/pendra_state.py     (after scripts/test --release or scripts/run)
    IDLE=250 ROUNDS=3 SECONDS_PER_RUN=3
"""
import base64
import http.client
import json
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, nodes_taken, socks_connect, spread, start, start_pendra, stop, wait_port  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PENDRA = os.environ.get("PENDRA", os.path.join(ROOT, "build-release", "app", "pendra"))
IDLE = int(os.environ.get("IDLE", "250"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = float(os.environ.get("SECONDS_PER_RUN", "3"))
METHOD, PASSWORD = "aes-256-gcm", "bench-pw"


def holder():
    """A loopback listener that keeps every connection open and silent."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4096)
    held = []

    def loop():
        while True:
            conn, _ = server.accept()
            held.append(conn)

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def serve_subscription(body):
    """One file on a loopback HTTP server of its own; its port."""
    port = free_port()
    work = tempfile.mkdtemp(prefix="pendra-sub-")
    with open(os.path.join(work, "sub.txt"), "w") as f:
        f.write(body)
    proc = subprocess.Popen([sys.executable, "-m", "http.server", "-b", "127.0.0.1", str(port), "-d", work],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


class Door:
    def __init__(self, boot_line):
        m = re.match(r"boot http://127\.0\.0\.1:(\d+)(/boot\?t=[0-9A-Za-z_-]+)", boot_line)
        self.port = int(m.group(1))
        self.host = f"127.0.0.1:{self.port}"
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        c.request("GET", m.group(2), headers={"Host": self.host})
        r = c.getresponse()
        r.read()
        self.cookie = r.getheader("Set-Cookie").split(";")[0]
        c.close()
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)

    def call(self, cmd, args=None):
        body = json.dumps({"cmd": cmd, "args": args or {}})
        self.conn.request("POST", "/ipc", body=body, headers={
            "Host": self.host, "Cookie": self.cookie, "Origin": f"http://{self.host}", "X-Pendra-Ipc": "1",
            "Content-Type": "application/json"})
        r = self.conn.getresponse()
        return json.loads(r.read())

    def asset(self):
        self.conn.request("GET", "/app.js", headers={"Host": self.host, "Cookie": self.cookie})
        r = self.conn.getresponse()
        r.read()
        assert r.status == 200, r.status

    def rate(self, one):
        n, until = 0, time.perf_counter() + SECONDS
        t0 = time.perf_counter()
        while time.perf_counter() < until:
            one()
            n += 1
        return n / (time.perf_counter() - t0)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 2 * IDLE + 1000:
        sys.exit(f"the descriptor limit {hard} is too low for {IDLE} connections")
    if not os.access(PENDRA, os.X_OK):
        sys.exit(f"{PENDRA} is missing: run scripts/test --release (or scripts/run) first")
    work = tempfile.mkdtemp(prefix="pendra-state-")

    ss_port = free_port()
    ss = start(["/usr/bin/ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", PASSWORD, "-m", METHOD,
                "-n", str(4 * IDLE)])
    wait_port(ss_port)
    user = base64.urlsafe_b64encode(f"{METHOD}:{PASSWORD}".encode()).decode().rstrip("=")
    sub, sub_port = serve_subscription(base64.b64encode(f"ss://{user}@127.0.0.1:{ss_port}#bench\n".encode()).decode())
    pendra = start_pendra(PENDRA, work, sub_port, f"http://127.0.0.1:{sub_port}/sub.txt")
    try:
        door = Door(pendra.stdout.readline().strip())
        added = door.call("pendra_subscription_add", {"name": "bench", "url": f"http://127.0.0.1:{sub_port}/sub.txt"})
        assert nodes_taken(added) == 1, added
        node = door.call("pendra_nodes")["ok"][0]["id"]
        connected = door.call("pendra_connect", {"nodeId": node})
        assert "ok" in connected, connected
        port = int(door.call("pendra_state")["ok"]["listen_addr"].rsplit(":", 1)[1])
        state = lambda: door.call("pendra_state")  # noqa: E731

        quiet = [door.rate(state) for _ in range(ROUNDS)]
        hold = holder()
        conns = [socks_connect(port, hold) for _ in range(IDLE)]
        live = door.call("pendra_state")["ok"]["traffic"]["active_connections"]
        busy, assets = [], []
        for _ in range(ROUNDS):
            busy.append(door.rate(state))
            assets.append(door.rate(door.asset))
        q, b, a = spread(quiet), spread(busy), spread(assets)
        print(f"live connections reported: {live}")
        print(f"pendra_state, no connections: {q[0]:.0f}/s ({q[1]:.0f}-{q[2]:.0f})")
        print(f"pendra_state, {IDLE} connections: {b[0]:.0f}/s ({b[1]:.0f}-{b[2]:.0f})")
        print(f"app.js from the same door: {a[0]:.0f}/s ({a[1]:.0f}-{a[2]:.0f})")
        print(f"state with connections / without: {b[0] / q[0]:.2f}; / asset: {b[0] / a[0]:.2f}")
        for c in conns:
            c.close()
    finally:
        pendra.terminate()
        pendra.wait(timeout=20)
        stop(ss, sub)


if __name__ == "__main__":
    main()
