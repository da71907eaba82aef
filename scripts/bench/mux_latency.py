#!/usr/bin/python3
"""Short requests on new connections over mux.cool: `koru-cli run` against v2ray's own client, same run.

  scripts/bench/mux_latency.py [build-release/tools/koru-cli]
  CLIENTS=64 RATE=20 SECONDS=5 ROUNDS=3

Debian's v2ray is the VMess server (aes-128-gcm, alterId 0); koru's node
has `smux: {enabled: true, protocol: muxcool}` (the default pool), the
peer is v2ray as the client with its mux on (concurrency 8). The
destination is an echo in a process of its own. CLIENTS threads start at
once; each opens a new connection through the SOCKS5 port RATE times a
second on a fixed schedule, sends 1 KiB, reads the 1 KiB echo and closes.
The figure is the time from the connect to the last byte of the echo:
median and 90th percentile of every request of a round, and the client's
CPU per request. Each round runs both sides, the first alternating.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import VMESS_UUID as UUID, cpu_seconds, free_port, koru_client, socks_connect, spread, start, wait_port

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
CLIENTS = int(os.environ.get("CLIENTS", "64"))
RATE = float(os.environ.get("RATE", "20"))
SECONDS = float(os.environ.get("SECONDS", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
REQUEST = 1024

ECHO = r"""
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1024)
def echo(c):
    with c:
        while True:
            b = c.recv(65536)
            if not b:
                return
            c.sendall(b)
while True:
    c, _ = s.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
"""


def v2ray_mux_client(work, server_port, client_port):
    cfg = os.path.join(work, "v2ray-mux-client.json")
    with open(cfg, "w") as f:
        json.dump({"log": {"loglevel": "none"},
                   "inbounds": [{"listen": "127.0.0.1", "port": client_port, "protocol": "socks",
                                 "settings": {"auth": "noauth"}}],
                   "outbounds": [{"protocol": "vmess", "mux": {"enabled": True, "concurrency": 8},
                                  "settings": {"vnext": [
                                      {"address": "127.0.0.1", "port": server_port,
                                       "users": [{"id": UUID, "alterId": 0, "security": "aes-128-gcm"}]}]}}]}, f)
    return start(["v2ray", "-config", cfg])


def one_request(proxy, echo_port, payload):
    t0 = time.perf_counter()
    s = socks_connect(proxy, echo_port)
    try:
        s.sendall(payload)
        got = 0
        while got < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("the echo ended early")
            got += len(chunk)
    finally:
        s.close()
    return time.perf_counter() - t0


def round_of(proxy, pid, echo_port):
    """Every request's time of one round, and the client's CPU per request."""
    payload = os.urandom(REQUEST)
    times, errors = [], []
    lock = threading.Lock()
    count = int(RATE * SECONDS)
    t0 = time.perf_counter() + 0.2

    def client():
        mine = []
        for k in range(count):
            at = t0 + k / RATE
            delay = at - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            try:
                mine.append(one_request(proxy, echo_port, payload))
            except (OSError, RuntimeError, AssertionError) as e:
                with lock:
                    errors.append(str(e))
        with lock:
            times.extend(mine)

    cpu0 = cpu_seconds(pid)
    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu = cpu_seconds(pid) - cpu0
    if errors:
        sys.exit(f"{len(errors)} requests failed, first: {errors[0]}")
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)], cpu / len(times)


def main():
    work = tempfile.mkdtemp(prefix="koru-bench-")
    procs = []
    try:
        echo_port, server, peer_port = free_port(), free_port(), free_port()
        procs.append(subprocess.Popen(["/usr/bin/python3", "-c", ECHO, str(echo_port)]))
        cfg = os.path.join(work, "v2ray-server.json")
        with open(cfg, "w") as f:
            json.dump({"log": {"loglevel": "none"},
                       "inbounds": [{"listen": "127.0.0.1", "port": server, "protocol": "vmess",
                                     "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        procs.append(start(["v2ray", "-config", cfg]))
        procs.append(v2ray_mux_client(work, server, peer_port))
        peer = procs[-1]
        koru, mixed = koru_client(KORU, work, "vmess-muxcool-latency",
                                  f"  - name: node\n    type: vmess\n    server: 127.0.0.1\n    port: {server}\n"
                                  f"    uuid: {UUID}\n    alterId: 0\n    cipher: aes-128-gcm\n"
                                  f"    smux: {{enabled: true, protocol: muxcool}}\n")
        procs.append(koru)
        for port in (echo_port, server, peer_port, mixed):
            wait_port(port)
        sides = {"koru": (mixed, koru.pid), "v2ray client": (peer_port, peer.pid)}
        runs = {side: [] for side in sides}
        for r in range(ROUNDS):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for side in order:
                runs[side].append(round_of(*sides[side], echo_port))
            k, p = runs["koru"][-1], runs["v2ray client"][-1]
            print(f"round {r + 1}: koru median {k[0] * 1e3:.2f} ms, p90 {k[1] * 1e3:.2f} ms, "
                  f"{k[2] * 1e6:.0f} CPU us/request; v2ray client median {p[0] * 1e3:.2f} ms, "
                  f"p90 {p[1] * 1e3:.2f} ms, {p[2] * 1e6:.0f} CPU us/request; ratio {k[0] / p[0]:.2f}", flush=True)
        ratios = spread([k[0] / p[0] for k, p in zip(runs["koru"], runs["v2ray client"])])
        med = {s: spread([x[0] for x in runs[s]])[0] for s in sides}
        p90 = {s: spread([x[1] for x in runs[s]])[0] for s in sides}
        cpu = {s: spread([x[2] for x in runs[s]])[0] for s in sides}
        print(f"{CLIENTS} clients x {RATE:g}/s for {SECONDS:g} s, 1 KiB echoed on a new connection each: koru "
              f"median {med['koru'] * 1e3:.2f} ms (p90 {p90['koru'] * 1e3:.2f}), {cpu['koru'] * 1e6:.0f} CPU us; "
              f"v2ray client {med['v2ray client'] * 1e3:.2f} ms (p90 {p90['v2ray client'] * 1e3:.2f}), "
              f"{cpu['v2ray client'] * 1e6:.0f} CPU us; median ratio {ratios[0]:.2f} ({ratios[1]:.2f}-{ratios[2]:.2f}) "
              f"over {ROUNDS} rounds", flush=True)
    finally:
        for p in procs:
            p.terminate()
            p.wait()


main()
