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
import hmac
import os
import socket
import struct
import sys
import threading
import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from tls13_fixture import u16, u24, hs, expand_label, extract, read_exact, mutate

user = sys.argv[1].encode()
password = sys.argv[2].encode()
modes = set(sys.argv[3].split(","))
backend_port = next((int(m[len("relay="):]) for m in modes if m.startswith("relay=")), None)
connections = 0


class Keys:
    def __init__(self, h, key_len, secret):
        self.h, self.key_len, self.secret = h, key_len, secret
        self.aead = AESGCM(expand_label(h, secret, b"key", b"", key_len))
        self.iv = expand_label(h, secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, b"\0\0\0\0" + struct.pack(">Q", self.seq)))
        self.seq += 1
        return n

    def seal(self, inner_type, data):
        header = b"\x17\x03\x03" + u16(len(data) + 17)
        return header + self.aead.encrypt(self.nonce(), data + bytes([inner_type]), header)

    def open(self, header, body):
        plain = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\0")
        return plain[-1], plain[:-1]

    def updated(self):
        return Keys(self.h, self.key_len, expand_label(self.h, self.secret, b"traffic upd", b"", len(self.secret)))


def read_record(conn):
    header = read_exact(conn, 5)
    return header, read_exact(conn, struct.unpack(">H", header[3:5])[0])


def jls_keys(hello):
    zeroed = hello[:6] + bytes(32) + hello[38:]
    return hashlib.sha256(password + zeroed).digest(), hashlib.sha256(user + zeroed).digest()


def parse_hello(body):
    sid = body[39:71]
    pos = 71
    n = struct.unpack(">H", body[pos:pos + 2])[0]
    suites = [struct.unpack(">H", body[pos + 2 + i:pos + 4 + i])[0] for i in range(0, n, 2)]
    pos += 2 + n
    pos += 1 + body[pos]
    end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    share = None
    while pos < end:
        t, n = struct.unpack(">HH", body[pos:pos + 4])
        ext = body[pos + 4:pos + 4 + n]
        pos += 4 + n
        if t == 51:
            p = 2
            while p < len(ext):
                g, kl = struct.unpack(">HH", ext[p:p + 4])
                if g == 0x001D:
                    share = ext[p + 4:p + 4 + kl]
                p += 4 + kl
    return sid, suites, share


def serve(conn):
    header, hello = read_record(conn)
    sid, suites, client_share = parse_hello(hello)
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

    L = h().digest_size
    transcript = hello + sh
    zeros = bytes(L)
    early = extract(h, zeros, zeros)
    hsecret = extract(h, expand_label(h, early, b"derived", h(b"").digest(), L),
                      eph.exchange(X25519PublicKey.from_public_bytes(client_share)))
    th = h(transcript).digest()
    c_hs = expand_label(h, hsecret, b"c hs traffic", th, L)
    s_hs = expand_label(h, hsecret, b"s hs traffic", th, L)
    master = extract(h, expand_label(h, hsecret, b"derived", h(b"").digest(), L), zeros)
    s_keys, c_keys = Keys(h, key_len, s_hs), Keys(h, key_len, c_hs)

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
    fin_key = expand_label(h, s_hs, b"finished", b"", L)
    verify = hmac.new(fin_key, h(transcript).digest(), h).digest()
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

    th = h(transcript).digest()
    c_ap = Keys(h, key_len, expand_label(h, master, b"c ap traffic", th, L))
    s_ap = Keys(h, key_len, expand_label(h, master, b"s ap traffic", th, L))
    header, body = read_record(conn)
    while header[0] == 0x14:
        header, body = read_record(conn)
    t, plain = c_keys.open(header, body)
    want = hmac.new(expand_label(h, c_hs, b"finished", b"", L), th, h).digest()
    if t != 22 or plain != hs(20, want):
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


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print("READY %d" % listener.getsockname()[1], flush=True)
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
