# A WebSocket server (over TLS when given a certificate and key) that carries
# each connection's binary messages to a TCP server and that server's bytes
# back, one message per read. A handshake whose path or Host header differs
# from the expected ones is refused with 403.
import asyncio
import ssl
import sys

import websockets


def main():
    port, target, want_host, want_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ctx = None
    if len(sys.argv) > 6:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[5], sys.argv[6])

    async def check(path, headers):
        if path != want_path or headers.get("Host") != want_host:
            return 403, [], b"unexpected path or host\n"
        return None

    async def handler(ws, path=None):
        reader, writer = await asyncio.open_connection("127.0.0.1", target)

        async def up():
            try:
                async for message in ws:
                    writer.write(message)
                    await writer.drain()
            finally:
                writer.close()

        async def down():
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                await ws.send(data)
            await ws.close()

        await asyncio.gather(up(), down(), return_exceptions=True)

    async def serve():
        async with websockets.serve(handler, "127.0.0.1", port, ssl=ctx, process_request=check,
                                    max_size=None):
            print("ready", flush=True)
            await asyncio.Future()

    asyncio.run(serve())


main()
