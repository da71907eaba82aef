#!/usr/bin/python3
"""Bulk TCP through the TUN inbound against the mixed port and redsocks, in the same run.

  sudo scripts/bench/tun.py [build-release/tools/koru-cli]

Root only: everything runs in two network namespaces the script creates and
removes at the end (also on failure), so nothing reaches the host's network
or its resolver file.

- "koru-bench-N": `koru-cli run` with a `tun` block (auto-route, full
  capture over a stand-in uplink, fake-IP DNS) and a mixed port, both DIRECT;
  a source server process on 127.0.0.1; a nameserver process that answers
  the core's lookups of "bench.test" with 127.0.0.1. The TUN client dials the
  fake IP the core's DNS gave for "bench.test" (routed into the device); the
  core maps it back to the name and DIRECT dials 127.0.0.1. The mixed-port
  client asks SOCKS5 for 127.0.0.1 directly.
- "koru-bench-rs-N": the kernel road of transparent proxying: an nft REDIRECT
  of the client's connections to 10.77.0.1 into redsocks, which relays them
  over SOCKS5 to dante-server on loopback (running as nobody, whose own
  connections the rule leaves alone); the same source server on 10.77.0.1.

Each figure is a transfer by a kernel client (a process of its own, never a
thread of the server's): one bulk download and upload, 64 parallel
connections' aggregate, with the paths taking turns for ROUNDS rounds (default
3) after an unmeasured warm-up round; the median and the spread of the rounds.
CPU seconds per GiB are the core's (utime + stime from /proc around each
transfer), redsocks' and dante's processes together. Memory: IDLE (default
1,000) connections held open through the TUN device and through the mixed
port; the growth of the core's RSS and Pss, divided by the count.

Environment: MIB (MiB per transfer, default 256; the 64 parallel
connections carry MIB in all; a transfer that moves nothing for 60 s counts
as a failed round, reported beside the figure), ROUNDS, IDLE, PATHS (a comma list of tun,
mixed, redsocks and direct, the same client reading the source over
loopback; all by default), CASES (a comma list of down1, down64, up1 and
up64, the transfers to measure; all by default), IDLE=0 (no memory figures),
KEEP (set: the logs stay in the work folder).
"""
import json
import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from benchlib import cpu_seconds, socks_connect, spread  # noqa: E402

NAME = "bench.test"
SOURCE_PORT = 18080
MIXED_PORT = 17890
DNS_PORT = 15353
NAMESERVER_PORT = 15354
REDSOCKS_PORT = 12345
DANTE_PORT = 11080
FAR_ADDRESS = "10.77.0.1"
NOBODY = 65534
BLOCK = 1 << 20
PARALLEL = 64
# A transfer that moves nothing for this long counts as stalled (failed).
STALL = 60


# ---------------------------------------------------------------- the source server
# One byte of operation and a 64-bit count open each connection: "D" sends
# that many bytes and closes; "U" reads to the end and answers with the count
# it read; "I" answers one byte and then holds the connection until the
# client closes it.

def raise_nofile():
    """The soft limit of open files up to the hard one (the idle figure holds thousands)."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def recv_exact(s, n):
    """`n` bytes from the socket, or fewer when it ends first."""
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def serve_one(conn):
    try:
        head = recv_exact(conn, 9)
        if len(head) < 9:
            return
        op, count = head[:1], struct.unpack(">Q", head[1:])[0]
        if op == b"D":
            block = memoryview(bytes(BLOCK))
            left = count
            while left > 0:
                n = conn.send(block[:min(left, BLOCK)])
                left -= n
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
        elif op == b"U":
            view = memoryview(bytearray(BLOCK))
            total = 0
            while True:
                n = conn.recv_into(view)
                if n == 0:
                    break
                total += n
            conn.sendall(struct.pack(">Q", total))
        elif op == b"I":
            conn.sendall(b"i")
            conn.recv(1)
    except OSError:
        pass
    finally:
        conn.close()


def run_server(address):
    raise_nofile()
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, SOURCE_PORT))
    server.listen(4096)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve_one, args=(conn,), daemon=True).start()


# ---------------------------------------------------------------- the nameserver
def run_nameserver():
    """Answers every A question with 127.0.0.1, every other with no data."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", NAMESERVER_PORT))
    while True:
        query, peer = s.recvfrom(4096)
        if len(query) < 12:
            continue
        end = 12
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        question = query[12:end + 5]
        qtype = struct.unpack(">H", query[end + 1:end + 3])[0] if end + 3 <= len(query) else 0
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        head = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1 if answers else 0, 0, 0)
        s.sendto(head + question + answers, peer)


