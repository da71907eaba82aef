#!/usr/bin/python3
"""Requests per second through the core's mixed port, against the same load sent directly.

  scripts/bench/mixed_requests.py [build-release/tools/koru-cli]

nginx on loopback serves a 1 KiB file. wrk (THREADS threads, CONNECTIONS
connections, SECONDS_PER_RUN seconds per run) asks for it through `koru-cli
run` as an HTTP proxy (absolute-form requests to the mixed port, routed
DIRECT), and directly twice: on keep-alive connections, and with
"Connection: close", one connection per request as the proxy's plain-request
forwarding makes them. The three alternate for ROUNDS rounds after one
unmeasured warm-up round; the ratios of the medians.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import free_port, wait_port

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "8"))
THREADS = int(os.environ.get("THREADS", "2"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))


def wrk(port, script=None):
    args = ["wrk", "-t", str(THREADS), "-c", str(CONNECTIONS), "-d", f"{SECONDS}s"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}/1k"], capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses", out) or re.search(r"Socket errors", out):
        print(out, file=sys.stderr)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    if not shutil.which("wrk") or not os.path.exists("/usr/sbin/nginx"):
        raise SystemExit("wrk and nginx are needed (scripts/setup installs them)")
    work = tempfile.mkdtemp(prefix="koru-bench-")
    with open(os.path.join(work, "1k"), "wb") as f:
        f.write(os.urandom(1024))
    web = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log {work}/error.log;\n"
                f"pid {work}/nginx.pid;\nevents {{ worker_connections 1024; }}\n"
                f"http {{ access_log off; keepalive_requests 1000000;\n"
                f"  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};\n"
                f"  uwsgi_temp_path {work}; scgi_temp_path {work};\n"
                f"  server {{ listen 127.0.0.1:{web}; root {work}; }} }}\n")
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    mixed = free_port()
    doc = os.path.join(work, "core.yaml")
    with open(doc, "w") as f:
        f.write(f"listeners:\n  - name: bench\n    type: mixed\n    listen: 127.0.0.1\n    port: {mixed}\n"
                f"    max-connections: {CONNECTIONS * 4}\nmode: rule\nlog-level: error\nrules:\n  - MATCH,DIRECT\n")
    # wrk sends every request to the mixed port with the absolute-form target
    # of the web server, as a browser does to an HTTP proxy.
    script = os.path.join(work, "proxy.lua")
    with open(script, "w") as f:
        f.write(f'wrk.path = "http://127.0.0.1:{web}/1k"\nwrk.headers["Host"] = "127.0.0.1:{web}"\n')
    close = os.path.join(work, "close.lua")
    with open(close, "w") as f:
        f.write('wrk.headers["Connection"] = "close"\n')
    env = dict(os.environ, XDG_CONFIG_HOME=work)
    koru = subprocess.Popen([KORU, "run", doc], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        wait_port(web)
        wait_port(mixed)
        directs, closes, throughs = [], [], []
        for i in range(ROUNDS + 1):  # the first round only warms the paths up
            d, c, t = wrk(web), wrk(web, close), wrk(mixed, script)
            if i:
                directs.append(d)
                closes.append(c)
                throughs.append(t)
        direct, closed, through = (statistics.median(x) for x in (directs, closes, throughs))
        print(f"direct requests/s, keep-alive:        {direct:.0f}")
        print(f"direct requests/s, one per connection: {closed:.0f}")
        print(f"koru requests/s:                       {through:.0f}")
        print(f"koru / direct keep-alive:              {through / direct:.3f}")
        print(f"koru / direct one per connection:      {through / closed:.3f} (per round: "
              f"{', '.join(f'{t / c:.3f}' for c, t in zip(closes, throughs))})")
    finally:
        for p in (koru, nginx):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
