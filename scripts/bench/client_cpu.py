#!/usr/bin/python3
"""Client CPU time per GiB downloaded: `koru-cli run` against another client, same server, same run.

  scripts/bench/client_cpu.py [build-release/tools/koru-cli]

Two pairs, each client serving a SOCKS5 port on loopback that a SOCKS5
client downloads 1 GiB through (from a loopback source that sends it):
  - Shadowsocks aes-256-gcm to ss-server: ss-local against koru-cli with a
    Shadowsocks node;
  - VMess aes-128-gcm (alterId 0) to Debian's v2ray as the server: v2ray as
    the client (SOCKS inbound, VMess outbound) against koru-cli with a VMess
    node.
The figure is the user + system CPU time of the client process during the
download, per GiB (median of ROUNDS runs, default 3, the two clients taking
turns); the ratio is koru over the other client.
"""
import os
import shutil
import statistics
import sys
import tempfile

from benchlib import (VMESS_UUID as UUID, download, free_port, koru_client as start_koru, serve_source,
                      start, v2ray_vmess_pair, wait_port)

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
BYTES = 1 << 30
ROUNDS = int(os.environ.get("ROUNDS", "3"))
PASSWORD = "bench-pass"


def koru_client(work, name, node):
    return start_koru(KORU, work, name, f"  - name: node\n{node}")


def measure(pairs, src):
    """pairs: {label: (proc, port)}; the clients take turns, ROUNDS each."""
    runs = {label: [] for label in pairs}
    for label, (_, port) in pairs.items():
        wait_port(port)
    for _ in range(ROUNDS):
        for label, (proc, port) in pairs.items():
            runs[label].append(download(port, src, proc.pid, BYTES))
    return {label: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs),
                    [round(r[0], 2) for r in rs]) for label, rs in runs.items()}


def main():
    for tool in ("ss-server", "ss-local", "v2ray"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed (scripts/setup installs it)")
    work = tempfile.mkdtemp(prefix="koru-bench-")
    src = serve_source(BYTES)
    procs = []
    results = {}
    try:
        ss_port, ss_local_port = free_port(), free_port()
        procs.append(start(["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", PASSWORD,
                            "-m", "aes-256-gcm"]))
        ss_local = start(["ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-b", "127.0.0.1",
                          "-l", str(ss_local_port), "-k", PASSWORD, "-m", "aes-256-gcm"])
        procs.append(ss_local)
        koru_ss, koru_ss_port = koru_client(
            work, "ss", f"    type: ss\n    server: 127.0.0.1\n    port: {ss_port}\n"
                        f"    cipher: aes-256-gcm\n    password: {PASSWORD}\n")
        procs.append(koru_ss)
        wait_port(ss_port)
        results["shadowsocks"] = measure(
            {"koru": (koru_ss, koru_ss_port), "ss-local": (ss_local, ss_local_port)}, src)

        vmess_port, v2_client_port = free_port(), free_port()
        v2_server, v2_client = v2ray_vmess_pair(work, vmess_port, v2_client_port)
        procs.append(v2_server)
        procs.append(v2_client)
        koru_vmess, koru_vmess_port = koru_client(
            work, "vmess", f"    type: vmess\n    server: 127.0.0.1\n    port: {vmess_port}\n"
                           f"    uuid: {UUID}\n    alterId: 0\n    cipher: aes-128-gcm\n")
        procs.append(koru_vmess)
        wait_port(vmess_port)
        results["vmess"] = measure(
            {"koru": (koru_vmess, koru_vmess_port), "v2ray": (v2_client, v2_client_port)}, src)
    finally:
        for p in procs:
            p.terminate()
            p.wait()
    for pair, figures in results.items():
        for label, (cpu, rate, all_runs) in figures.items():
            print(f"{pair} {label}: {cpu:.2f} CPU s per GiB (runs {all_runs}), {rate / 1e6:.0f} MB/s")
        other = next(label for label in figures if label != "koru")
        print(f"{pair} ratio koru / {other}: {figures['koru'][0] / figures[other][0]:.2f}")


main()