# ---------------------------------------------------------------- the client
def fake_ip():
    """The address the core's DNS gives for NAME (a fake IP)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    qname = b"".join(bytes([len(p)]) + p.encode() for p in NAME.split(".")) + b"\0"
    s.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + qname + b"\x00\x01\x00\x01",
             ("127.0.0.1", DNS_PORT))
    reply = s.recv(4096)
    s.close()
    if struct.unpack(">H", reply[6:8])[0] < 1:
        raise RuntimeError(f"no address for {NAME}: {reply!r}")
    return socket.inet_ntoa(reply[-4:])


def connector(path):
    if path == "tun":
        ip = fake_ip()
        return lambda: socket.create_connection((ip, SOURCE_PORT), timeout=60)
    if path == "mixed":
        return lambda: socks_connect(MIXED_PORT, SOURCE_PORT)
    if path == "redsocks":
        return lambda: socket.create_connection((FAR_ADDRESS, SOURCE_PORT), timeout=60)
    return lambda: socket.create_connection(("127.0.0.1", SOURCE_PORT), timeout=60)


def transfer(connect, op, count):
    s = connect()
    s.settimeout(STALL)
    s.sendall(op + struct.pack(">Q", count))
    view = memoryview(bytearray(BLOCK))
    if op == b"D":
        total = 0
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            total += n
        s.close()
    else:
        left = count
        block = memoryview(bytes(BLOCK))
        while left > 0:
            left -= s.send(block[:min(left, BLOCK)])
        s.shutdown(socket.SHUT_WR)
        reply = recv_exact(s, 8)
        s.close()
        total = struct.unpack(">Q", reply)[0] if len(reply) == 8 else -1
    if total != count:
        raise RuntimeError(f"{op.decode()}: {total} of {count} bytes")


def run_client(spec):
    raise_nofile()
    connect = connector(spec["path"])
    op = b"D" if spec["op"] == "down" else b"U" if spec["op"] == "up" else b"I"
    if op == b"I":
        conns = []
        for _ in range(spec["conns"]):
            c = connect()
            c.settimeout(60)
            c.sendall(b"I" + struct.pack(">Q", 0))
            if c.recv(1) != b"i":
                raise RuntimeError("an idle connection got no answer")
            conns.append(c)
        print("held", flush=True)
        sys.stdin.readline()
        for c in conns:
            c.close()
        return
    failures = []

    def one():
        try:
            transfer(connect, op, spec["bytes"])
        except Exception as e:  # noqa: BLE001 (reported below)
            failures.append(repr(e))

    threads = [threading.Thread(target=one) for _ in range(spec["conns"])]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    print(json.dumps({"seconds": elapsed, "bytes": spec["bytes"] * spec["conns"],
                      "failed": len(failures), "why": failures[:1]}), flush=True)


# ---------------------------------------------------------------- the orchestration
def sh(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout




def in_ns(ns, args, log, **kw):
    return subprocess.Popen(["ip", "netns", "exec", ns] + args, stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=raise_nofile, **kw)


def wait_for(what, test, limit=30):
    until = time.time() + limit
    while time.time() < until:
        if test():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not come up within {limit} s")


def listening(ns, port):
    return f":{port} " in sh("ip", "netns", "exec", ns, "ss", "-Htlnu")


def ns_pids(ns):
    return [int(p) for p in sh("ip", "netns", "pids", ns, check=False).split()]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def tree_cpu(ns, names):
    """CPU seconds of every process named in `names` in the namespace, with their reaped children's."""
    total = 0.0
    for pid in ns_pids(ns):
        if comm(pid) not in names:
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    return total


