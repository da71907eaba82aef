"""ML-KEM-768 (FIPS 203) in plain Python, for the test oracles on systems
whose python3-cryptography has no ML-KEM (it has from version 44 on; Debian
12 ships 38). Slow and not constant-time: test use only.

    ek, dk = keygen(seed)          # seed = d || z, 64 bytes
    key, ct = encapsulate(ek)      # or encapsulate(ek, m) with a 32-byte m
    key = decapsulate(dk, ct)

recorded_vectors_agree() checks it against data/crypto/mlkem768.txt, the
outputs of python3-cryptography 48: a user calls it before trusting it.
"""
import hashlib
import os

N, Q, K, ETA1, ETA2, DU, DV = 256, 3329, 3, 2, 2, 10, 4


def _bitrev7(i):
    return int(f"{i:07b}"[::-1], 2)


ZETAS = [pow(17, _bitrev7(i), Q) for i in range(128)]
GAMMAS = [pow(17, 2 * _bitrev7(i) + 1, Q) for i in range(128)]


def _g(data):
    h = hashlib.sha3_512(data).digest()
    return h[:32], h[32:]


def _h(data):
    return hashlib.sha3_256(data).digest()


def _j(data):
    return hashlib.shake_256(data).digest(32)


def _prf(eta, s, b):
    return hashlib.shake_256(s + bytes([b])).digest(64 * eta)


def _ntt(f):
    f = list(f)
    i, length = 1, 128
    while length >= 2:
        for start in range(0, N, 2 * length):
            zeta = ZETAS[i]
            i += 1
            for j in range(start, start + length):
                t = zeta * f[j + length] % Q
                f[j + length] = (f[j] - t) % Q
                f[j] = (f[j] + t) % Q
        length //= 2
    return f


def _ntt_inv(f):
    f = list(f)
    i, length = 127, 2
    while length <= 128:
        for start in range(0, N, 2 * length):
            zeta = ZETAS[i]
            i -= 1
            for j in range(start, start + length):
                t = f[j]
                f[j] = (t + f[j + length]) % Q
                f[j + length] = zeta * (f[j + length] - t) % Q
        length *= 2
    return [x * 3303 % Q for x in f]  # 3303 = 128^-1 mod q


def _mul_ntt(f, g):
    h = [0] * N
    for i in range(128):
        a0, a1, b0, b1 = f[2 * i], f[2 * i + 1], g[2 * i], g[2 * i + 1]
        h[2 * i] = (a0 * b0 + a1 * b1 * GAMMAS[i]) % Q
        h[2 * i + 1] = (a0 * b1 + a1 * b0) % Q
    return h


def _add(f, g):
    return [(a + b) % Q for a, b in zip(f, g)]


def _sub(f, g):
    return [(a - b) % Q for a, b in zip(f, g)]


def _sample_ntt(seed):
    xof = hashlib.shake_128(seed).digest(1344)
    out, at = [], 0
    while len(out) < N:
        if at + 3 > len(xof):
            xof = hashlib.shake_128(seed).digest(2 * len(xof))
        b0, b1, b2 = xof[at], xof[at + 1], xof[at + 2]
        at += 3
        d1 = b0 + 256 * (b1 % 16)
        d2 = b1 // 16 + 16 * b2
        if d1 < Q:
            out.append(d1)
        if d2 < Q and len(out) < N:
            out.append(d2)
    return out


