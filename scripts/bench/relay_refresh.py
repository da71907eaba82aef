#!/usr/bin/python3
"""The relay while the application works beside it: `pendra --headless`
(release build) connected to a Shadowsocks node on a local ss-server, one
curl download of MIB MiB from nginx through its mixed port, with and without
a subscription refresh of LINKS links running on the door at the same time.
The refreshed subscription is a second one (not the active profile); its
server answers every fetch with other node names, so each refresh parses
LINKS links and writes the store. The two kinds of download take turns for
ROUNDS rounds after one unmeasured warm-up pair. Goal: the downloads beside
the refreshes stay within the spread of the quiet ones.

    scripts/bench/relay_refresh.py     (after scripts/test --release)
    MIB=1024 LINKS=10000 ROUNDS=5 MODE=rule

In "rule" mode (the default) the loopback download goes DIRECT: the relay
between two plain sockets, its fastest road; MODE=global sends it through
the Shadowsocks node.
"""
import base64
import copy
import http.client
import http.server
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (curl_downloads, free_port, nodes_taken, serve_file_nginx, spread, start,  # noqa: E402
                      start_pendra, stop, wait_port)
from pendra_state import Door  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PENDRA = os.environ.get("PENDRA", os.path.join(ROOT, "build-release", "app", "pendra"))
MIB = int(os.environ.get("MIB", "1024"))
LINKS = int(os.environ.get("LINKS", "10000"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
MODE = os.environ.get("MODE", "rule")
METHOD, PASSWORD = "aes-256-gcm", "bench-pw"


def ss_link(port, name):
    user = base64.urlsafe_b64encode(f"{METHOD}:{PASSWORD}".encode()).decode().rstrip("=")
    return f"ss://{user}@127.0.0.1:{port}#{name}"


def serve_subscriptions(ss_port):
    """/small: the one live node; /big: LINKS nodes named anew on every
    fetch (their ports lead nowhere, nothing dials them). Its port."""
    fetches = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            if self.path == "/small":
                text = ss_link(ss_port, "live") + "\n"
            else:
                fetches[0] += 1
                text = "".join(ss_link(20000 + i % 40000, f"n{i}-f{fetches[0]}") + "\n" for i in range(LINKS))
            body = base64.b64encode(text.encode())
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    if not os.access(PENDRA, os.X_OK):
        sys.exit(f"{PENDRA} is missing: run scripts/test --release first")
    work = tempfile.mkdtemp(prefix="pendra-refresh-")
    nbytes = MIB << 20
    nginx, web = serve_file_nginx(work, nbytes)
    url = f"http://127.0.0.1:{web}/blob"
    ss_port = free_port()
    ss = start(["/usr/bin/ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", PASSWORD, "-m", METHOD])
    wait_port(ss_port)
    sub_port = serve_subscriptions(ss_port)
    pendra = start_pendra(PENDRA, work, sub_port, f"http://127.0.0.1:{sub_port}/small")
    try:
        door = Door(pendra.stdout.readline().strip())
        added = door.call("pendra_subscription_add", {"name": "live", "url": f"http://127.0.0.1:{sub_port}/small"})
        assert nodes_taken(added) == 1, added
        node = door.call("pendra_nodes")["ok"][0]["id"]
        connected = door.call("pendra_connect", {"nodeId": node})
        assert "ok" in connected, connected
        moded = door.call("pendra_proxy_mode", {"mode": MODE})
        assert "ok" in moded, moded
        state = door.call("pendra_state")["ok"]
        port = int(state["listen_addr"].rsplit(":", 1)[1])
        print(f"mode {state.get('mode', MODE)}, {MIB} MiB per download")
        t0 = time.perf_counter()
        added = door.call("pendra_subscription_add", {"name": "big", "url": f"http://127.0.0.1:{sub_port}/big"})
        assert nodes_taken(added) == LINKS, added
        print(f"adding the {LINKS}-link subscription: {time.perf_counter() - t0:.2f} s")
        big = next(s["id"] for s in door.call("pendra_subscriptions")["ok"] if s["name"] == "big")

        # The refreshes run on a door connection of their own.
        refresher = copy.copy(door)
        refresher.conn = http.client.HTTPConnection("127.0.0.1", door.port)

        def busy_download():
            stop_flag, times = threading.Event(), []

            def loop():
                while not stop_flag.is_set():
                    t = time.perf_counter()
                    answer = refresher.call("pendra_subscription_refresh", {"id": big})
                    assert nodes_taken(answer) == LINKS, answer
                    times.append(time.perf_counter() - t)

            th = threading.Thread(target=loop)
            th.start()
            time.sleep(0.05)
            try:
                rate, cpu = curl_downloads(url, [port], nbytes, [pendra.pid])
            finally:
                stop_flag.set()
                th.join()
            return rate, cpu, times

        quiet, busy, ratios, refreshes, qcpu, bcpu = [], [], [], [], [], []
        for i in range(ROUNDS + 1):
            if i % 2:
                q, qc = curl_downloads(url, [port], nbytes, [pendra.pid])
                b, bc, times = busy_download()
            else:
                b, bc, times = busy_download()
                q, qc = curl_downloads(url, [port], nbytes, [pendra.pid])
            if i == 0:
                continue
            quiet.append(q / 1e6)
            busy.append(b / 1e6)
            qcpu.append(qc)
            bcpu.append(bc)
            ratios.append(b / q)
            refreshes += times
            print(f"round {i}: quiet {q / 1e6:.0f} MB/s, beside {len(times)} refreshes {b / 1e6:.0f} MB/s")
        qs, bs, rs = spread(quiet), spread(busy), spread(ratios)
        fs = spread(refreshes)
        print(f"download alone: {qs[0]:.0f} MB/s ({qs[1]:.0f}-{qs[2]:.0f}), "
              f"pendra {spread(qcpu)[0]:.2f} CPU s/GiB")
        print(f"download beside refreshes: {bs[0]:.0f} MB/s ({bs[1]:.0f}-{bs[2]:.0f}), "
              f"pendra {spread(bcpu)[0]:.2f} CPU s/GiB (the refreshes' CPU included)")
        print(f"ratio: {rs[0]:.2f} ({rs[1]:.2f}-{rs[2]:.2f}); {len(refreshes)} refreshes of {LINKS} links, "
              f"{fs[0]:.2f} s each ({fs[1]:.2f}-{fs[2]:.2f})")
        within = qs[1] <= bs[0] <= qs[2] or bs[0] >= qs[0]
        print(f"the median beside the refreshes is {'within' if within else 'outside'} the quiet spread")
    finally:
        pendra.terminate()
        pendra.wait(timeout=30)
        stop(ss, nginx)


if __name__ == "__main__":
    main()