def memory_kib(pid):
    """RSS and Pss of a process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss"):
                out[key] = int(rest.split()[0])
    return out["Rss"], out["Pss"]


class Bench:
    def __init__(self, koru):
        self.koru = koru
        self.ns = f"koru-bench-{os.getpid()}"
        self.ns_rs = f"koru-bench-rs-{os.getpid()}"
        self.work = tempfile.mkdtemp(prefix="koru-tun-bench-")
        self.procs = []
        self.core = None
        self.made = []
        self.failed = {}

    def log(self, name):
        return open(os.path.join(self.work, name), "w")

    def start(self, ns, args, name):
        p = in_ns(ns, args, self.log(name + ".log"), env=dict(os.environ, XDG_CONFIG_HOME=self.work))
        self.procs.append(p)
        return p

    def setup_tun_side(self):
        ns = self.ns
        sh("ip", "netns", "add", ns)
        self.made.append(ns)
        # `ip netns exec` mounts this file over /etc/resolv.conf: the DNS guard
        # rewrites a private file, never the host's.
        os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
        with open(f"/etc/netns/{ns}/resolv.conf", "w") as f:
            f.write("nameserver 10.66.0.1\n")
        for cmd in ("ip link set lo up",
                    "ip link add koru-eth type veth peer name koru-eth-peer",
                    "ip addr add 10.66.0.2/24 dev koru-eth",
                    "ip link set koru-eth-peer up", "ip link set koru-eth up",
                    "ip route add default via 10.66.0.1 dev koru-eth"):
            sh("ip", "-n", ns, *cmd.split()[1:])
        me = ["/usr/bin/python3", os.path.abspath(__file__)]
        self.start(ns, me + ["serve", "127.0.0.1"], "source")
        self.start(ns, me + ["nameserver"], "nameserver")
        doc = os.path.join(self.work, "core.yaml")
        with open(doc, "w") as f:
            f.write(f"""listeners:
  - name: bench
    type: mixed
    listen: 127.0.0.1
    port: {MIXED_PORT}
    max-connections: 8192
max-connections: 8192
mode: rule
log-level: warning
dns:
  enable: true
  listen: 127.0.0.1:{DNS_PORT}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver:
    - 127.0.0.1:{NAMESERVER_PORT}
tun:
  enable: true
  auto-route: true
rules:
  - MATCH,DIRECT
""")
        self.doc = doc
        wait_for("the source server", lambda: listening(ns, SOURCE_PORT))

    def start_core(self):
        """A fresh `koru-cli run` (each memory figure starts from one)."""
        self.stop_core()
        self.runs = getattr(self, "runs", 0) + 1
        log = os.path.join(self.work, f"core-{self.runs}.log")
        self.core = self.start(self.ns, [self.koru, "run", self.doc], f"core-{self.runs}")
        wait_for("koru-cli", lambda: "ready\n" in open(log).read() or self.core.poll() is not None)
        if self.core.poll() is not None:
            raise RuntimeError("koru-cli ended:\n" + open(log).read())

    def stop_core(self):
        if self.core is not None:
            self.core.terminate()
            if self.core.wait(30) != 0:
                raise RuntimeError(f"koru-cli stopped with {self.core.returncode}")
            self.core = None

    def setup_redsocks_side(self):
        ns = self.ns_rs
        sh("ip", "netns", "add", ns)
        self.made.append(ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", f"{FAR_ADDRESS}/32", "dev", "lo")
        nft = os.path.join(self.work, "redirect.nft")
        with open(nft, "w") as f:
            f.write(f"""table ip bench {{
  chain out {{
    type nat hook output priority -100;
    ip daddr {FAR_ADDRESS} tcp dport {SOURCE_PORT} meta skuid != {NOBODY} redirect to :{REDSOCKS_PORT}
  }}
}}
""")
        sh("ip", "netns", "exec", ns, "nft", "-f", nft)
        dante = os.path.join(self.work, "danted.conf")
        with open(dante, "w") as f:
            f.write(f"""logoutput: stderr
