#!/usr/bin/python3
"""A DNS-over-HTTPS server on HTTP/2 (ALPN h2) that writes scripted replies.

usage: doh_h2_fixture.py CERT KEY CASES PORT_FILE

CASES is a JSON list. A query whose name starts with the label "cN" gets
case N, any other case 0. A case is {"status": text, "headers": [[name,
value], ...], "body": kind, "reset": bool, "silent": bool}: with "reset" the
stream is reset instead of answered, with "silent" it is never answered;
the body kind is "dns" (the query with QR and RA set), "wrong-id" (the
same with another ID), "fill:N" (N bytes "x") or "" (none).
The listening port goes to PORT_FILE.
"""

import json
import os
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events


def case_of(query, cases):
    if len(query) > 13:
        label = query[13:13 + query[12]].decode("latin-1")
        if label.startswith("c") and label[1:].isdigit() and int(label[1:]) < len(cases):
            return cases[int(label[1:])]
    return cases[0]


def body_of(kind, query):
    answer = bytearray(query)
    if len(answer) >= 4:
        answer[2] |= 0x80
        answer[3] |= 0x80
    if kind == "dns":
        return bytes(answer)
    if kind == "wrong-id":
        answer[0] ^= 0xFF
        return bytes(answer)
    if kind.startswith("fill:"):
        return b"x" * int(kind[5:])
    return b""


def flush(conn, pending):
    for sid in list(pending):
        data = pending[sid]
        try:
            while data:
                n = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, len(data))
                if n <= 0:
                    break
                conn.send_data(sid, data[:n])
                data = data[n:]
            if data:
                pending[sid] = data
            else:
                conn.end_stream(sid)
                del pending[sid]
        except Exception:
            pending.pop(sid, None)


def serve(sock, cases):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    bodies = {}
    pending = {}
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                query = bodies.pop(ev.stream_id, b"")
                case = case_of(query, cases)
                if case.get("silent"):
                    continue
                if case.get("reset"):
                    conn.reset_stream(ev.stream_id)
                    continue
                headers = [(":status", case.get("status", "200"))] + [tuple(h) for h in case.get("headers", [])]
                conn.send_headers(ev.stream_id, headers)
                pending[ev.stream_id] = body_of(case.get("body", "dns"), query)
                if not pending[ev.stream_id]:
                    del pending[ev.stream_id]
                    conn.end_stream(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                pending.pop(ev.stream_id, None)
        flush(conn, pending)
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


def main():
    cert, key, cases_path, port_file = sys.argv[1:5]
    with open(cases_path) as f:
        cases = json.load(f)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    while True:
        raw, _ = listener.accept()

        def run(raw=raw):
            try:
                raw.settimeout(20)
                serve(ctx.wrap_socket(raw, server_side=True), cases)
            except Exception:
                pass
            finally:
                raw.close()

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
