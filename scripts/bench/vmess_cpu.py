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
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
BYTES = 1 << 30
ROUNDS = int(os.environ.get("ROUNDS", "3"))
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_source():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)

    def send(conn):
        block = b"\0" * (1 << 20)
        sent = 0
        try:
            while sent < BYTES:
                conn.sendall(block)
                sent += len(block)
        finally:
            conn.close()

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=send, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def wait_port(port, limit=20):
    until = time.time() + limit
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def socks_connect(proxy_port, port):
    s = socket.create_connection(("127.0.0.1", proxy_port))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise RuntimeError("proxy closed the connection")
        reply += chunk
    assert reply[1] == 0, reply
    return s


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def download(proxy_port, src, pid):
    s = socks_connect(proxy_port, src)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    total = 0
    cpu0, t0 = cpu_seconds(pid), time.perf_counter()
    while True:
        n = s.recv_into(view)
        if n == 0:
            break
        total += n
    cpu1, t1 = cpu_seconds(pid), time.perf_counter()
    s.close()
    assert total == BYTES, total
    return (cpu1 - cpu0) / (BYTES / (1 << 30)), BYTES / (t1 - t0)


def main():
    work = tempfile.mkdtemp(prefix="koru-bench-")
    src = serve_source()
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
                runs = [download(mixed, src, koru.pid) for _ in range(ROUNDS)]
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
