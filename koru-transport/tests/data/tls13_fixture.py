# TLS 1.3 pieces the in-test servers share: integer and handshake framing,
# HKDF-Expand-Label and HKDF-Extract, and exact reads from a socket.
import hmac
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
