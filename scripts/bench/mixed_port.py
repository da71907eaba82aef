#!/usr/bin/python3
"""Throughput and idle memory through the core's mixed port, against peers in the same run.

  scripts/bench/mixed_port.py [build-release/tools/koru-cli]

Throughput: 2 GiB downloads from a loopback source, read directly and read
through SOCKS5 on `koru-cli run`, alternating for ROUNDS rounds (default 3)
after one unmeasured warm-up round; the ratio of the medians, and the
core's CPU time (user and system) per GiB relayed. Memory: 2,000 idle connections held
open through the mixed port to a loopback sink: the growth of the proxy's
resident memory divided by 2,000, for koru, ss-local (shadowsocks-libev, to a
local ss-server) and v2ray's SOCKS inbound (freedom outbound), each when
installed.
"""
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import cpu_seconds, free_port, serve, serve_source, socks_connect, wait_port

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
BYTES = 2 << 30
IDLE = 2000
ROUNDS = int(os.environ.get("ROUNDS", "3"))


held = []


def sink(conn):
    held.append(conn)  # kept open, never read


def read_all(s):
    total = 0
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while True:
        n = s.recv_into(view)
        if n == 0:
            return total
        total += n


def throughput(connect):
    s = connect()
    start = time.perf_counter()
    total = read_all(s)
    elapsed = time.perf_counter() - start
    s.close()
    assert total == BYTES, total
    return total / elapsed


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_memory(proxy_pid, proxy_port, sink_port):
    time.sleep(0.5)
    before = rss_kib(proxy_pid)
    conns = [socks_connect(proxy_port, sink_port) for _ in range(IDLE)]
    time.sleep(1.0)
    after = rss_kib(proxy_pid)
    for c in conns:
        c.close()
    return (after - before) / IDLE


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    src = serve_source(BYTES, 4096)
    snk = serve(sink, 4096)
    work = tempfile.mkdtemp(prefix="koru-bench-")
    results = {}


    mixed = free_port()
    doc = os.path.join(work, "core.yaml")
    with open(doc, "w") as f:
        # A listener entry rather than "mixed-port": its connection limit can
        # be raised above the 256 the shorthand has, for the idle count.
        f.write(f"listeners:\n  - name: bench\n    type: mixed\n    listen: 127.0.0.1\n    port: {mixed}\n"
                f"    max-connections: {IDLE * 2}\nmode: rule\nlog-level: error\nrules:\n  - MATCH,DIRECT\n")
    env = dict(os.environ, XDG_CONFIG_HOME=work)
    koru = subprocess.Popen([KORU, "run", doc], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        wait_port(mixed)
        # Direct and proxied downloads alternate, so that a change in the
        # machine's load falls on both; the medians are reported.
        directs, throughs, cpu = [], [], 0.0
        for i in range(ROUNDS + 1):  # the first round only warms both paths up
            if i == 0:
                throughput(lambda: socket.create_connection(("127.0.0.1", src)))
                throughput(lambda: socks_connect(mixed, src))
                continue
            directs.append(throughput(lambda: socket.create_connection(("127.0.0.1", src))))
            before = cpu_seconds(koru.pid)
            throughs.append(throughput(lambda: socks_connect(mixed, src)))
            cpu += cpu_seconds(koru.pid) - before
        direct, through = statistics.median(directs), statistics.median(throughs)
        results["direct MB/s"] = round(direct / 1e6)
        results["koru MB/s"] = round(through / 1e6)
        results["koru / direct"] = round(through / direct, 3)
        results["koru / direct per round"] = [round(t / d, 3) for d, t in zip(directs, throughs)]
        results["koru CPU s per GiB relayed"] = round(cpu / (ROUNDS * BYTES / (1 << 30)), 3)
        results["koru KiB per idle connection"] = round(idle_memory(koru.pid, mixed, snk), 1)
    finally:
        koru.terminate()
        koru.wait()

    if os.path.exists("/usr/bin/ss-local") and os.path.exists("/usr/bin/ss-server"):
        server_port, local_port = free_port(), free_port()
        common = ["-s", "127.0.0.1", "-p", str(server_port), "-k", "bench-only", "-m", "aes-128-gcm"]
        ss_server = subprocess.Popen(["/usr/bin/ss-server"] + common, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        ss_local = subprocess.Popen(["/usr/bin/ss-local"] + common + ["-b", "127.0.0.1", "-l", str(local_port)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(server_port)
            wait_port(local_port)
            results["ss-local KiB per idle connection"] = round(idle_memory(ss_local.pid, local_port, snk), 1)
        finally:
            for p in (ss_local, ss_server):
                p.terminate()
                p.wait()

    if os.path.exists("/usr/bin/v2ray"):
        port = free_port()
        cfg = os.path.join(work, "v2ray.json")
        with open(cfg, "w") as f:
            json.dump({"log": {"loglevel": "none"},
                       "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks",
                                     "settings": {"auth": "noauth"}}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        v2ray = subprocess.Popen(["/usr/bin/v2ray", "-config", cfg], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_port(port)
            results["v2ray KiB per idle connection"] = round(idle_memory(v2ray.pid, port, snk), 1)
        finally:
            v2ray.terminate()
            v2ray.wait()

    for k, v in results.items():
        print(f"{k}: {v}")


main()