internal: 127.0.0.1 port = {DANTE_PORT}
external: {FAR_ADDRESS}
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
""")
        redsocks = os.path.join(self.work, "redsocks.conf")
        with open(redsocks, "w") as f:
            f.write(f"""base {{ log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }}
redsocks {{ local_ip = 127.0.0.1; local_port = {REDSOCKS_PORT}; ip = 127.0.0.1; port = {DANTE_PORT}; type = socks5; }}
""")
        me = ["/usr/bin/python3", os.path.abspath(__file__)]
        self.start(ns, me + ["serve", FAR_ADDRESS], "source-rs")
        self.start(ns, ["/usr/sbin/danted", "-f", dante, "-p", os.path.join(self.work, "danted.pid")], "danted")
        self.start(ns, ["/usr/sbin/redsocks", "-c", redsocks], "redsocks")
        for port in (SOURCE_PORT, DANTE_PORT, REDSOCKS_PORT):
            wait_for(f"port {port}", lambda port=port: listening(ns, port))

    def client(self, path, op, conns, nbytes):
        """One client run; bytes per second and the CPU seconds the path spent."""
        ns = self.ns_rs if path == "redsocks" else self.ns
        spec = json.dumps({"path": path, "op": op, "conns": conns, "bytes": nbytes})
        if path == "redsocks":
            cpu = lambda: tree_cpu(ns, ("redsocks", "danted"))  # noqa: E731
        elif path == "direct":
            cpu = lambda: 0.0  # noqa: E731
        else:
            cpu = lambda: cpu_seconds(self.core.pid)  # noqa: E731
        before = cpu()
        run = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", os.path.abspath(__file__), "client", spec],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1800)
        spent = cpu() - before
        if run.returncode != 0:
            raise RuntimeError(f"{path} {op} failed: {run.stderr.strip()}")
        result = json.loads(run.stdout)
        if result["failed"]:
            self.failed.setdefault((path, op, conns), []).append(result["why"][0])
            return None, None
        return result["bytes"] / result["seconds"], spent / (result["bytes"] / (1 << 30))

    def idle(self, path, count):
        """KiB of RSS and of Pss per connection held open through `path`."""
        time.sleep(0.5)
        rss0, pss0 = memory_kib(self.core.pid)
        spec = json.dumps({"path": path, "op": "idle", "conns": count, "bytes": 0})
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, "/usr/bin/python3", os.path.abspath(__file__), "client", spec],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline()
            if line.strip() != "held":
                raise RuntimeError(f"idle {path}: {p.stderr.read().strip()}")
            time.sleep(1.0)
            rss1, pss1 = memory_kib(self.core.pid)
            p.stdin.write("\n")
            p.stdin.flush()
            p.wait(60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        time.sleep(1.0)  # the relays end before the next figure
        return (rss1 - rss0) / count, (pss1 - pss0) / count

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for ns in self.made:
            # What the peers forked (dante's workers) goes with its namespace.
            for pid in ns_pids(ns):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(f"/etc/netns/{self.ns}", ignore_errors=True)


def shown(values, scale, digits=1):
    """The median and the range of `values` over `scale`, as text."""
    m, lo, hi = (v / scale for v in spread(values))
    return f"{m:,.{digits}f} ({lo:,.{digits}f}–{hi:,.{digits}f})"


def main():
    if os.geteuid() != 0:
        sys.exit("tun.py needs root: it makes network namespaces of its own")
    koru = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-release/tools/koru-cli")
    mib = int(os.environ.get("MIB", "256"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    idle = int(os.environ.get("IDLE", "1000"))
    paths = os.environ.get("PATHS", "tun,mixed,redsocks,direct").split(",")
    for need in [koru, "/usr/sbin/nft"] + (["/usr/sbin/redsocks", "/usr/sbin/danted"] if "redsocks" in paths else []):
        if not os.path.exists(need):
            sys.exit(f"{need} is missing (scripts/setup installs the packages; scripts/run core builds koru-cli)")
    with open("/etc/resolv.conf", "rb") as f:
        host_resolv = f.read()
    nbytes = mib << 20
    bench = Bench(koru)
    rates, cpus = {}, {}
    try:
        bench.setup_tun_side()
        if "redsocks" in paths:
            bench.setup_redsocks_side()
        memory = {}
        for path in [p for p in ("tun", "mixed") if p in paths and idle > 0]:
            bench.start_core()
            bench.idle(path, 10)  # what the first connections set up once (threads, caches)
            memory[path] = bench.idle(path, idle)
        bench.start_core()
        cases = [(op, conns) for op in ("down", "up") for conns in (1, PARALLEL)]
        wanted = os.environ.get("CASES")
        if wanted:
            cases = [(op, conns) for op, conns in cases if f"{op}{conns}" in wanted.split(",")]
        for i in range(rounds + 1):  # the first round only warms every path up
            for op, conns in cases:
                for path in paths:
                    rate, cpu = bench.client(path, op, conns, nbytes // conns)
                    if i > 0 and rate is not None:
                        rates.setdefault((path, op, conns), []).append(rate)
                        cpus.setdefault((path, op, conns), []).append(cpu)
            if i > 0:
                print(f"round {i} of {rounds} done", file=sys.stderr)
        bench.stop_core()
    finally:
        bench.cleanup()
        with open("/etc/resolv.conf", "rb") as f:
            if f.read() != host_resolv:
                print("WARNING: the host's /etc/resolv.conf changed during the run", file=sys.stderr)
        if os.environ.get("KEEP") is None:
            shutil.rmtree(bench.work, ignore_errors=True)

    print(f"{mib} MiB per figure, median (min–max) of {rounds} rounds")
    for op, conns in cases:
        what = f"{'download' if op == 'down' else 'upload'}, {'one connection' if conns == 1 else f'{conns} connections'}"
        print(what)
        for path in paths:
            r, c = rates.get((path, op, conns)), cpus.get((path, op, conns))
            stalled = bench.failed.get((path, op, conns), [])
            note = f"   {len(stalled)} round(s) failed: {stalled[0]}" if stalled else ""
            if r:
                print(f"  {path:9} {shown(r, 1e6)} MB/s   {shown(c, 1, 2)} CPU s/GiB{note}")
            else:
                print(f"  {path:9} no complete round{note}")
        for a, b in (("tun", "mixed"), ("tun", "redsocks")):
            if a in paths and b in paths and rates.get((a, op, conns)) and rates.get((b, op, conns)):
                per_round = [x / y for x, y in zip(rates[(a, op, conns)], rates[(b, op, conns)])]  # complete rounds
                print(f"  {a}/{b}: {statistics.median(rates[(a, op, conns)]) / statistics.median(rates[(b, op, conns)]):.3f}"
                      f" (per round {min(per_round):.3f}–{max(per_round):.3f})")
    for path, (rss, pss) in memory.items():
        print(f"idle {path}: {rss:.1f} KiB RSS, {pss:.1f} KiB Pss per connection ({idle} held)")
    if "tun" in memory and "mixed" in memory and memory["mixed"][0] > 0:
        print(f"idle tun/mixed: {memory['tun'][0] / memory['mixed'][0]:.2f} (RSS)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        run_server(sys.argv[2])
    elif len(sys.argv) > 1 and sys.argv[1] == "nameserver":
        run_nameserver()
    elif len(sys.argv) > 1 and sys.argv[1] == "client":
        run_client(json.loads(sys.argv[2]))
    else:
        main()
