#!/usr/bin/python3
"""A DNS-over-HTTPS server on HTTP/1.1 that writes scripted replies.

usage: doh_http1_fixture.py CERT KEY ALPN CASES PORT_FILE REQUEST_LOG

ALPN is "http/1.1" (selected when offered) or "none" (nothing selected).
CASES is a JSON list; request path "/c/N" gets case N, any other path case 0.
A case is {"reply": text, "close": bool, "silent_after_first": bool}. In
the reply text "{dns}" stands for the answer (the query with QR and RA
set), "{len}" for its length in decimal, "{hex}" for it in hexadecimal and
"{fill:N}" for N bytes "x"; the text is sent as Latin-1 bytes. After the reply the connection is closed when
"close" is set, else the next request is read from it. Every request head is
appended to REQUEST_LOG. With "silent_after_first" the later requests on a
connection get no reply at all. The listening port goes to PORT_FILE.
"""

import json
import os
import re
import socket
import ssl
import sys
import threading


def answer_for(query):
    resp = bytearray(query)
    if len(resp) >= 4:
        resp[2] |= 0x80
        resp[3] |= 0x80
    return bytes(resp)


def render(template, dns):
    def fill(m):
        return "x" * int(m.group(1))
    text = re.sub(r"\{fill:(\d+)\}", fill, template)
    out = b""
    for piece in re.split(r"(\{dns\}|\{len\}|\{hex\})", text):
        if piece == "{dns}":
            out += dns
        elif piece == "{len}":
            out += str(len(dns)).encode()
        elif piece == "{hex}":
            out += format(len(dns), "x").encode()
        else:
            out += piece.encode("latin-1")
    return out


def serve(conn, cases, log_lock, log_path):
    buf = b""
    served = 0
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            with log_lock, open(log_path, "ab") as log:
                log.write(head + b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(buf) < length:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
            query, buf = buf[:length], buf[length:]
            path = head.split(b" ")[1].decode()
            m = re.fullmatch(r"/c/(\d+)", path)
            case = cases[int(m.group(1))] if m else cases[0]
            served += 1
            if served > 1 and case.get("silent_after_first"):
                continue
            conn.sendall(render(case["reply"], answer_for(query)))
            if case.get("close"):
                return
    except (OSError, ssl.SSLError):
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    cert, key, alpn, cases_path, port_file, log_path = sys.argv[1:7]
    with open(cases_path) as f:
        cases = json.load(f)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if alpn != "none":
        ctx.set_alpn_protocols([alpn])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    log_lock = threading.Lock()
    while True:
        raw, _ = listener.accept()
        def run(raw=raw):
            try:
                raw.settimeout(20)
                conn = ctx.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve(conn, cases, log_lock, log_path)
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
