# Clients that upload to a server that never reads, and give up: COUNT
# connections through the SOCKS5 port to 127.0.0.1:TARGET for each SIZE:COUNT,
# each sent SIZE bytes (as long as they go in, at most SECONDS in all), then
# each closed (a FIN, nothing unread). Prints "gave up N" (all connections)
# and "sent whole N" (those that took all their bytes). With --settle, the
# clients first wait (within the same SECONDS) until the bytes still unsent
# in their own kernels have held still for 3 s, and print "unsent N" (those
# that still have some): their FIN then waits behind them.
# Usage: abandoned_uploads.py [--settle] SOCKS_PORT TARGET_PORT SECONDS SIZE:COUNT...
import fcntl
import select
import socket
import struct
import sys
import termios
import time


def unsent(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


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
    args = sys.argv[1:]
    settle = args[:1] == ["--settle"]
    if settle:
        args = args[1:]
    socks_port, target_port, seconds = (int(a) for a in args[:3])
    left = {}
    for spec in args[3:]:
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
    if settle:
        queued = [unsent(s) for s in conns]
        still = time.monotonic()
        while time.monotonic() < end and time.monotonic() - still < 3.0:
            time.sleep(0.2)
            now = [unsent(s) for s in conns]
            if now != queued:
                queued = now
                still = time.monotonic()
        print("unsent %d" % sum(1 for q in queued if q > 0))
    for s in conns:
        s.close()
    print("gave up %d" % len(conns))
    print("sent whole %d" % sum(1 for s in conns if left[s] == 0))


main()
