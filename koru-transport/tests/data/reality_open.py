"""Opens a REALITY session id the way a server does.

argv: server X25519 private key, client X25519 public key, ClientHello
handshake message (all hex). Prints the auth key and the token, hex, one
per line."""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

server_key = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
client_pub = X25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))
hello = bytearray.fromhex(sys.argv[3])
random = bytes(hello[6:38])
sealed = bytes(hello[39:71])
hello[39:71] = bytes(32)
shared = server_key.exchange(client_pub)
auth_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
token = AESGCM(auth_key).decrypt(random[20:], sealed, bytes(hello))
print(auth_key.hex())
print(token.hex())
