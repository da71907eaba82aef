#!/usr/bin/python3
"""Throughput and idle memory through the core's mixed port, against peers in the same run.

  scripts/bench/mixed_port.py [build-release/tools/koru-cli]

Throughput: 2 GiB downloads from nginx on loopback (sendfile, a process of
its own), read directly and read through SOCKS5 on `koru-cli run` (DIRECT),
alternating for ROUNDS rounds (default 3) after one unmeasured warm-up
round; the ratio of the medians with the spread of the per-round ratios, and
the core's CPU time (user and system) per GiB relayed. Memory: IDLE (5,000)
idle connections held open to a loopback sink through a Shadowsocks
(aes-128-gcm) node to ss-server, once through the core's mixed port and once
through ss-local (shadowsocks-libev) to the same ss-server: the growth of each
proxy's resident memory divided by IDLE, alternating for ROUNDS rounds;
v2ray's SOCKS inbound (freedom outbound) too, when installed.
"""
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (alternate, free_port, http_get, serve, socks_connect, source_file, spread_text, start_nginx,
                      stop, wait_port)

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
BYTES = 2 << 30
IDLE = int(os.environ.get("IDLE", "5000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))


held = []


def sink(conn):
    held.append(conn)  # kept open, never read


def throughput(connect, web, path):
    start = time.perf_counter()
    total = http_get(connect(), web, path)
    elapsed = time.perf_counter() - start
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
    while held:
        held.pop().close()
    return (after - before) / IDLE


def start_koru(work, name, extra):
    """`koru-cli run` on a document with one mixed listener and `extra`; (process, port)."""
    mixed = free_port()
    doc = os.path.join(work, f"{name}.yaml")
    with open(doc, "w") as f:
        # A listener entry rather than "mixed-port": its connection limit can
        # be raised above the 256 the shorthand has, for the idle count.
        f.write(f"listeners:\n  - name: bench\n    type: mixed\n    listen: 127.0.0.1\n    port: {mixed}\n"
                f"    max-connections: {IDLE * 2}\nmode: rule\nlog-level: error\n{extra}")
    env = dict(os.environ, XDG_CONFIG_HOME=work)
    koru = subprocess.Popen([KORU, "run", doc], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_port(mixed)
    return koru, mixed


def main():
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    work = tempfile.mkdtemp(prefix="koru-bench-")
    path = source_file(work, "blob", BYTES)
    nginx, web = start_nginx(work)
    snk = serve(sink, 4096)
    results = {}

    koru, mixed = start_koru(work, "direct", "rules:\n  - MATCH,DIRECT\n")
    try:
        def direct():
            return socket.create_connection(("127.0.0.1", web))

        def through():
            return socks_connect(mixed, web)

        directs, throughs, cpu = alternate(lambda: throughput(direct, web, path),
                                           lambda: throughput(through, web, path), koru.pid, ROUNDS)
        ratios = [t / d for d, t in zip(directs, throughs)]
        results["direct MB/s"] = round(statistics.median(directs) / 1e6)
        results["koru MB/s"] = round(statistics.median(throughs) / 1e6)
        results["koru / direct"] = f"{statistics.median(ratios):.3f} (rounds {spread_text(ratios)})"
        results["koru CPU s per GiB relayed"] = round(cpu / (ROUNDS * BYTES / (1 << 30)), 3)
    finally:
        stop(koru)

    if os.path.exists("/usr/bin/ss-local") and os.path.exists("/usr/bin/ss-server"):
        server_port = free_port()
        common = ["-s", "127.0.0.1", "-p", str(server_port), "-k", "bench-only", "-m", "aes-128-gcm"]
        ss_server = subprocess.Popen(["/usr/bin/ss-server"] + common, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        node = (f"proxies:\n  - name: ss\n    type: ss\n    server: 127.0.0.1\n    port: {server_port}\n"
                f"    cipher: aes-128-gcm\n    password: bench-only\nrules:\n  - MATCH,ss\n")
        try:
            wait_port(server_port)
            # A fresh process each round: a second batch would reuse what
            # the first one's connections gave back.
            korus, locals_ = [], []
            for _ in range(ROUNDS):
                koru, mixed = start_koru(work, "ss", node)
                try:
                    korus.append(idle_memory(koru.pid, mixed, snk))
                finally:
                    stop(koru)
                local_port = free_port()
                ss_local = subprocess.Popen(["/usr/bin/ss-local"] + common + ["-b", "127.0.0.1", "-l",
                                                                              str(local_port)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_port(local_port)
                    locals_.append(idle_memory(ss_local.pid, local_port, snk))
                finally:
                    stop(ss_local)
            ratios = [k / l for k, l in zip(korus, locals_)]
            results["koru KiB per idle connection (Shadowsocks node)"] = round(statistics.median(korus), 1)
            results["ss-local KiB per idle connection"] = round(statistics.median(locals_), 1)
            results["koru / ss-local idle memory"] = f"{statistics.median(ratios):.3f} (rounds {spread_text(ratios)})"
        finally:
            stop(ss_server)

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
            stop(v2ray)
    stop(nginx)
    shutil.rmtree(work, ignore_errors=True)

    for k, v in results.items():
        print(f"{k}: {v}")


main()
