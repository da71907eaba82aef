#!/usr/bin/python3
"""Parallel downloads through the core's mixed port against reading direct, in the same run.

  scripts/bench/parallel.py [build-release/tools/koru-cli]

nginx (sendfile, a process of its own) serves a 512 MiB file. READERS reader
processes (default 8) each download it at once, either straight from nginx
or through SOCKS5 on `koru-cli run` (routed DIRECT); the two alternate for
ROUNDS rounds (default 3) after one unmeasured warm-up round. Prints the
aggregate rate of each, the ratio of the medians with the spread of the
per-round ratios, and the core's CPU time (user and system) per GiB relayed.
THREADS sets `koru-cli run --threads` (default: the core's own, one per core).
"""
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import socket

from benchlib import alternate, free_port, http_get, socks_connect, source_file, spread_text, start_nginx, stop, wait_port

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
BYTES = int(os.environ.get("MIB", "512")) << 20
READERS = int(os.environ.get("READERS", "8"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
THREADS = os.environ.get("THREADS")


def reader(proxy, web, path, start, out):
    s = socks_connect(proxy, web) if proxy else socket.create_connection(("127.0.0.1", web))
    start.wait()
    out.put(http_get(s, web, path))


def parallel(proxy, web, path):
    """Bytes per second of READERS downloads at once (from the first request to the last byte)."""
    ctx = multiprocessing.get_context("fork")
    start, out = ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=reader, args=(proxy, web, path, start, out)) for _ in range(READERS)]
    for p in procs:
        p.start()
    time.sleep(0.3)  # every reader connected
    t0 = time.perf_counter()
    start.set()
    sizes = [out.get() for _ in procs]
    elapsed = time.perf_counter() - t0
    for p in procs:
        p.join()
    assert all(n == BYTES for n in sizes), sizes
    return READERS * BYTES / elapsed


def main():
    work = tempfile.mkdtemp(prefix="koru-bench-")
    path = source_file(work, "blob", BYTES)
    nginx, web = start_nginx(work, workers=READERS)
    mixed = free_port()
    doc = os.path.join(work, "core.yaml")
    with open(doc, "w") as f:
        f.write(f"listeners:\n  - name: bench\n    type: mixed\n    listen: 127.0.0.1\n    port: {mixed}\n"
                f"mode: rule\nlog-level: error\nrules:\n  - MATCH,DIRECT\n")
    args = [KORU, "run"] + (["--threads", THREADS] if THREADS else []) + [doc]
    koru = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, XDG_CONFIG_HOME=work))
    try:
        wait_port(mixed)
        directs, throughs, cpu = alternate(lambda: parallel(None, web, path), lambda: parallel(mixed, web, path),
                                           koru.pid, ROUNDS)
        ratios = [t / d for d, t in zip(directs, throughs)]
        print(f"{READERS} parallel downloads of {BYTES >> 20} MiB, {ROUNDS} rounds")
        print(f"direct MB/s: {statistics.median(directs) / 1e6:.0f}")
        print(f"koru MB/s: {statistics.median(throughs) / 1e6:.0f}")
        print(f"koru / direct: {statistics.median(ratios):.3f} (rounds {spread_text(ratios)})")
        print(f"koru CPU s per GiB relayed: {cpu / (ROUNDS * READERS * BYTES / (1 << 30)):.3f}")
    finally:
        stop(koru, nginx)
        shutil.rmtree(work, ignore_errors=True)


main()
