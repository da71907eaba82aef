#!/usr/bin/python3
"""Transport bridge for the outbound tests: accepts one stream transport on
127.0.0.1:<port> and forwards each stream's bytes to a plain TCP service on
127.0.0.1:<target> (v2ray's bare VMess or VLESS inbound).

  transport_bridge.py grpc <port> <target>         gRPC /GunService/Tun (python3-grpcio)
  transport_bridge.py httpupgrade <port> <target>  HTTP/1.1 GET, 101 answer, then raw bytes

Runs until it is stopped."""
import asyncio
import socket
import sys
import threading

MODE, PORT, TARGET = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def unwrap(message):
    # One Hunk: field 1 (0x0A), varint length, payload.
    if not message or message[0] != 0x0A:
        raise ValueError("not a hunk")
    i, n, shift = 1, 0, 0
    while True:
        b = message[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return message[i:i + n]


def run_grpc():
    from concurrent import futures
    import grpc

    def tun(request_iterator, context):
        sock = socket.create_connection(("127.0.0.1", TARGET))

        def up():
            try:
                for m in request_iterator:
                    sock.sendall(unwrap(m))
            except Exception:
                pass
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=up, daemon=True).start()
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                yield b"\x0a" + varint(len(data)) + data
        finally:
            sock.close()

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method == "/GunService/Tun":
                return grpc.stream_stream_rpc_method_handler(tun)
            return None

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), handlers=[Handler()])
    server.add_insecure_port("127.0.0.1:%d" % PORT)
    server.start()
    server.wait_for_termination()


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except Exception:
        pass
    finally:
        try:
            writer.write_eof()
        except Exception:
            pass


async def upgrade(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except Exception:
        writer.close()
        return
    if not head.startswith(b"GET ") or b"upgrade: websocket" not in head.lower():
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        writer.close()
        return
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    treader, twriter = await asyncio.open_connection("127.0.0.1", TARGET)
    await asyncio.gather(pipe(reader, twriter), pipe(treader, writer))
    writer.close()
    twriter.close()


async def run_upgrade():
    server = await asyncio.start_server(upgrade, "127.0.0.1", PORT)
    async with server:
        await server.serve_forever()


if MODE == "grpc":
    run_grpc()
else:
    asyncio.run(run_upgrade())
