#!/usr/bin/python3
"""A SIP003 plugin for the tests: it relays TCP and UDP unchanged.

It listens on SS_LOCAL_HOST:SS_LOCAL_PORT for both and relays each connection
and each datagram to the target that SS_PLUGIN_OPTIONS names ("target=HOST:PORT",
else SS_REMOTE_HOST:SS_REMOTE_PORT), and appends one line per connection and
per datagram carried to the file that "log=PATH" names.
"""

import os
import socket
import threading


def options():
    found = {}
    for item in os.environ.get("SS_PLUGIN_OPTIONS", "").split(";"):
        key, _, value = item.partition("=")
        if key:
            found[key.strip()] = value.strip()
    return found


OPTS = options()
LOCAL = (os.environ["SS_LOCAL_HOST"], int(os.environ["SS_LOCAL_PORT"]))
if "target" in OPTS:
    host, _, port = OPTS["target"].rpartition(":")
    TARGET = (host, int(port))
else:
    TARGET = (os.environ["SS_REMOTE_HOST"], int(os.environ["SS_REMOTE_PORT"]))
LOCK = threading.Lock()


def log(text):
    if "log" not in OPTS:
        return
    with LOCK, open(OPTS["log"], "a") as out:
        out.write(text + "\n")


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def tcp_session(client):
    try:
        upstream = socket.create_connection(TARGET)
    except OSError:
        client.close()
        return
    log("tcp")
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    upstream.close()
    client.close()


def udp_relay(local):
    upstreams = {}

    def replies(upstream, client):
        while True:
            data = upstream.recv(65536)
            local.sendto(data, client)

    while True:
        data, client = local.recvfrom(65536)
        upstream = upstreams.get(client)
        if upstream is None:
            upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            upstream.connect(TARGET)
            upstreams[client] = upstream
            threading.Thread(target=replies, args=(upstream, client), daemon=True).start()
        log("udp")
        upstream.send(data)


def main():
    # UDP first: once TCP accepts, datagrams are taken too.
    datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagrams.bind(LOCAL)
    threading.Thread(target=udp_relay, args=(datagrams,), daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(LOCAL)
    listener.listen(16)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=tcp_session, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
