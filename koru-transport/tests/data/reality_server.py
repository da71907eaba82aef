"""A REALITY test server for the client's tests, written from the protocol.

argv: server X25519 private key (hex), mode. Listens on 127.0.0.1 (a port of
the system's choice), prints "READY <port>", then serves connections one at a
time until killed. After the handshake it answers one application record
with "echo:" + its data, preceded by a session ticket record, then sends
close_notify. Per connection it prints "TOKEN <hex>" (the opened session id)
or "FAIL <reason>".

Modes: ok, ccs (ChangeCipherSpec records around the flight), split-ok (the
Certificate's tail in a second record), split-bad (a record holding only part
of the Certificate), bad-hmac, ecdsa-cert, p256-group, bad-finished, no-echo,
aes256 (TLS_AES_256_GCM_SHA384), cert-first, ticket-early, alert, hrr, tls12,
mutate (the encrypted flight's bytes changed at random, seeded by the
connection's number; the server then hangs up), mlkem-group, mlkem-ok (the
hybrid X25519MLKEM768 share, encapsulated with an ML-KEM-768 of python's),
mlkem-badct (its ciphertext altered after encapsulation), eof-flight,
plain-alert, big-record."""
import hashlib
import hmac
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
import datetime
from tls13_fixture import u16, u24, hs, read_record, parse_hello, Schedule, listen, mutate


def mlkem768_encapsulate(ek):
    """(secret, ciphertext) to `ek`: python3's cryptography where it has
    ML-KEM, else the plain-Python ML-KEM-768 of koru-common's crypto tests,
    once it agrees with the vectors recorded from that package."""
    try:
        from cryptography.hazmat.primitives.asymmetric import mlkem
        return mlkem.MLKEM768PublicKey.from_public_bytes(ek).encapsulate()
    except ImportError:
        here = os.path.dirname(os.path.abspath(__file__))
        sys.path.insert(0, os.path.join(here, "..", "..", "..", "koru-common", "tests", "crypto"))
        import mlkem768
        if not mlkem768.recorded_vectors_agree():
            raise RuntimeError("the plain-Python ML-KEM-768 disagrees with the recorded vectors")
        return mlkem768.encapsulate(ek)

server_key = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
mode = sys.argv[2]


def certificate(auth_key):
    now = datetime.datetime(2020, 1, 1)
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "anything")])
    if mode == "ecdsa-cert":
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(1).not_valid_before(now).not_valid_after(now).sign(key, hashes.SHA256()))
        return cert.public_bytes(serialization.Encoding.DER)
    key = ed25519.Ed25519PrivateKey.generate()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now).sign(key, None))
    der = bytearray(cert.public_bytes(serialization.Encoding.DER))
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    mac = hmac.new(auth_key, raw, hashlib.sha512).digest()
    if mode == "bad-hmac":
        mac = bytes([mac[0] ^ 1]) + mac[1:]
    der[-64:] = mac
    return bytes(der)


