# Clients that upload to a server that never reads, and give up: COUNT
# connections through the SOCKS5 port to 127.0.0.1:TARGET for each SIZE:COUNT,
# each sent SIZE bytes (as long as they go in, at most SECONDS in all), then
# each closed (a FIN, nothing unread). Prints "gave up N" (all connections)
# and "sent whole N" (those that took all their bytes).
# Usage: abandoned_uploads.py SOCKS_PORT TARGET_PORT SECONDS SIZE:COUNT...
import select
import socket
import struct
import sys
import time


def connect(socks_port, target_port):
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=20)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise SystemExit("socks5: no method accepted")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", target_port))
    reply = b""
    while len(reply) < 10:
        more = s.recv(10 - len(reply))
        if not more:
            raise SystemExit("socks5: closed before the reply")
        reply += more
    if reply[1] != 0:
        raise SystemExit("socks5: connect refused (%d)" % reply[1])
    s.setblocking(False)
    return s


def main():
    socks_port, target_port, seconds = (int(a) for a in sys.argv[1:4])
    left = {}
    for spec in sys.argv[4:]:
        size, count = (int(x) for x in spec.split(":"))
        for _ in range(count):
            left[connect(socks_port, target_port)] = size
    conns = list(left)
    chunk = b"u" * 65536
    end = time.monotonic() + seconds
    last = time.monotonic()
    while time.monotonic() < end and time.monotonic() - last < 2.0:
        busy = [s for s in conns if left[s] > 0]
        if not busy:
            break
        _, writable, _ = select.select([], busy, [], 0.2)
        for s in writable:
            try:
                n = s.send(chunk[: min(len(chunk), left[s])])
            except BlockingIOError:
                continue
            if n > 0:
                left[s] -= n
                last = time.monotonic()
    for s in conns:
        s.close()
    print("gave up %d" % len(conns))
    print("sent whole %d" % sum(1 for s in conns if left[s] == 0))


main()
