"""A shadow-tls server for the client's tests, written from the protocol.

argv: cover port, password, version (1, 2 or 3), mode, and optionally a
backend port. Listens on 127.0.0.1 (a port of the system's choice), prints
"READY <port>", then serves connections one at a time: it relays the cover
handshake between the client and the cover server (openssl s_server on the
cover port), then answers each data record of the client with "echo:" + its
data; with a backend port (versions 2 and 3) it carries the data to and from
a TCP connection to 127.0.0.1:<backend port> instead, as a server in front of
a proxy server does. Per connection it prints
"HELLO ok", or "HELLO bad" and hangs up (version 3: the ClientHello's
session-id tag),
"DATA <text>" for each data record and "SWITCH" when the data phase begins.

Version 3 marks the cover's encrypted handshake records: data XORed with
SHA-256(password | server random), a 4-byte HMAC-SHA1 tag (running over the
server random and the XORed data) in front. Data records carry chained tags
of HMAC-SHA1(password) over server random | "C" (client) or "S" (server).
Version 1 (TLS 1.2 covers only) switches to raw bytes once both Finished
records went through and echoes them. Version 2 checks the 8-byte tag over every byte relayed from the cover in
front of the first data record. Modes: ok, unmarked (version 3 records are
relayed unmarked), badtag (version 3 server data records carry wrong tags)."""
import hashlib
import hmac
import socket
import struct
import sys
import threading
from tls13_fixture import read_exact, listen

cover_port = int(sys.argv[1])
password = sys.argv[2].encode()
version = int(sys.argv[3])
mode = sys.argv[4]
backend_port = int(sys.argv[5]) if len(sys.argv) > 5 else None


def read_record(conn):
    header = read_exact(conn, 5)
    return header + read_exact(conn, struct.unpack(">H", header[3:5])[0])


def record(t, payload):
    return bytes([t, 3, 3]) + struct.pack(">H", len(payload)) + payload


def backend_pump(client, backend, s_mac):
    """The backend's bytes to the client in data records (tagged in version 3)."""
    try:
        while True:
            data = backend.recv(16000)
            if not data:
                break
            if s_mac is not None:
                s_mac.update(data)
                tag = s_mac.digest()[:4]
                s_mac.update(tag)
                data = tag + data
            client.sendall(record(23, data))
    except Exception:
        pass
    try:
        client.shutdown(socket.SHUT_WR)
    except Exception:
        pass


def serve(client, state):
    cover = socket.create_connection(("127.0.0.1", cover_port))
    lock = threading.Lock()
    state.update({"switched": False, "hs": None, "random": None,
                  "relayed": hmac.new(password, digestmod=hashlib.sha1)})

    hello = read_record(client)
    if version == 3:
        sid = hello[44:76]
        h = hmac.new(password, hello[5:44] + sid[:28] + bytes(4) + hello[76:], hashlib.sha1)
        if h.digest()[:4] != sid[28:32]:
            print("HELLO bad", flush=True)
            return
        print("HELLO ok", flush=True)
    cover.sendall(hello)

    def pump():
        cover_ccs = False
        try:
            while True:
                r = read_record(cover)
                if state["switched"]:
                    continue
                if version == 1:
                    client.sendall(r)
                    if cover_ccs:
                        return  # the cover's Finished went out
                    cover_ccs = r[0] == 20
                    continue
                if r[0] == 22 and r[5] == 2 and state["random"] is None:
                    state["random"] = r[11:43]
                    state["hs"] = hmac.new(password, state["random"], hashlib.sha1)
                    state["xor"] = hashlib.sha256(password + state["random"]).digest()
                elif version == 3 and r[0] == 23 and state["hs"] is not None and mode != "unmarked":
                    x = bytes(b ^ state["xor"][i % 32] for i, b in enumerate(r[5:]))
                    state["hs"].update(x)
                    r = record(23, state["hs"].digest()[:4] + x)
                with lock:
                    if state["switched"]:
                        continue
                    if version == 2:
                        state["relayed"].update(r)
                    client.sendall(r)
        except Exception:
            pass

    threading.Thread(target=pump, daemon=True).start()
    if version == 1:
        client_ccs = False
        while True:
            r = read_record(client)
            cover.sendall(r)
            if client_ccs:
                break
            client_ccs = r[0] == 20
        print("SWITCH", flush=True)
        while True:
            data = client.recv(4096)
            if not data:
                return
            print("DATA " + data.decode(), flush=True)
            client.sendall(b"echo:" + data)
    c_mac = s_mac = None
    while True:
        r = read_record(client)
        data = None
        if version == 3 and r[0] == 23 and state["random"] is not None:
            if c_mac is None:
                c_mac = hmac.new(password, state["random"] + b"C", hashlib.sha1)
                s_mac = hmac.new(password, state["random"] + b"S", hashlib.sha1)
            trial = c_mac.copy()
            trial.update(r[9:])
            if trial.digest()[:4] == r[5:9]:
                trial.update(r[5:9])
                c_mac = trial
                data = r[9:]
        elif version == 2 and r[0] == 23:
            if state["switched"]:
                data = r[5:]
            else:
                with lock:
                    tag = state["relayed"].digest()[:8]
                if r[5:13] == tag:
                    data = r[13:]
        if data is None:
            if state["switched"]:
                print("FAIL client record after the switch", flush=True)
                return
            cover.sendall(r)
            continue
        if not state["switched"]:
            with lock:
                state["switched"] = True
            print("SWITCH", flush=True)
            if backend_port is not None:
                state["backend"] = socket.create_connection(("127.0.0.1", backend_port))
                threading.Thread(target=backend_pump, args=(client, state["backend"], s_mac), daemon=True).start()
        if backend_port is not None:
            state["backend"].sendall(data)
            continue
        print("DATA " + data.decode(), flush=True)
        reply = b"echo:" + data
        if version == 3:
            s_mac.update(reply)
            tag = s_mac.digest()[:4]
            s_mac.update(tag)
            if mode == "badtag":
                tag = bytes(4)
            client.sendall(record(23, tag + reply))
        else:
            client.sendall(record(23, reply))


listener = listen()
while True:
    conn, _ = listener.accept()
    state = {}
    try:
        serve(conn, state)
    except Exception as e:  # the client under test may hang up at any point
        print("END %r" % e, flush=True)
    finally:
        if "backend" in state:
            state["backend"].close()
        conn.close()
