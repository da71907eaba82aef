# TLS 1.3 pieces the in-test servers share: integer and handshake framing,
# HKDF-Expand-Label and HKDF-Extract, exact reads from a socket, and random
# changes to handshake bytes.
import hmac
import os
import random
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
