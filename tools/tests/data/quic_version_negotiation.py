# A loopback UDP peer that answers every QUIC long-header packet with a
# Version Negotiation packet offering only versions the client does not speak.
# Usage: quic_version_negotiation.py PORT_FILE   (writes the bound port to PORT_FILE)
import os
import socket
import struct
import sys

OFFERED = (0x1A2A3A4A, 0xFF00001D)


def version_negotiation(packet):
    # Long header: flags, version (4), DCID length + DCID, SCID length + SCID.
    if len(packet) < 7 or not packet[0] & 0x80:
        return None
    dcid_len = packet[5]
    dcid = packet[6:6 + dcid_len]
    at = 6 + dcid_len
    if at >= len(packet):
        return None
    scid_len = packet[at]
    scid = packet[at + 1:at + 1 + scid_len]
    # The answer swaps the connection ids and carries version 0.
    out = bytes([0x80 | (os.urandom(1)[0] & 0x7F)]) + struct.pack("!I", 0)
    out += bytes([len(scid)]) + scid + bytes([len(dcid)]) + dcid
    for version in OFFERED:
        out += struct.pack("!I", version)
    return out


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(tmp, sys.argv[1])
    while True:
        packet, peer = sock.recvfrom(65535)
        answer = version_negotiation(packet)
        if answer:
            sock.sendto(answer, peer)


if __name__ == "__main__":
    main()
