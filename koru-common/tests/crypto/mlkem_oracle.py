#!/usr/bin/python3
"""ML-KEM-768 oracle for mlkem768_test: each stdin line is "seed ciphertext"
in hex (seed = d || z); prints the shared secret from python3's cryptography
package. Exits 3 when that package has no ML-KEM."""
import sys

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:
    sys.exit(3)

for line in sys.stdin:
    if not line.strip():
        continue
    seed, ct = (bytes.fromhex(x) for x in line.split())
    print(mlkem.MLKEM768PrivateKey.from_seed_bytes(seed).decapsulate(ct).hex())
