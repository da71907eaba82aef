#!/usr/bin/python3
"""Parallel downloads through `koru-cli run` with a protocol node, against the protocol's own client, same run.

  scripts/bench/protocols_parallel.py [build-release/tools/koru-cli]
  MIB=512 PARALLEL=8 ROUNDS=3 CASES=ss-aes,ss-chacha,vmess,trojan,ss-aes-1,trojan-1
  CASES=hysteria2,hysteria2-1 PARALLEL=4 HYSTERIA2_SERVER=build-release/koru-proxy/go/koru_hysteria2_server

The source is nginx in a process of its own (sendfile, a file of MIB MiB);
each download is a curl process of its own through a SOCKS5 port, PARALLEL
of them at once (the "-1" cases: one). The cases:
  - ss-aes / ss-chacha: Shadowsocks aes-256-gcm / chacha20-ietf-poly1305
    over four ss-server processes; the peer is four ss-local processes (the
    downloads spread over them), koru one process with a round-robin
    load-balance group over the four servers;
  - vmess: VMess aes-128-gcm (alterId 0) to Debian's v2ray as the server;
    the peer is v2ray as the client (SOCKS inbound, VMess outbound);
  - vmess-muxcool: the same server; koru's streams ride mux.cool carriers
    (the default pool; MUX_POOL=one: all on one carrier), the peer is koru
    with the plain node (one VMess connection per download);
  - trojan: four Debian trojan servers (certificate made for the run); the
    peer is four trojan clients, koru a round-robin group over the servers;
  - hysteria2: koru with a Hysteria2 node to the Go test server
    (koru-proxy/tests/support/hysteria2_server, quic-go; HYSTERIA2_SERVER,
    by default beside the koru-cli build), every download a stream of one
    QUIC connection; the peer is koru with a Trojan node to Debian's v2ray
    as a Trojan server (one TLS connection per download). Both servers are
    multi-threaded: their "busiest" figure is the cores the server process
    kept busy, and one near the cores it can use bounds its client. The
    QUIC connection stays on the thread of the download that set it up
    (round 1's first): later downloads land on other threads, and their
    reader is woken across threads for what arrives.
Each round reads through koru and through the peer, the first of the two
alternating; the figures are the throughput of all downloads together and
the client processes' CPU time (user + system) per GiB moved. Printed: each
round, then the medians, the ratio koru / peer of the throughput with its
spread over the rounds, both CPU figures, the servers' CPU per GiB they
moved for each side, and how busy the busiest server process was meanwhile
(in cores: a single-threaded server at 1.00 bounds its client).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from benchlib import (VMESS_UUID as UUID, cpu_seconds, curl_downloads, free_port, koru_client, serve_file_nginx,
                      spread, start, v2ray_trojan_server, v2ray_vmess_pair, wait_port)

KORU = sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli"
BYTES = int(os.environ.get("MIB", "512")) << 20
PARALLEL = int(os.environ.get("PARALLEL", "8"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CASES = os.environ.get("CASES", "ss-aes,ss-chacha,vmess,trojan,ss-aes-1,trojan-1").split(",")
PASSWORD = "bench-pass"
# The mux.cool case's pool: the default one, or one carrier with MUX_POOL=one.
MUX_EXTRA = ", max-connections: 1" if os.environ.get("MUX_POOL") == "one" else ""
SERVERS = 4
HYSTERIA2_SERVER = os.environ.get("HYSTERIA2_SERVER", os.path.join(os.path.dirname(os.path.dirname(KORU)), "koru-proxy",
                                                                   "go", "koru_hysteria2_server"))


def lb_group(names):
    return ("proxy-groups:\n  - name: lb\n    type: load-balance\n    strategy: round-robin\n"
            "    url: http://127.0.0.1:9/\n    interval: 3600\n"
            f"    proxies: [{', '.join(names)}]\n")


def shadowsocks(work, procs, cipher):
    servers = [free_port() for _ in range(SERVERS)]
    for port in servers:
        procs.append(start(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", PASSWORD, "-m", cipher]))
    server_pids = [p.pid for p in procs[-SERVERS:]]
    peers = []
    for port in servers:
        local = free_port()
        procs.append(start(["ss-local", "-s", "127.0.0.1", "-p", str(port), "-b", "127.0.0.1", "-l", str(local),
                            "-k", PASSWORD, "-m", cipher]))
        peers.append((procs[-1], local))
    nodes = "".join(f"  - name: s{i}\n    type: ss\n    server: 127.0.0.1\n    port: {port}\n"
                    f"    cipher: {cipher}\n    password: {PASSWORD}\n" for i, port in enumerate(servers))
    koru, mixed = koru_client(KORU, work, f"ss-{cipher}", nodes, lb_group([f"s{i}" for i in range(SERVERS)]), "lb")
    procs.append(koru)
    for port in servers:
        wait_port(port)
    return (koru, mixed), peers, "ss-local x4", server_pids


def vmess(work, procs):
    server, client = free_port(), free_port()
    procs.extend(v2ray_vmess_pair(work, server, client))
    peer = (procs[-1], client)
    server_pids = [procs[-2].pid]
    koru, mixed = koru_client(KORU, work, "vmess", f"  - name: node\n    type: vmess\n    server: 127.0.0.1\n"
                                                   f"    port: {server}\n    uuid: {UUID}\n    alterId: 0\n"
                                                   f"    cipher: aes-128-gcm\n")
    procs.append(koru)
    wait_port(server)
    return (koru, mixed), [peer], "v2ray client", server_pids


def vmess_muxcool(work, procs):
    server, client = free_port(), free_port()
    procs.extend(v2ray_vmess_pair(work, server, client))
    server_pids = [procs[-2].pid]
    node = (f"  - name: node\n    type: vmess\n    server: 127.0.0.1\n    port: {server}\n    uuid: {UUID}\n"
            f"    alterId: 0\n    cipher: aes-128-gcm\n")
    muxed, mixed = koru_client(KORU, work, "vmess-muxcool",
                               node + f"    smux: {{enabled: true, protocol: muxcool{MUX_EXTRA}}}\n")
    procs.append(muxed)
    plain, plain_mixed = koru_client(KORU, work, "vmess-plain", node)
    procs.append(plain)
    wait_port(server)
    return (muxed, mixed), [(plain, plain_mixed)], "koru plain", server_pids


def trojan(work, procs, web_port):
    cert, key = self_signed(work)
    servers = [free_port() for _ in range(SERVERS)]
    peers, server_pids = [], []
    for i, port in enumerate(servers):
        cfg = os.path.join(work, f"trojan-server-{i}.json")
        with open(cfg, "w") as f:
            json.dump({"run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
                       "remote_addr": "127.0.0.1", "remote_port": web_port, "password": [PASSWORD],
                       "log_level": 5, "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]},
                       "tcp": {"no_delay": True}}, f)
        procs.append(start(["trojan", "-c", cfg]))
        server_pids.append(procs[-1].pid)
        local = free_port()
        cfg = os.path.join(work, f"trojan-client-{i}.json")
        with open(cfg, "w") as f:
            json.dump({"run_type": "client", "local_addr": "127.0.0.1", "local_port": local,
                       "remote_addr": "127.0.0.1", "remote_port": port, "password": [PASSWORD], "log_level": 5,
                       "ssl": {"verify": False, "verify_hostname": False, "sni": "localhost"},
                       "tcp": {"no_delay": True}}, f)
        procs.append(start(["trojan", "-c", cfg]))
        peers.append((procs[-1], local))
    nodes = "".join(f"  - name: t{i}\n    type: trojan\n    server: 127.0.0.1\n    port: {port}\n"
                    f"    password: {PASSWORD}\n    sni: localhost\n    skip-cert-verify: true\n"
                    for i, port in enumerate(servers))
    koru, mixed = koru_client(KORU, work, "trojan", nodes, lb_group([f"t{i}" for i in range(SERVERS)]), "lb")
    procs.append(koru)
    for port in servers:
        wait_port(port)
    return (koru, mixed), peers, "trojan client x4", server_pids


def self_signed(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    return cert, key


def hysteria2(work, procs):
    cert, key = self_signed(work)
    server = subprocess.Popen([HYSTERIA2_SERVER, "-listen", "127.0.0.1:0", "-cert", cert, "-key", key,
                               "-password", PASSWORD], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(server)
    line = server.stdout.readline()
    if not line.startswith("listening "):
        sys.exit(f"the Hysteria2 server did not start: {line!r}")
    hy_port = int(line.split()[1])
    koru, mixed = koru_client(KORU, work, "hysteria2",
                              f"  - name: node\n    type: hysteria2\n    server: 127.0.0.1\n    port: {hy_port}\n"
                              f"    password: {PASSWORD}\n    sni: localhost\n    skip-cert-verify: true\n")
    procs.append(koru)
    trojan_port = free_port()
    procs.append(v2ray_trojan_server(work, trojan_port, PASSWORD, cert, key))
    v2ray = procs[-1]
    peer, peer_mixed = koru_client(KORU, work, "trojan-v2ray",
                                   f"  - name: node\n    type: trojan\n    server: 127.0.0.1\n    port: {trojan_port}\n"
                                   f"    password: {PASSWORD}\n    sni: localhost\n    skip-cert-verify: true\n")
    procs.append(peer)
    wait_port(trojan_port)
    label = "koru trojan-v2ray"
    return (koru, mixed), [(peer, peer_mixed)], label, {"koru": [server.pid], label: [v2ray.pid]}


def run_case(work, name, web_port, url):
    procs = []
    try:
        base = name[:-2] if name.endswith("-1") else name
        parallel = 1 if name.endswith("-1") else PARALLEL
        if base == "ss-aes":
            koru, peers, label, server_pids = shadowsocks(work, procs, "aes-256-gcm")
        elif base == "ss-chacha":
            koru, peers, label, server_pids = shadowsocks(work, procs, "chacha20-ietf-poly1305")
        elif base == "vmess":
            koru, peers, label, server_pids = vmess(work, procs)
        elif base == "vmess-muxcool":
            koru, peers, label, server_pids = vmess_muxcool(work, procs)
        elif base == "trojan":
            koru, peers, label, server_pids = trojan(work, procs, web_port)
        elif base == "hysteria2":
            koru, peers, label, server_pids = hysteria2(work, procs)
        else:
            sys.exit(f"unknown case {name}")
        wait_port(koru[1])
        for _, port in peers:
            wait_port(port)
        if parallel < len(peers):
            peers = peers[:parallel]
            label = label.replace(" x4", "")
        sides = {
            "koru": ([koru[1]] * parallel, [koru[0].pid]),
            label: ([peers[i % len(peers)][1] for i in range(parallel)], [p.pid for p, _ in peers]),
        }
        # The servers each side reads through (one list: the same for both).
        if not isinstance(server_pids, dict):
            server_pids = {side: server_pids for side in sides}
        runs = {side: [] for side in sides}
        # How busy the busiest server was while each side read (a server at a
        # full core bounds its client), and the servers' CPU per GiB they
        # moved for it.
        busiest = {side: [] for side in sides}
        served = {side: [] for side in sides}
        for r in range(ROUNDS):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for side in order:
                ports, pids = sides[side]
                before = [cpu_seconds(s) for s in server_pids[side]]
                runs[side].append(curl_downloads(url, ports, BYTES, pids))
                spent = [cpu_seconds(s) - c for s, c in zip(server_pids[side], before)]
                moved = BYTES * len(ports)
                busiest[side].append(max(spent) / (moved / runs[side][-1][0]))  # over the run's seconds
                served[side].append(sum(spent) / (moved / (1 << 30)))
            k, p = runs["koru"][-1], runs[label][-1]
            print(f"{name} round {r + 1}: koru {k[0] / 1e6:.0f} MB/s {k[1]:.2f} CPU s/GiB, "
                  f"{label} {p[0] / 1e6:.0f} MB/s {p[1]:.2f} CPU s/GiB, ratio {k[0] / p[0]:.2f}; "
                  f"servers {served['koru'][-1]:.2f} / {served[label][-1]:.2f} CPU s/GiB, busiest "
                  f"{busiest['koru'][-1]:.2f} / {busiest[label][-1]:.2f} of a core", flush=True)
        ratios = spread([k[0] / p[0] for k, p in zip(runs["koru"], runs[label])])
        cpu_ratios = spread([k[1] / p[1] for k, p in zip(runs["koru"], runs[label])])
        k_rate, k_cpu = spread([x[0] for x in runs["koru"]])[0], spread([x[1] for x in runs["koru"]])[0]
        p_rate, p_cpu = spread([x[0] for x in runs[label]])[0], spread([x[1] for x in runs[label]])[0]
        print(f"{name} ({parallel} x {BYTES >> 20} MiB): koru {k_rate / 1e6:.0f} MB/s, {k_cpu:.2f} CPU s/GiB; "
              f"{label} {p_rate / 1e6:.0f} MB/s, {p_cpu:.2f} CPU s/GiB; throughput ratio {ratios[0]:.2f} "
              f"({ratios[1]:.2f}-{ratios[2]:.2f}), CPU ratio {cpu_ratios[0]:.2f} "
              f"({cpu_ratios[1]:.2f}-{cpu_ratios[2]:.2f}) over {ROUNDS} rounds; servers "
              f"{spread(served['koru'])[0]:.2f} CPU s/GiB for koru, {spread(served[label])[0]:.2f} for {label}, "
              f"busiest {spread(busiest['koru'])[0]:.2f} / {spread(busiest[label])[0]:.2f} of a core", flush=True)
    finally:
        for p in procs:
            p.terminate()
            p.wait()


def main():
    for tool in ("nginx", "curl", "ss-server", "ss-local", "v2ray", "trojan", "openssl"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is needed (scripts/setup installs it)")
    if any(c.startswith("hysteria2") for c in CASES) and not os.access(HYSTERIA2_SERVER, os.X_OK):
        sys.exit(f"{HYSTERIA2_SERVER}: no Hysteria2 test server (build the koru_hysteria2_server target)")
    work = tempfile.mkdtemp(prefix="koru-bench-")
    nginx, web_port = serve_file_nginx(work, BYTES)
    try:
        for name in CASES:
            run_case(work, name, web_port, f"http://127.0.0.1:{web_port}/blob")
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