def _cbd(eta, data):
    bits = [(data[i // 8] >> (i % 8)) & 1 for i in range(len(data) * 8)]
    f = []
    for i in range(N):
        x = sum(bits[2 * i * eta + j] for j in range(eta))
        y = sum(bits[2 * i * eta + eta + j] for j in range(eta))
        f.append((x - y) % Q)
    return f


def _encode(d, f):
    bits = []
    for a in f:
        bits += [(a >> i) & 1 for i in range(d)]
    return bytes(sum(bits[8 * i + j] << j for j in range(8)) for i in range(len(bits) // 8))


def _decode(d, data):
    bits = [(data[i // 8] >> (i % 8)) & 1 for i in range(len(data) * 8)]
    m = Q if d == 12 else 1 << d
    return [sum(bits[i * d + j] << j for j in range(d)) % m for i in range(N)]


def _compress(d, f):
    return [((x << d) + Q // 2) // Q % (1 << d) for x in f]


def _decompress(d, f):
    return [(x * Q + (1 << (d - 1))) >> d for x in f]


def _matrix(rho):
    return [[_sample_ntt(rho + bytes([j, i])) for j in range(K)] for i in range(K)]


def _pke_keygen(d):
    rho, sigma = _g(d + bytes([K]))
    a = _matrix(rho)
    s = [_ntt(_cbd(ETA1, _prf(ETA1, sigma, i))) for i in range(K)]
    e = [_ntt(_cbd(ETA1, _prf(ETA1, sigma, K + i))) for i in range(K)]
    t = []
    for i in range(K):
        acc = e[i]
        for j in range(K):
            acc = _add(acc, _mul_ntt(a[i][j], s[j]))
        t.append(acc)
    ek = b"".join(_encode(12, x) for x in t) + rho
    return ek, b"".join(_encode(12, x) for x in s)


def _pke_encrypt(ek, m, r):
    t = [_decode(12, ek[384 * i:384 * (i + 1)]) for i in range(K)]
    a = _matrix(ek[384 * K:])
    y = [_ntt(_cbd(ETA1, _prf(ETA1, r, i))) for i in range(K)]
    e1 = [_cbd(ETA2, _prf(ETA2, r, K + i)) for i in range(K)]
    e2 = _cbd(ETA2, _prf(ETA2, r, 2 * K))
    u = []
    for i in range(K):
        acc = [0] * N
        for j in range(K):
            acc = _add(acc, _mul_ntt(a[j][i], y[j]))
        u.append(_add(_ntt_inv(acc), e1[i]))
    acc = [0] * N
    for i in range(K):
        acc = _add(acc, _mul_ntt(t[i], y[i]))
    mu = _decompress(1, _decode(1, m))
    v = _add(_add(_ntt_inv(acc), e2), mu)
    c1 = b"".join(_encode(DU, _compress(DU, x)) for x in u)
    return c1 + _encode(DV, _compress(DV, v))


def _pke_decrypt(dk_pke, c):
    u = [_decompress(DU, _decode(DU, c[320 * i:320 * (i + 1)])) for i in range(K)]
    v = _decompress(DV, _decode(DV, c[320 * K:]))
    s = [_decode(12, dk_pke[384 * i:384 * (i + 1)]) for i in range(K)]
    acc = [0] * N
    for i in range(K):
        acc = _add(acc, _mul_ntt(s[i], _ntt(u[i])))
    return _encode(1, _compress(1, _sub(v, _ntt_inv(acc))))


def keygen(seed):
    d, z = seed[:32], seed[32:]
    ek, dk_pke = _pke_keygen(d)
    return ek, dk_pke + ek + _h(ek) + z


def encapsulate(ek, m=None):
    m = os.urandom(32) if m is None else m
    key, r = _g(m + _h(ek))
    return key, _pke_encrypt(ek, m, r)


def decapsulate(dk, c):
    dk_pke, ek = dk[:384 * K], dk[384 * K:768 * K + 32]
    h, z = dk[768 * K + 32:768 * K + 64], dk[768 * K + 64:]
    m = _pke_decrypt(dk_pke, c)
    key, r = _g(m + h)
    return key if _pke_encrypt(ek, m, r) == c else _j(z + c)


def recorded_vectors_agree(path=None):
    """Whether keygen, decapsulation and implicit rejection give the recorded
    outputs of python3-cryptography 48 (data/crypto/mlkem768.txt)."""
    path = path or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "crypto", "mlkem768.txt")
    records, current = [], {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                continue
            if not line:
                if current:
                    records.append(current)
                current = {}
                continue
            name, value = (x.strip() for x in line.split("=", 1))
            current[name] = bytes.fromhex(value)
    if current:
        records.append(current)
    for r in records:
        ek, dk = keygen(r["seed"])
        if ek != r["ek"] or decapsulate(dk, r["ct"]) != r["ss"] or decapsulate(dk, r["bad_ct"]) != r["bad_ss"]:
            return False
        key, ct = encapsulate(ek)
        if decapsulate(dk, ct) != key:
            return False
    return bool(records)

