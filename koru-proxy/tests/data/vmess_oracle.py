#!/usr/bin/python3
# Independent check of the VMess AEAD key derivation and auth id: the nested
# HMAC built from hashlib/hmac, the AES block from the cryptography package.
# Usage: vmess_oracle.py kdf <hex input> <label>...   -> hex of 32 bytes
#        vmess_oracle.py authid <hex cmdkey> <secs> <hex rand4> -> hex of 16 bytes
import hashlib, hmac, struct, sys, zlib


def make_level(prev, key):
    def h(msg):
        k = key
        if len(k) > 64:
            k = prev(k)
        k = k.ljust(64, b"\0")
        inner = prev(bytes(b ^ 0x36 for b in k) + msg)
        return prev(bytes(b ^ 0x5C for b in k) + inner)
    return h


def kdf(inp, path):
    h = lambda m: hashlib.sha256(m).digest()
    for p in path:
        h = make_level(h, p)
    return h(inp)


def main():
    if sys.argv[1] == "kdf":
        inp = bytes.fromhex(sys.argv[2])
        path = [b"VMess AEAD KDF"] + [a.encode() if not a.startswith("hex:") else bytes.fromhex(a[4:])
                                      for a in sys.argv[3:]]
        print(kdf(inp, path).hex())
    elif sys.argv[1] == "authid":
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        cmd = bytes.fromhex(sys.argv[2])
        secs = int(sys.argv[3])
        rnd = bytes.fromhex(sys.argv[4])
        key = kdf(cmd, [b"VMess AEAD KDF", b"AES Auth ID Encryption"])[:16]
        block = struct.pack(">Q", secs) + rnd
        block += struct.pack(">I", zlib.crc32(block) & 0xFFFFFFFF)
        enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        print((enc.update(block) + enc.finalize()).hex())


main()
