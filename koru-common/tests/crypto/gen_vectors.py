#!/usr/bin/python3
"""Writes the SHA-3, BLAKE3 and ML-KEM-768 vector files under data/crypto/.

Run from koru-common/tests:  /usr/bin/python3 crypto/gen_vectors.py [sha3.txt blake3.txt mlkem768.txt]
(no names: all three; the ML-KEM encapsulations are random, so rewriting
mlkem768.txt changes its ct, ss and bad_* lines).
SHA-3 outputs come from python3's hashlib.
BLAKE3 outputs come from b3sum (Debian package b3sum) over the reference
inputs (bytes i % 251 of the listed lengths), 131 bytes each. ML-KEM-768
keys, ciphertexts and shared secrets come from python3's cryptography
package (48 or later) from fixed seeds.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

B3_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 2048, 2049,
              3072, 3073, 4096, 4097, 5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744,
              102400]
B3_KEY = b"koru blake3 keyed test vectors!!"
B3_CONTEXT = "BLAKE3 2019-12-27 16:29:52 test vectors context"
B3_OUT = 131


def b3sum(path, *args, stdin=None):
    out = subprocess.run(["b3sum", "--no-names", "--length", str(B3_OUT), *args, path],
                         input=stdin, capture_output=True, check=True)
    return out.stdout.decode().strip()


def blake3_vectors():
    lines = ["# BLAKE3: input is bytes i % 251, outputs are 131 bytes (from b3sum).",
             f"key = {B3_KEY.hex()}", f"context = {B3_CONTEXT.encode().hex()}", ""]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input")
        for n in B3_LENGTHS:
            with open(path, "wb") as f:
                f.write(bytes(i % 251 for i in range(n)))
            lines += [f"len = {n}", f"hash = {b3sum(path)}",
                      f"keyed = {b3sum(path, '--keyed', stdin=B3_KEY)}",
                      f"derive = {b3sum(path, '--derive-key', B3_CONTEXT)}", ""]
    return lines


def mlkem_vectors():
    from cryptography.hazmat.primitives.asymmetric import mlkem
    lines = ["# ML-KEM-768 from fixed seeds d || z (python3 cryptography "
             f"{__import__('cryptography').__version__}).",
             "# ct/ss: an encapsulation by the oracle; bad_ct: ct with one bit flipped,",
             "# bad_ss: the oracle's decapsulation of it (the implicit-rejection key).", ""]
    seeds = [bytes(range(64)), bytes(64), bytes([0xff] * 64)]
    seeds += [hashlib.sha256(b"mlkem768 seed %d" % i).digest() * 2 for i in range(3)]
    for idx, seed in enumerate(seeds):
        key = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
        ek = key.public_key().public_bytes_raw()
        ss, ct = key.public_key().encapsulate()
        assert key.decapsulate(ct) == ss
        bad = bytearray(ct)
        bad[(idx * 389) % len(bad)] ^= 1 << (idx % 8)
        bad_ss = key.decapsulate(bytes(bad))
        assert bad_ss == hashlib.shake_256(seed[32:] + bytes(bad)).digest(32)
        lines += [f"seed = {seed.hex()}", f"ek = {ek.hex()}", f"ct = {ct.hex()}", f"ss = {ss.hex()}",
                  f"bad_ct = {bytes(bad).hex()}", f"bad_ss = {bad_ss.hex()}", ""]
    return lines


def sha3_vectors():
    lines = ["# SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (300 output bytes) from python3's hashlib.",
             "# Inputs are bytes i % 251 of each length around the rates (72, 136, 168 bytes),",
             "# and the 200 bytes of 0xa3 of the FIPS 202 examples (len = a3).", ""]
    inputs = [(str(n), bytes(i % 251 for i in range(n)))
              for n in [0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1000]]
    inputs.append(("a3", bytes([0xa3] * 200)))
    for name, data in inputs:
        lines += [f"len = {name}", f"sha3_256 = {hashlib.sha3_256(data).hexdigest()}",
                  f"sha3_512 = {hashlib.sha3_512(data).hexdigest()}",
                  f"shake128 = {hashlib.shake_128(data).hexdigest(300)}",
                  f"shake256 = {hashlib.shake_256(data).hexdigest(300)}", ""]
    return lines


def main():
    os.makedirs("data/crypto", exist_ok=True)
    only = sys.argv[1:]
    for name, make in [("sha3.txt", sha3_vectors), ("blake3.txt", blake3_vectors),
                       ("mlkem768.txt", mlkem_vectors)]:
        if only and name not in only:
            continue
        with open(os.path.join("data/crypto", name), "w") as f:
            f.write("\n".join(make()))
        print("wrote data/crypto/" + name, file=sys.stderr)


if __name__ == "__main__":
    main()
