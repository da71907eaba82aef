"""A JLS test server for the client's tests, written from the protocol.

argv: user name, password, mode. Listens on 127.0.0.1 (a port of the
system's choice), prints "READY <port>", then serves connections one at a
time. It checks the client's random (an AES-256-GCM seal, with a 32-byte IV,
of 16 bytes under SHA-256(password | ClientHello) and SHA-256(user |
ClientHello), the random field zeroed), answers with a ServerHello whose
random is sealed the same way, a self-signed P-256 certificate with a valid
CertificateVerify, and then answers each application record with "echo:" +
its data. Per connection it prints "CLIENT ok" or "CLIENT bad".

The mode is a comma-separated list of: ok, aes256, noauth (a plain random),
keyupdate (a KeyUpdate asking for an answer before each echo), ccs32, ccs33,
bad-finished, no-cert, plain-after-sh, cert-first, dup-ee, cr-after-cert,
cv0401, bad-cv, hrr, no-echo, unoffered-suite, eof-flight, early-appdata,
nst-leftover, alert-after, close-after, useless33, big-record, mutate (the
encrypted flight's handshake bytes changed at random, seeded by the
connection's number: bytes flipped, cut short, lengths rewritten; the server
then hangs up), and relay=<port>: the application data goes to and from a TCP
connection to 127.0.0.1:<port> instead of the echo, as a server in front of a
proxy server does."""
import hashlib
import os
import socket
import sys
import threading
import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from tls13_fixture import u16, u24, hs, read_record, parse_hello, Schedule, listen, mutate

user = sys.argv[1].encode()
password = sys.argv[2].encode()
modes = set(sys.argv[3].split(","))
backend_port = next((int(m[len("relay="):]) for m in modes if m.startswith("relay=")), None)
connections = 0


def jls_keys(hello):
    zeroed = hello[:6] + bytes(32) + hello[38:]
    return hashlib.sha256(password + zeroed).digest(), hashlib.sha256(user + zeroed).digest()


