#!/usr/bin/python3
"""Core CPU time per GiB through a VMess aes-128-gcm node, against a SOCKS5 node, in the same run.

  scripts/bench/vmess_cpu.py [build-release/tools/koru-cli]

Debian's v2ray serves both on loopback: a VMess inbound (alterId 0) and a
SOCKS5 inbound, each with a freedom outbound to a loopback source that sends
1 GiB. `koru-cli run` gets one node (MATCH to it) behind its mixed port; a
SOCKS5 client downloads the GiB through it. The figure is the user + system
CPU time of the koru process during the download, per GiB (median of
ROUNDS runs, default 3); the ratio is VMess over SOCKS5.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

from benchlib import download, free_port, serve_source, wait_port

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
BYTES = 1 << 30
ROUNDS = int(os.environ.get("ROUNDS", "3"))
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"


def main():
    work = tempfile.mkdtemp(prefix="koru-bench-")
    src = serve_source(BYTES)
    vmess_port, socks_port = free_port(), free_port()
    cfg = os.path.join(work, "v2ray.json")
    with open(cfg, "w") as f:
        json.dump({"log": {"loglevel": "none"},
                   "inbounds": [
                       {"listen": "127.0.0.1", "port": vmess_port, "protocol": "vmess",
                        "settings": {"clients": [{"id": UUID, "alterId": 0}]}},
                       {"listen": "127.0.0.1", "port": socks_port, "protocol": "socks",
                        "settings": {"auth": "noauth"}}],
                   "outbounds": [{"protocol": "freedom"}]}, f)
    v2ray = subprocess.Popen(["/usr/bin/v2ray", "-config", cfg], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    nodes = {
        "vmess": f"    type: vmess\n    server: 127.0.0.1\n    port: {vmess_port}\n    uuid: {UUID}\n"
                 f"    alterId: 0\n    cipher: aes-128-gcm\n",
        "socks5": f"    type: socks5\n    server: 127.0.0.1\n    port: {socks_port}\n",
    }
    results = {}
    try:
        wait_port(vmess_port)
        wait_port(socks_port)
        for name, node in nodes.items():
            mixed = free_port()
            doc = os.path.join(work, f"{name}.yaml")
            with open(doc, "w") as f:
                f.write(f"mixed-port: {mixed}\nbind-address: 127.0.0.1\nmode: rule\nlog-level: error\n"
                        f"proxies:\n  - name: node\n{node}rules:\n  - MATCH,node\n")
            env = dict(os.environ, XDG_CONFIG_HOME=work)
            koru = subprocess.Popen([KORU, "run", doc], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=env)
            try:
                wait_port(mixed)
                runs = [download(mixed, src, koru.pid, BYTES) for _ in range(ROUNDS)]
                results[name] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                                 [round(r[0], 2) for r in runs])
            finally:
                koru.terminate()
                koru.wait()
    finally:
        v2ray.terminate()
        v2ray.wait()
    for name, (cpu, rate, all_runs) in results.items():
        print(f"{name}: {cpu:.2f} CPU s per GiB (runs {all_runs}), {rate / 1e6:.0f} MB/s")
    print(f"ratio vmess / socks5: {results['vmess'][0] / results['socks5'][0]:.2f}")


main()