def serve(conn):
    header, body = read_record(conn)
    hello = body
    random, sid, _, shares = parse_hello(hello)
    client_share, hybrid = shares.get(0x001D), shares.get(0x11EC)
    client_pub = X25519PublicKey.from_public_bytes(client_share)
    auth_key = HKDF(hashes.SHA256(), 32, random[:20], b"REALITY").derive(server_key.exchange(client_pub))
    token = AESGCM(auth_key).decrypt(random[20:], sid, hello[:39] + bytes(32) + hello[71:])
    print("TOKEN " + token.hex(), flush=True)

    suite, h, key_len = (0x1302, hashlib.sha384, 32) if mode == "aes256" else (0x1301, hashlib.sha256, 16)
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    group, share = (0x0017, b"\x04" + bytes(64)) if mode == "p256-group" else (0x001D, eph_pub)
    if mode == "mlkem-group":
        group, share = 0x11EC, bytes(1120)
    ecdhe = None
    if mode in ("mlkem-ok", "mlkem-badct"):
        if hybrid is None or len(hybrid) != 1216:
            print("FAIL no hybrid share", flush=True)
            return
        kem_secret, ciphertext = mlkem768_encapsulate(hybrid[:1184])
        if mode == "mlkem-badct":
            ciphertext = bytes([ciphertext[0] ^ 1]) + ciphertext[1:]
        group, share = 0x11EC, ciphertext + eph_pub
        ecdhe = kem_secret + eph.exchange(X25519PublicKey.from_public_bytes(hybrid[1184:]))
    echo = bytes(32) if mode == "no-echo" else sid
    version = 0x0303 if mode == "tls12" else 0x0304
    exts = u16(43) + u16(2) + u16(version) + u16(51) + u16(4 + len(share)) + u16(group) + u16(len(share)) + share
    server_random = hashlib.sha256(b"HelloRetryRequest").digest() if mode == "hrr" else os.urandom(32)
    sh = hs(2, u16(0x0303) + server_random + bytes([32]) + echo + u16(suite) + b"\0" + u16(len(exts)) + exts)
    ccs = b"\x14\x03\x03\x00\x01\x01" if mode == "ccs" else b""
    if mode == "plain-alert":
        conn.sendall(b"\x15\x03\x03\x00\x02\x02\x28")
        return
    if mode == "big-record":
        conn.sendall(b"\x16\x03\x03\x48\x01" + bytes(100))
        return
    conn.sendall(b"\x16\x03\x03" + u16(len(sh)) + sh + ccs)
    if (group != 0x001D and ecdhe is None) or mode == "eof-flight":
        return
    if ecdhe is None:
        ecdhe = eph.exchange(client_pub)

    transcript = hello + sh
    schedule = Schedule(h, key_len, transcript, ecdhe)
    s_keys = schedule.s_keys

    ee = hs(8, u16(0))
    der = certificate(auth_key)
    cert = hs(11, b"\0" + u24(len(der) + 5) + u24(len(der)) + der + u16(0))
    cv = hs(15, u16(0x0807) + u16(64) + bytes(64))
    transcript += ee + cert + cv
    verify = schedule.server_finished(transcript)
    if mode == "bad-finished":
        verify = bytes([verify[0] ^ 1]) + verify[1:]
    fin = hs(20, verify)
    transcript += fin
    if mode == "alert":
        conn.sendall(s_keys.seal(21, b"\x02\x28"))
        return
    if mode == "split-ok":
        records = [ee + cert[:20], cert[20:] + cv + fin]
    elif mode == "cert-first":
        records = [cert + ee + cv + fin]
    elif mode == "ticket-early":
        records = [ee + cert + cv + hs(4, bytes(16)) + fin]
    elif mode == "split-bad":
        records = [ee, cert[:20], cert[20:] + cv + fin]
    else:
        records = [ee + cert + cv + fin]
    if mode == "mutate":
        conn.sendall(s_keys.seal(22, mutate(b"".join(records), connections)))
        return
    out = b""
    for r in records:
        out += s_keys.seal(22, r) + ccs
    conn.sendall(out)

    c_ap, s_ap = schedule.application_keys(transcript)
    if not schedule.client_finished_ok(conn, transcript):
        print("FAIL client finished", flush=True)
        return
    header, body = read_record(conn)
    t, data = c_ap.open(header, body)
    ticket = hs(4, bytes(16))
    conn.sendall(s_ap.seal(22, ticket) + s_ap.seal(23, b"echo:" + data) + s_ap.seal(21, b"\x01\x00"))
    print("SERVED", flush=True)


listener = listen()
connections = 0
while True:
    conn, _ = listener.accept()
    connections += 1
    try:
        serve(conn)
    except Exception as e:  # the client under test may hang up at any point
        print("FAIL %r" % e, flush=True)
    finally:
        conn.close()
