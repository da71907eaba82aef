# Node ids and fingerprints computed apart from the code under test: the
# byte framing written out here, hashed by CPython's own bytes hash, which is
# SipHash-1-3 and, under PYTHONHASHSEED=0, keyed with zeros.
#
#   PYTHONHASHSEED=0 /usr/bin/python3 tests/oracle/node_ids.py
#
# Its output is the fixture in node_id_test.cpp.
import os, struct, sys

assert os.environ.get("PYTHONHASHSEED") == "0" and sys.hash_info.algorithm == "siphash13"

def h(b):
    return hash(bytes(b)) & (2**64 - 1)

def text(s):
    return s.encode() + b"\xff"

def flag(v, enc):
    return struct.pack("<Q", 0 if v is None else 1) + (b"" if v is None else enc(v))

def u16(v):
    return struct.pack("<H", v)

def node_id(name, type_word, server, port):
    return "node-%016x" % h(text(name) + text(type_word) + text(server) + u16(port))

def fingerprint(n):
    b = text(n["protocol"]) + text(n["server"]) + u16(n["port"])
    c = n["cred"]
    kind = c["kind"]
    if kind == "none":
        b += text("none")
    elif kind == "vless":
        b += text(c["uuid"]) + flag(c.get("flow"), text)
    elif kind == "vmess":
        b += text(c["uuid"]) + flag(c.get("alter_id"), u16)
    elif kind in ("trojan", "anytls", "hysteria2"):
        b += text(c["password"])
    elif kind == "shadowsocks":
        b += text(c["method"]) + text(c["password"])
    elif kind in ("socks5", "http"):
        b += flag(c.get("username"), text) + flag(c.get("password"), text)
    elif kind == "snell":
        b += text(c["psk"]) + flag(c.get("version"), lambda v: bytes([v])) + flag(c.get("obfs_mode"), text) \
            + flag(c.get("obfs_host"), text)
    tls = n.get("tls")
    if tls is not None:
        b += bytes([1 if tls["enabled"] else 0]) + flag(tls.get("sni"), text) \
            + flag(tls.get("reality"), lambda r: bytes([1 if r else 0]))
    tr = n.get("transport")
    if tr is not None:
        b += text(tr["kind"]) + flag(tr.get("path"), text) + flag(tr.get("service_name"), text)
    return "0x%016xULL" % h(b)

IDS = [
    ("Tokyo One", "ss", "1.2.3.4", 8388),
    ("", "vless", "[2001:db8::1]", 443),
    ("\u2713 \u8282\u70b9", "hysteria2", "h.example", 65535),
    ("a", "hy2", "h.example", 1),
]
for case in IDS:
    print('{"%s", "%s", "%s", %d, "%s"},' % (case[0].encode("unicode_escape").decode(), case[1], case[2], case[3],
                                            node_id(*case)))

NODES = [
    {"protocol": "VLESS", "server": "v.example", "port": 443, "cred": {"kind": "vless", "uuid": "u-1", "flow": "xtls-rprx-vision"},
     "tls": {"enabled": True, "sni": "s.example", "reality": True}, "transport": {"kind": "Grpc", "service_name": "svc"}},
    {"protocol": "VMess", "server": "m.example", "port": 8443, "cred": {"kind": "vmess", "uuid": "u-2", "alter_id": 7},
     "transport": {"kind": "WebSocket", "path": "/ws"}},
    {"protocol": "Trojan", "server": "t.example", "port": 443, "cred": {"kind": "trojan", "password": "pw"},
     "tls": {"enabled": True}},
    {"protocol": "Shadowsocks", "server": "1.2.3.4", "port": 8388, "cred": {"kind": "shadowsocks", "method": "aes-256-gcm", "password": "pw"}},
    {"protocol": "Hysteria2", "server": "h.example", "port": 443, "cred": {"kind": "hysteria2", "password": "pw"},
     "tls": {"enabled": True, "sni": "h.example"}},
    {"protocol": "SOCKS5", "server": "[::1]", "port": 1080, "cred": {"kind": "socks5", "username": "u"}},
    {"protocol": "HTTP", "server": "p.example", "port": 80, "cred": {"kind": "http", "password": "pw"}, "tls": {"enabled": False}},
    {"protocol": "Snell", "server": "n.example", "port": 1, "cred": {"kind": "snell", "psk": "k", "version": 4, "obfs_mode": "http",
     "obfs_host": "b.example"}},
    {"protocol": "Direct", "server": "d.example", "port": 1, "cred": {"kind": "none"}},
    {"protocol": "AnyTLS", "server": "a.example", "port": 443, "cred": {"kind": "anytls", "password": "pw"},
     "tls": {"enabled": True, "reality": False}},
]
for n in NODES:
    print(fingerprint(n) + ",")
