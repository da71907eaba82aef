"""What the benchmark scripts share: loopback ports, a byte source, a SOCKS5
client and the CPU time of a process."""
import os
import socket
import struct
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


def spread(values):
    """The lowest and the highest of per-round ratios, as text."""
    return f"{min(values):.3f}-{max(values):.3f}"
