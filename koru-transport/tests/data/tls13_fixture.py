# TLS 1.3 pieces the in-test servers share: integer and handshake framing,
# HKDF-Expand-Label and HKDF-Extract, exact reads from a socket, records and
# their AES-GCM traffic keys, the ClientHello's fields, the key schedule and
# the client's Finished, and random changes to handshake bytes.
import hmac
import os
import random
import socket
import struct


def u16(v):
    return struct.pack(">H", v)


def u24(v):
    return struct.pack(">I", v)[1:]


def hs(t, body):
    return bytes([t]) + u24(len(body)) + body


def expand_label(h, secret, label, context, length):
    info = u16(length) + bytes([6 + len(label)]) + b"tls13 " + label + bytes([len(context)]) + context
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), h).digest()
        out += block
        i += 1
    return out[:length]


def extract(h, salt, key):
    return hmac.new(salt, key, h).digest()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("eof")
        data += chunk
    return data


def read_record(conn):
    header = read_exact(conn, 5)
    return header, read_exact(conn, struct.unpack(">H", header[3:5])[0])


class Keys:
    """One direction's traffic keys: records sealed and opened in sequence."""

    def __init__(self, h, key_len, secret):
        # Imported here: the servers that need no AEAD run without the package.
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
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


def parse_hello(body):
    """The ClientHello handshake message's random, session id, cipher suites
    and key shares (group to share; the last of a group counts)."""
    random_field = body[6:38]
    sid = body[39:71]
    pos = 71
    n = struct.unpack(">H", body[pos:pos + 2])[0]
    suites = [struct.unpack(">H", body[pos + 2 + i:pos + 4 + i])[0] for i in range(0, n, 2)]
    pos += 2 + n
    pos += 1 + body[pos]
    end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    shares = {}
    while pos < end:
        t, n = struct.unpack(">HH", body[pos:pos + 4])
        ext = body[pos + 4:pos + 4 + n]
        pos += 4 + n
        if t == 51:
            p = 2
            while p < len(ext):
                g, kl = struct.unpack(">HH", ext[p:p + 4])
                shares[g] = ext[p + 4:p + 4 + kl]
                p += 4 + kl
    return random_field, sid, suites, shares


class Schedule:
    """The key schedule from the shared secret over the transcript up to the
    ServerHello: the handshake secrets, their keys, and the master secret."""

    def __init__(self, h, key_len, transcript, shared):
        self.h, self.key_len, self.L = h, key_len, h().digest_size
        zeros = bytes(self.L)
        early = extract(h, zeros, zeros)
        hsecret = extract(h, expand_label(h, early, b"derived", h(b"").digest(), self.L), shared)
        th = h(transcript).digest()
        self.c_hs = expand_label(h, hsecret, b"c hs traffic", th, self.L)
        self.s_hs = expand_label(h, hsecret, b"s hs traffic", th, self.L)
        self.master = extract(h, expand_label(h, hsecret, b"derived", h(b"").digest(), self.L), zeros)
        self.s_keys, self.c_keys = Keys(h, key_len, self.s_hs), Keys(h, key_len, self.c_hs)

    def server_finished(self, transcript):
        key = expand_label(self.h, self.s_hs, b"finished", b"", self.L)
        return hmac.new(key, self.h(transcript).digest(), self.h).digest()

    def application_keys(self, transcript):
        """(client, server) application traffic keys after the server's Finished."""
        th = self.h(transcript).digest()
        return (Keys(self.h, self.key_len, expand_label(self.h, self.master, b"c ap traffic", th, self.L)),
                Keys(self.h, self.key_len, expand_label(self.h, self.master, b"s ap traffic", th, self.L)))

    def client_finished_ok(self, conn, transcript):
        """Reads the client's Finished (past ChangeCipherSpec records) and
        checks it against `transcript`, which ends with the server's."""
        header, body = read_record(conn)
        while header[0] == 0x14:
            header, body = read_record(conn)
        t, plain = self.c_keys.open(header, body)
        key = expand_label(self.h, self.c_hs, b"finished", b"", self.L)
        return t == 22 and plain == hs(20, hmac.new(key, self.h(transcript).digest(), self.h).digest())


def listen():
    """A listener on 127.0.0.1 at a port of the system's choice, announced as
    "READY <port>"."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("READY %d" % listener.getsockname()[1], flush=True)
    return listener


def mutate(payload, seed):
    """1 to 3 changes drawn from `seed`: a flipped bit, a cut, a length
    rewritten, bytes inserted."""
    rng = random.Random(seed)
    b = bytearray(payload)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(4)
        if kind == 0 and b:  # a flipped byte
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        elif kind == 1 and b:  # cut short
            del b[rng.randrange(len(b)):]
        elif kind == 2 and len(b) > 4:  # a message or field length rewritten
            at = rng.randrange(len(b) - 1)
            b[at:at + 2] = rng.choice([b"\0\0", b"\xff\xff", bytes([0, rng.randrange(256)])])
        else:  # bytes inserted
            at = rng.randrange(len(b) + 1)
            b[at:at] = os.urandom(rng.randint(1, 8))
    return bytes(b)