def serve(conn):
    header, hello = read_record(conn)
    _, sid, suites, shares = parse_hello(hello)
    client_share = shares.get(0x001D)
    key, iv = jls_keys(hello)
    random = hello[6:38]
    try:
        AESGCM(key).decrypt(iv, random, b"")
        print("CLIENT ok", flush=True)
    except Exception:
        print("CLIENT bad", flush=True)
        return
    if suites != [0x1301, 0x1302]:
        print("FAIL suites %r" % suites, flush=True)
        return

    suite, h, key_len = (0x1302, hashlib.sha384, 32) if "aes256" in modes else (0x1301, hashlib.sha256, 16)
    if "unoffered-suite" in modes:
        suite = 0x1303
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    exts = u16(43) + u16(2) + u16(0x0304) + u16(51) + u16(36) + u16(0x001D) + u16(32) + eph_pub
    echo = bytes(32) if "no-echo" in modes else sid
    sh = hs(2, u16(0x0303) + bytes(32) + bytes([32]) + echo + u16(suite) + b"\0" + u16(len(exts)) + exts)
    if "hrr" in modes:
        sh_random = hashlib.sha256(b"HelloRetryRequest").digest()
    elif "noauth" in modes:
        sh_random = os.urandom(32)
    else:
        k, n = jls_keys(sh)
        sh_random = AESGCM(k).encrypt(n, os.urandom(16), b"")
    sh = sh[:6] + sh_random + sh[38:]
    ccs = b"\x14\x03\x03\x00\x01\x01"
    out = b"\x16\x03\x03" + u16(len(sh)) + sh
    if "ccs32" in modes or "ccs33" in modes:
        out += ccs * (32 if "ccs32" in modes else 33)
    if "plain-after-sh" in modes:
        out += b"\x16\x03\x03\x00\x04\x08\x00\x00\x00"
    conn.sendall(out)
    if "eof-flight" in modes or "plain-after-sh" in modes or "unoffered-suite" in modes:
        return

    transcript = hello + sh
    schedule = Schedule(h, key_len, transcript, eph.exchange(X25519PublicKey.from_public_bytes(client_share)))
    s_keys = schedule.s_keys

    now = datetime.datetime.now(datetime.timezone.utc)
    cert_key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "jls.test")])
    cert_obj = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(cert_key.public_key())
                .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=1)).sign(cert_key, hashes.SHA256()))
    der = cert_obj.public_bytes(serialization.Encoding.DER)
    ee = hs(8, u16(0))
    cert = hs(11, b"\0" + u24(len(der) + 5) + u24(len(der)) + der + u16(0))
    cr = hs(13, b"\0" + u16(0))
    flight = [ee]
    if "dup-ee" in modes:
        flight.append(ee)
    if "cert-first" in modes:
        flight = [cert, ee]
    elif "no-cert" not in modes:
        flight.append(cert)
    if "cr-after-cert" in modes:
        flight.append(cr)
    transcript_so_far = transcript + b"".join(flight)
    if "no-cert" not in modes:
        content = b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + h(transcript_so_far).digest()
        sig = cert_key.sign(content, ec.ECDSA(hashes.SHA256()))
        if "bad-cv" in modes:
            sig = cert_key.sign(content + b"x", ec.ECDSA(hashes.SHA256()))
        scheme = 0x0401 if "cv0401" in modes else 0x0403
        flight.append(hs(15, u16(scheme) + u16(len(sig)) + sig))
    transcript += b"".join(flight)
    verify = schedule.server_finished(transcript)
    if "bad-finished" in modes:
        verify = bytes([verify[0] ^ 1]) + verify[1:]
    fin = hs(20, verify)
    transcript += fin
    payload = b"".join(flight) + fin
    if "nst-leftover" in modes:
        payload += hs(4, bytes(12))
    if "early-appdata" in modes:
        conn.sendall(s_keys.seal(23, b"early"))
        return
    if "mutate" in modes:
        conn.sendall(s_keys.seal(22, mutate(payload, connections)))
        return
    conn.sendall(s_keys.seal(22, payload))

    c_ap, s_ap = schedule.application_keys(transcript)
    if not schedule.client_finished_ok(conn, transcript):
        print("FAIL client finished", flush=True)
        return
    print("HANDSHAKE ok", flush=True)
    if "alert-after" in modes:
        conn.sendall(s_ap.seal(21, b"\x02\x28"))
        return
    if "close-after" in modes:
        conn.sendall(s_ap.seal(21, b"\x02\x00"))
        return
    if "useless33" in modes:
        conn.sendall(ccs * 33)
        return
    if "big-record" in modes:
        conn.sendall(b"\x17\x03\x03\x41\x01" + bytes(16641))
        return
    if backend_port is not None:
        relay(conn, c_ap, s_ap)
        return
    while True:
        header, body = read_record(conn)
        t, data = c_ap.open(header, body)
        if t == 22 and data == b"\x18\x00\x00\x01\x00":
            c_ap = c_ap.updated()
            continue
        if t == 21:
            return
        out = b""
        if "keyupdate" in modes:
            out += s_ap.seal(22, b"\x18\x00\x00\x01\x01")
            s_ap = s_ap.updated()
        conn.sendall(out + s_ap.seal(23, b"echo:" + data))


def relay(conn, c_ap, s_ap):
    """Application data to and from the backend until either side ends."""
    backend = socket.create_connection(("127.0.0.1", backend_port))

    def pump():
        try:
            while True:
                data = backend.recv(16000)
                if not data:
                    break
                conn.sendall(s_ap.seal(23, data))
        except Exception:
            pass

    thread = threading.Thread(target=pump, daemon=True)
    thread.start()
    try:
        while True:
            header, body = read_record(conn)
            t, data = c_ap.open(header, body)
            if t == 22 and data == b"\x18\x00\x00\x01\x00":
                c_ap = c_ap.updated()
                continue
            if t == 21:
                break
            if t == 23:
                backend.sendall(data)
    except Exception:
        pass
    try:
        backend.shutdown(socket.SHUT_WR)
    except Exception:
        pass
    thread.join(5)
    backend.close()


listener = listen()
while True:
    conn, _ = listener.accept()
    connections += 1
    try:
        serve(conn)
    except Exception as e:  # the client under test may hang up at any point
        print("FAIL %r" % e, flush=True)
    finally:
        # End with a FIN, not a reset: read what the client still sends.
        try:
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(2)
            while conn.recv(4096):
                pass
        except Exception:
            pass
        conn.close()
