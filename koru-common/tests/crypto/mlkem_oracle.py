#!/usr/bin/python3
"""ML-KEM-768 oracle for mlkem768_test: each stdin line is "seed ciphertext"
in hex (seed = d || z); prints the shared secret. The secret comes from
python3's cryptography package where it has ML-KEM, else from mlkem768.py
beside this file once that agrees with the recorded vectors. Exits 3 when
neither is usable."""
import os
import sys

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem

    def decapsulate(seed, ct):
        return mlkem.MLKEM768PrivateKey.from_seed_bytes(seed).decapsulate(ct)
except ImportError:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import mlkem768

    if not mlkem768.recorded_vectors_agree():
        sys.exit(3)

    def decapsulate(seed, ct):
        return mlkem768.decapsulate(mlkem768.keygen(seed)[1], ct)

for line in sys.stdin:
    if not line.strip():
        continue
    seed, ct = (bytes.fromhex(x) for x in line.split())
    print(decapsulate(seed, ct).hex())
