#!/usr/bin/python3
# A scripted HTTP server for the HTTP client's tests and its users': each path writes
# exact bytes. Listens on 127.0.0.1 and 127.0.0.2 at one port, printed first.
import os
import socket
import sys
import threading
import time


STATIC = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else None

# Provider fixtures: the figures /sub announces, the concurrency the /slow
# paths have seen, and a gate that /gated waits behind until /open-gate.
STATE = {"figures": "", "slow_now": 0, "slow_max": 0}
LOCK = threading.Lock()
GATE = threading.Event()
PAYLOAD = (b"proxies:\n"
           b"  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}\n"
           b"  - {name: s2, type: http, server: 127.0.0.1, port: 8080}\n")


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data


def answer(conn, head, port):
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    path = parts[1] if len(parts) > 1 else "/"
    send = conn.sendall
    if path.startswith("/set-figures/"):
        with LOCK:
            STATE["figures"] = path[len("/set-figures/"):].replace("%20", " ")
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    elif path == "/sub":
        with LOCK:
            figures = STATE["figures"]
        extra = b"Subscription-Userinfo: %s\r\n" % figures.encode() if figures else b""
        send(b"HTTP/1.1 200 OK\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(PAYLOAD) + PAYLOAD)
    elif path == "/gated":
        GATE.wait(10)
        send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(PAYLOAD) + PAYLOAD)
    elif path == "/open-gate":
        GATE.set()
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    elif path.startswith("/slow/"):
        with LOCK:
            STATE["slow_now"] += 1
            STATE["slow_max"] = max(STATE["slow_max"], STATE["slow_now"])
        time.sleep(0.2)
        with LOCK:
            STATE["slow_now"] -= 1
        body = b"%s.example\n" % path[6:].encode()
        send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif path == "/slow-max":
        with LOCK:
            body = b"%d" % STATE["slow_max"]
        send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif path == "/ok":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Case:  Kept  \r\nX-Bad: \xff\xfe\r\nx-last: 1\r\n\r\nhello")
    elif path.split("?")[0] == "/echo":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(head) + head)
    elif path.startswith("/hop/"):
        n = int(path[5:])
        if n == 0:
            send(b"HTTP/1.1 200 OK\r\n\r\narrived")
        else:
            send(b"HTTP/1.1 302 Found\r\nLocation: /hop/%d\r\nContent-Length: 0\r\n\r\n" % (n - 1))
    elif path == "/relative/a":
        send(b"HTTP/1.1 301 Moved\r\nLocation: b?x=1#frag\r\n\r\n")
    elif path == "/relative/b?x=1":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")
    elif path == "/cross":
        send(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:%d/echo-back\r\n\r\n" % port)
    elif path == "/echo-back":
        send(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/echo\r\n\r\n" % port)
    elif path == "/same":
        send(b"HTTP/1.1 307 Temporary\r\nLocation: http://127.0.0.1:%d/echo\r\n\r\n" % port)
    elif path == "/to-ftp":
        send(b"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/file\r\n\r\n")
    elif path == "/bad-location":
        send(b"HTTP/1.1 302 Found\r\nLocation: http://[::1\r\n\r\n")
    elif path == "/status/304":
        send(b"HTTP/1.1 304 Not Modified\r\n\r\n")
    elif path.startswith("/status/"):
        send(b"HTTP/1.1 %s Whatever\r\nContent-Length: 0\r\n\r\n" % path[8:].encode())
    elif path == "/cl-equal":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: +5\r\n\r\nhello")
    elif path == "/cl-conflict":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")
    elif path == "/cl-invalid":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello")
    elif path == "/cl-big":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + b"b" * 101)
    elif path == "/cl-short":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")
    elif path == "/cl-long":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello")
    elif path == "/cl-chunked":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5;name=value\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: y\r\n\r\n")
    elif path == "/chunk-bare-lf":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n")
    elif path == "/chunk-bad-size":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
    elif path == "/chunk-huge-size":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n")
    elif path == "/chunk-no-crlf":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY")
    elif path == "/chunk-eof-data":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel")
    elif path == "/chunk-early-eof":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello")
    elif path == "/chunk-no-trailer-end":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y")
    elif path == "/chunk-endless":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        while True:
            send(b"10\r\n" + b"x" * 16 + b"\r\n")
    elif path == "/head-endless":
        send(b"HTTP/1.1 200 OK\r\n")
        while True:
            send(b"X-Filler: " + b"y" * 100 + b"\r\n")
    elif path == "/multiple":
        send(b"HTTP/1.1 300 Multiple Choices\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n")
    elif path == "/close":
        pass
    elif path == "/head-eof":
        send(b"HTTP/1.1 200 OK\r\nX: y\r\n")
    elif path == "/many-headers":
        send(b"HTTP/1.1 200 OK\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(65)) + b"\r\n")
    elif path == "/leading-blank":
        send(b"\r\n\nHTTP/1.0 200 OK\r\n\r\nbody")
    elif path == "/bad-version":
        send(b"HTTP/2 200 OK\r\n\r\n")
    elif path.startswith("/nolength/"):
        send(b"HTTP/1.1 200 OK\r\n\r\n" + b"z" * int(path[10:]))
    elif path == "/hang-after-body":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        time.sleep(10)
    elif path == "/html":
        page = b"<!doctype html><html><body>Sign in to continue</body></html>\n"
        send(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
    elif path.startswith("/static/") and STATIC:
        with open(os.path.join(STATIC, os.path.basename(path[8:])), "rb") as f:
            data = f.read()
        send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
    else:
        send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def serve(listener, port):
    while True:
        conn, _ = listener.accept()

        def run(c=conn):
            try:
                head = read_head(c)
                if head:
                    answer(c, head, port)
            except OSError:
                pass
            finally:
                try:
                    c.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                c.close()

        threading.Thread(target=run, daemon=True).start()


def main():
    first = socket.socket()
    first.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    first.bind(("127.0.0.1", 0))
    port = first.getsockname()[1]
    second = socket.socket()
    second.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    second.bind(("127.0.0.2", port))
    for s in (first, second):
        s.listen(64)
        threading.Thread(target=serve, args=(s, port), daemon=True).start()
    print(port, flush=True)
    sys.stdin.read()  # ends when the test closes our stdin


main()
