#!/usr/bin/python3
"""A Shadowsocks server (method "none") that carries UDP over TCP, version 1.

A stream whose request names sp.udp-over-tcp.arpa carries datagrams as frames
(family, address, port, length, payload): each goes out of a UDP socket of its
own stream to the frame's address, and every reply comes back as a frame from
its source. Any other request is closed.

usage: uot_peer.py PORT_FILE LOG
The listening port is written to PORT_FILE once it listens; LOG names one line
per datagram carried each way.
"""

import ipaddress
import os
import socket
import struct
import sys
import threading

UOT_NAME = b"sp.udp-over-tcp.arpa"


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def read_request_target(conn):
    kind = read_exact(conn, 1)[0]
    if kind == 1:
        host = read_exact(conn, 4)
    elif kind == 4:
        host = read_exact(conn, 16)
    elif kind == 3:
        host = read_exact(conn, read_exact(conn, 1)[0])
    else:
        raise EOFError
    read_exact(conn, 2)
    return host


def read_frame(conn):
    family = read_exact(conn, 1)[0]
    if family == 0:
        host = socket.inet_ntop(socket.AF_INET, read_exact(conn, 4))
    elif family == 1:
        host = socket.inet_ntop(socket.AF_INET6, read_exact(conn, 16))
    elif family == 2:
        host = read_exact(conn, read_exact(conn, 1)[0]).decode()
    else:
        raise EOFError
    port, length = struct.unpack(">HH", read_exact(conn, 4))
    return host, port, read_exact(conn, length)


def frame(host, port, payload):
    ip = ipaddress.ip_address(host)
    head = b"\x00" + ip.packed if ip.version == 4 else b"\x01" + ip.packed
    return head + struct.pack(">HH", port, len(payload)) + payload


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.path = path

    def line(self, text):
        with self.lock, open(self.path, "a") as out:
            out.write(text + "\n")


def replies(udp, conn, log):
    try:
        while True:
            payload, (host, port) = udp.recvfrom(65535)[:2]
            log.line(f"reply {host}:{port} {len(payload)}")
            conn.sendall(frame(host, port, payload))
    except OSError:
        pass


def serve(conn, log):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    try:
        if read_request_target(conn) != UOT_NAME:
            return
        threading.Thread(target=replies, args=(udp, conn, log), daemon=True).start()
        while True:
            host, port, payload = read_frame(conn)
            log.line(f"datagram {host}:{port} {len(payload)}")
            udp.sendto(payload, (host, port))
    except (EOFError, OSError):
        pass
    finally:
        udp.close()
        conn.close()


def main():
    port_file, log_path = sys.argv[1], sys.argv[2]
    log = Log(log_path)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, log), daemon=True).start()


if __name__ == "__main__":
    main()
