"""What the benchmark scripts share: loopback ports, byte sources (a thread
of the caller, or nginx in a process of its own), a SOCKS5 client, curl
readers, peers, `koru-cli run` and a headless `pendra` started quietly,
and the CPU time of a process."""
import json
import os
import socket
import statistics
import struct
import subprocess
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=20):
    until = time.time() + limit
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def serve(handler, backlog=64):
    """A loopback listener that runs `handler(conn)` on a thread of its own for each connection; its port."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(backlog)

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def serve_source(nbytes, backlog=64):
    """A loopback listener that sends `nbytes` zero bytes to each connection; its port."""

    def send(conn):
        block = b"\0" * (1 << 20)
        sent = 0
        try:
            while sent < nbytes:
                conn.sendall(block)
                sent += len(block)
        finally:
            conn.close()

    return serve(send, backlog)


def socks_connect(proxy_port, port):
    """A SOCKS5 CONNECT to 127.0.0.1:`port` through the proxy on `proxy_port`."""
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
    """User plus system CPU time of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def download(proxy_port, src, pid, nbytes):
    """Reads `nbytes` from the source through the SOCKS5 proxy; the CPU
    seconds per GiB that process `pid` spent meanwhile, and bytes per second."""
    s = socks_connect(proxy_port, src)
    view = memoryview(bytearray(1 << 20))
    total = 0
    cpu0, t0 = cpu_seconds(pid), time.perf_counter()
    while True:
        n = s.recv_into(view)
        if n == 0:
            break
        total += n
    cpu1, t1 = cpu_seconds(pid), time.perf_counter()
    s.close()
    assert total == nbytes, total
    return (cpu1 - cpu0) / (nbytes / (1 << 30)), nbytes / (t1 - t0)


def start(argv, **kw):
    """A peer process with its output dropped."""
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def koru_client(koru, work, name, nodes, groups="", target="node"):
    """`koru-cli run` with the proxies `nodes` (YAML list items), optional
    proxy-groups, every connection to `target`; the process and its mixed port."""
    mixed = free_port()
    doc = os.path.join(work, f"{name}.yaml")
    with open(doc, "w") as f:
        f.write(f"mixed-port: {mixed}\nbind-address: 127.0.0.1\nmode: rule\nlog-level: error\n"
                f"proxies:\n{nodes}{groups}rules:\n  - MATCH,{target}\n")
    return start([koru, "run", doc], env=dict(os.environ, XDG_CONFIG_HOME=work)), mixed


def serve_file_nginx(work, nbytes, workers=4):
    """nginx on loopback serving one file of `nbytes` at /blob (start_nginx);
    the process and its port."""
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    os.chmod(work, 0o755)
    source_file(root, "blob", nbytes)
    return start_nginx(root, workers)


def curl_downloads(url, proxies, nbytes, pids):
    """One curl process per entry of `proxies` (a SOCKS5 port, or None for a
    direct read), all at once, each reading `nbytes` from `url`; the bytes per
    second of them together, and the CPU seconds per GiB that the processes
    `pids` spent meanwhile."""
    cpu0 = sum(cpu_seconds(p) for p in pids)
    t0 = time.perf_counter()
    curls = []
    for port in proxies:
        argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "600"]
        if port is not None:
            argv += ["--socks5", f"127.0.0.1:{port}"]
        curls.append(subprocess.Popen(argv + [url], stdout=subprocess.PIPE))
    got = [int(c.communicate()[0] or 0) for c in curls]
    elapsed = time.perf_counter() - t0
    cpu1 = sum(cpu_seconds(p) for p in pids)
    assert all(g == nbytes for g in got), got
    total = nbytes * len(proxies)
    return total / elapsed, (cpu1 - cpu0) / (total / (1 << 30))


def spread(values):
    """Median, lowest and highest of a list."""
    s = sorted(values)
    return statistics.median(s), s[0], s[-1]


VMESS_UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"


def v2ray_vmess_pair(work, server_port, client_port):
    """Debian's v2ray as a VMess server (alterId 0, freedom outbound) on
    `server_port`, and as its client (SOCKS inbound on `client_port`, VMess
    aes-128-gcm outbound); the two processes."""
    server_cfg = os.path.join(work, "v2ray-server.json")
    with open(server_cfg, "w") as f:
        json.dump({"log": {"loglevel": "none"},
                   "inbounds": [{"listen": "127.0.0.1", "port": server_port, "protocol": "vmess",
                                 "settings": {"clients": [{"id": VMESS_UUID, "alterId": 0}]}}],
                   "outbounds": [{"protocol": "freedom"}]}, f)
    client_cfg = os.path.join(work, "v2ray-client.json")
    with open(client_cfg, "w") as f:
        json.dump({"log": {"loglevel": "none"},
                   "inbounds": [{"listen": "127.0.0.1", "port": client_port, "protocol": "socks",
                                 "settings": {"auth": "noauth"}}],
                   "outbounds": [{"protocol": "vmess", "settings": {"vnext": [
                       {"address": "127.0.0.1", "port": server_port,
                        "users": [{"id": VMESS_UUID, "alterId": 0, "security": "aes-128-gcm"}]}]}}]}, f)
    return start(["v2ray", "-config", server_cfg]), start(["v2ray", "-config", client_cfg])


