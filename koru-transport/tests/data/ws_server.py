#!/usr/bin/python3
"""WebSocket peer for the transport tests, on 127.0.0.1 (an ephemeral port).

Modes:
  echo      echoes binary messages; the early data of the Sec-WebSocket-Protocol
            header (base64url) is answered as the chosen subprotocol and sent back
            first as one message
  header    as echo, but the early data comes in the "Early-Data" header and no
            subprotocol is chosen
  noproto   as echo, but never chooses a subprotocol
Prints "PORT <port> READY" once listening; ends when its standard input closes.
"""
import asyncio
import base64
import sys

import websockets
import websockets.legacy.server as legacy

MODE = sys.argv[1]


def decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Protocol(legacy.WebSocketServerProtocol):
    def select_subprotocol(self, client_subprotocols, server_subprotocols):
        if MODE == "echo" and client_subprotocols:
            return client_subprotocols[0]
        return None


async def handler(ws, path):
    early = None
    if MODE == "header":
        early = ws.request_headers.get("Early-Data")
    else:
        early = ws.request_headers.get("Sec-WebSocket-Protocol")
    await ws.send(b"path=" + path.encode())
    if early:
        await ws.send(decode(early))
    try:
        async for message in ws:
            if isinstance(message, str):
                message = message.encode()
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0, create_protocol=Protocol,
                                    subprotocols=["koru"], max_size=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, "READY", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
