# A WebSocket server over TLS for the gost-plugin tests: it asks for a client
# certificate (trusting the given PEM file), sends the common name of the one
# presented as its first message, then echoes binary messages.
import asyncio
import ssl
import sys

import websockets


async def handler(ws, path=None):
    cert = ws.transport.get_extra_info("peercert") or {}
    cn = "none"
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                cn = value
    await ws.send(cn.encode())
    async for message in ws:
        await ws.send(message)


async def main():
    port, cert, key, trusted = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.load_verify_locations(trusted)
    async with websockets.serve(handler, "127.0.0.1", port, ssl=ctx):
        print("ready", flush=True)
        await asyncio.Future()


asyncio.run(main())