def v2ray_trojan_server(work, port, password, cert, key):
    """Debian's v2ray as a Trojan server on `port` (TLS with `cert` and
    `key`, freedom outbound); the process."""
    cfg = os.path.join(work, "v2ray-trojan-server.json")
    with open(cfg, "w") as f:
        json.dump({"log": {"loglevel": "none"},
                   "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "trojan",
                                 "settings": {"clients": [{"password": password}]},
                                 "streamSettings": {"security": "tls", "tlsSettings": {
                                     "alpn": ["http/1.1"],
                                     "certificates": [{"certificateFile": cert, "keyFile": key}]}}}],
                   "outbounds": [{"protocol": "freedom"}]}, f)
    return start(["v2ray", "-config", cfg])


def start_nginx(root, workers=1):
    """nginx on loopback, a process of its own, serving the files of `root`
    with sendfile: the byte source the readers never share a process with.
    Its process and port; stop it with stop()."""
    import subprocess
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"daemon off;\nmaster_process on;\nworker_processes {workers};\nerror_log {root}/error.log;\n"
                f"pid {root}/nginx.pid;\nevents {{ worker_connections 4096; }}\n"
                f"http {{ access_log off; keepalive_requests 1000000; sendfile on; tcp_nopush on;\n"
                f"  client_body_temp_path {root}; proxy_temp_path {root}; fastcgi_temp_path {root};\n"
                f"  uwsgi_temp_path {root}; scgi_temp_path {root};\n"
                f"  server {{ listen 127.0.0.1:{port} reuseport backlog=4096; root {root}; }} }}\n")
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", root, "-c", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_port(port)
    return nginx, port


def stop(*procs):
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()


def source_file(root, name, nbytes):
    """A file of `nbytes` zero bytes under `root` (sparse: the page cache serves it)."""
    with open(os.path.join(root, name), "wb") as f:
        f.truncate(nbytes)
    return "/" + name


def http_get(s, port, path):
    """Sends a GET for `path` on an open connection (direct or through a proxy)
    and reads the response to its end: the body's size."""
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    view = memoryview(bytearray(1 << 20))
    head = b""
    total = 0
    while True:
        n = s.recv_into(view)
        if n == 0:
            break
        if head is not None:
            head += bytes(view[:n])
            end = head.find(b"\r\n\r\n")
            if end < 0:
                continue
            total = len(head) - end - 4
            head = None
        else:
            total += n
    s.close()
    return total


def alternate(direct, through, pid, rounds):
    """Runs `direct()` and `through()` (each a rate) in turn for `rounds`
    rounds after one unmeasured warm-up round, so that a change in the
    machine's load falls on both: the rates of each, and the CPU seconds
    process `pid` spent during the `through` runs."""
    directs, throughs, cpu = [], [], 0.0
    for i in range(rounds + 1):
        d = direct()
        before = cpu_seconds(pid)
        t = through()
        if i:
            directs.append(d)
            throughs.append(t)
            cpu += cpu_seconds(pid) - before
    return directs, throughs, cpu


def spread_text(values):
    """The lowest and the highest of per-round ratios, as text."""
    return f"{min(values):.3f}-{max(values):.3f}"


def nodes_taken(answer):
    """The node count of a door's answer to a subscription's add or refresh:
    the add answers {"ok": {"count": N, "skipped": [...]}}, a refresh {"ok": N}."""
    ok = answer.get("ok") if isinstance(answer, dict) else None
    return ok.get("count") if isinstance(ok, dict) else ok


def start_pendra(pendra, work, sub_port, test_url):
    """`pendra` headless on a data folder of its own in `work`, whose settings
    name free mixed and API ports, 127.0.0.1 as the DNS server and
    `test_url`; HOME, the XDG folders and the runtime folder in `work`, no
    proxy from the environment, the outside services sent to a closed port,
    and fetches allowed from 127.0.0.1:`sub_port`. Its first output line is
    the boot line of its door."""
    home = os.path.join(work, "home")
    data = os.path.join(work, "data")
    os.makedirs(data)
    os.makedirs(os.path.join(work, "run"), mode=0o700)
    with open(os.path.join(data, "app_settings.json"), "w") as f:
        json.dump({"mixed_port": free_port(), "api_port": free_port(), "dns_nameserver": "127.0.0.1",
                   "test_url": test_url}, f)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/.config", "XDG_DATA_HOME": f"{home}/.local/share",
                "XDG_STATE_HOME": f"{home}/.local/state", "XDG_CACHE_HOME": f"{home}/.cache",
                "XDG_RUNTIME_DIR": os.path.join(work, "run"), "GSETTINGS_BACKEND": "memory",
                "TARVO_STATS_BASE": "http://127.0.0.1:1", "TARVO_DIAGNOSTICS_BASE": "http://127.0.0.1:1",
                "TARVO_EGRESS_CHECK": "127.0.0.1:1", "DISPLAY": ""})
    return subprocess.Popen([pendra, "--headless", "--data-dir", data, "--allow-fetch-from",
                             f"127.0.0.1:{sub_port}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, text=True)
