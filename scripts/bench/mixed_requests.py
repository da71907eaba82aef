#!/usr/bin/python3
"""Requests per second and core CPU per request through the core's mixed port
as an HTTP proxy, against tinyproxy and the same load sent directly.

  scripts/bench/mixed_requests.py [build-release/tools/koru-cli]

nginx on loopback (a process of its own) serves a 1 KiB file. wrk (THREADS
threads, CONNECTIONS connections, SECONDS_PER_RUN seconds per run) asks for
it through `koru-cli run` as an HTTP proxy (absolute-form requests to the
mixed port, routed DIRECT), through tinyproxy the same way, and directly
twice: on keep-alive connections, and with "Connection: close", one
connection per request as the proxy's plain-request forwarding makes them.
They alternate for ROUNDS rounds after one unmeasured warm-up round; the
medians, the ratios with the spread of the per-round ratios, and each
proxy's CPU time (user and system) per request, with koru's over tinyproxy's.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import cpu_seconds, free_port, spread_text, start_nginx, stop, wait_port

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "8"))
THREADS = int(os.environ.get("THREADS", "2"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))


def wrk(port, script=None):
    """Requests per second and the count of requests of one run."""
    args = ["wrk", "-t", str(THREADS), "-c", str(CONNECTIONS), "-d", f"{SECONDS}s"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}/1k"], capture_output=True, text=True, check=True).stdout
    # A proxy that closes each connection after its response shows up as
    # read errors, which are no failure here; a refused or lost request is.
    errors = re.search(r"Socket errors: connect (\d+), read \d+, write (\d+), timeout (\d+)", out)
    if re.search(r"Non-2xx or 3xx responses", out) or (errors and any(int(n) for n in errors.groups())):
        print(out, file=sys.stderr)
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            int(re.search(r"(\d+) requests in", out).group(1)))


def measured(pid, port, script):
    """Requests per second through a proxy and its CPU microseconds per request."""
    before = cpu_seconds(pid)
    rate, count = wrk(port, script)
    return rate, (cpu_seconds(pid) - before) / count * 1e6


def main():
    if not shutil.which("wrk") or not os.path.exists("/usr/sbin/nginx"):
        raise SystemExit("wrk and nginx are needed (scripts/setup installs them)")
    work = tempfile.mkdtemp(prefix="koru-bench-")
    with open(os.path.join(work, "1k"), "wb") as f:
        f.write(os.urandom(1024))
    nginx, web = start_nginx(work)
    mixed = free_port()
    doc = os.path.join(work, "core.yaml")
    with open(doc, "w") as f:
        f.write(f"listeners:\n  - name: bench\n    type: mixed\n    listen: 127.0.0.1\n    port: {mixed}\n"
                f"    max-connections: {CONNECTIONS * 4}\nmode: rule\nlog-level: error\nrules:\n  - MATCH,DIRECT\n")
    # wrk sends every request to the proxy with the absolute-form target of
    # the web server, as a browser does to an HTTP proxy.
    script = os.path.join(work, "proxy.lua")
    with open(script, "w") as f:
        f.write(f'wrk.path = "http://127.0.0.1:{web}/1k"\nwrk.headers["Host"] = "127.0.0.1:{web}"\n')
    close = os.path.join(work, "close.lua")
    with open(close, "w") as f:
        f.write('wrk.headers["Connection"] = "close"\n')
    env = dict(os.environ, XDG_CONFIG_HOME=work)
    koru = subprocess.Popen([KORU, "run", doc], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    procs = [koru]
    tiny = None
    if os.path.exists("/usr/bin/tinyproxy"):
        tiny_port = free_port()
        tiny_conf = os.path.join(work, "tinyproxy.conf")
        with open(tiny_conf, "w") as f:
            f.write(f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 60\nMaxClients {CONNECTIONS * 4}\n"
                    f"Allow 127.0.0.1\nLogLevel Critical\nDisableViaHeader Yes\n")
        tiny = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", tiny_conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(tiny)
    try:
        wait_port(mixed)
        if tiny:
            wait_port(tiny_port)
        rows = {"direct": [], "close": [], "koru": [], "koru_cpu": [], "tiny": [], "tiny_cpu": []}
        for i in range(ROUNDS + 1):  # the first round only warms the paths up
            d, _ = wrk(web)
            c, _ = wrk(web, close)
            k, k_cpu = measured(koru.pid, mixed, script)
            t, t_cpu = measured(tiny.pid, tiny_port, script) if tiny else (0.0, 0.0)
            if i:
                for key, v in zip(rows, (d, c, k, k_cpu, t, t_cpu)):
                    rows[key].append(v)
        med = {k: statistics.median(v) for k, v in rows.items()}
        print(f"direct requests/s, keep-alive:        {med['direct']:.0f}")
        print(f"direct requests/s, one per connection: {med['close']:.0f}")
        print(f"koru requests/s:                       {med['koru']:.0f}")
        print(f"koru CPU per request:                  {med['koru_cpu']:.0f} us "
              f"(rounds {min(rows['koru_cpu']):.0f}-{max(rows['koru_cpu']):.0f})")
        print(f"koru / direct one per connection:      "
              f"{statistics.median([k / c for c, k in zip(rows['close'], rows['koru'])]):.3f} "
              f"(rounds {spread_text([k / c for c, k in zip(rows['close'], rows['koru'])])})")
        if tiny:
            ratios = [k / t for k, t in zip(rows["koru"], rows["tiny"])]
            print(f"tinyproxy requests/s:                  {med['tiny']:.0f}")
            print(f"tinyproxy CPU per request:             {med['tiny_cpu']:.0f} us")
            print(f"koru / tinyproxy:                      {statistics.median(ratios):.3f} (rounds {spread_text(ratios)})")
            cpu = [k / t for k, t in zip(rows["koru_cpu"], rows["tiny_cpu"])]
            print(f"koru / tinyproxy CPU per request:      {statistics.median(cpu):.3f} (rounds {spread_text(cpu)})")
    finally:
        stop(*procs, nginx)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
