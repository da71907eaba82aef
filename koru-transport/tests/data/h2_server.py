#!/usr/bin/python3
"""HTTP/2 peer (python3-h2, cleartext) for the transport tests on 127.0.0.1.

Modes:
  echo       every POST answered 200 and its body echoed as it arrives
  headers    every POST answered 200 with its request head as the body:
             one "name: value" line per field, pseudo-headers included
  status:N   every POST answered with status N and no body
  freeze     as echo, but after the first stream ends the server stops
             reading: PINGs stay unanswered
  one        as echo, with SETTINGS_MAX_CONCURRENT_STREAMS 1
  none       SETTINGS_MAX_CONCURRENT_STREAMS 0: no stream may open
  mute       requests are never answered
  hold       as mute, and the connection stays open until the client closes
             it: frames it cannot take (after the client's GOAWAY) are
             passed over
  frames:H,H every POST answered 200 with one DATA frame per hex chunk, then
             the end of the stream
  forward:P  every POST answered 200; its body goes to a new TCP connection
             to 127.0.0.1:P and what that connection sends back is the
             response body (an XHTTP stream-one server in front of a plain
             service, such as a bare VLESS inbound)
Prints "PORT <port> READY"; ends when its standard input closes.
"""
import asyncio
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings

MODE = sys.argv[1]


class Forwarder:
    """The streams of one connection in forward mode: each stream's TCP
    connection, and the bytes waiting for flow-control window."""

    def __init__(self, conn, writer, port):
        self.conn, self.writer, self.port = conn, writer, port
        self.targets = {}   # stream id -> target writer
        self.pending = {}   # stream id -> bytearray not yet sent
        self.ended = set()  # streams whose target has closed
        self.window_open = asyncio.Event()

    def flush(self):
        for sid in list(self.pending):
            buf = self.pending[sid]
            try:
                while buf:
                    n = min(len(buf), self.conn.local_flow_control_window(sid),
                            self.conn.max_outbound_frame_size)
                    if n <= 0:
                        break
                    self.conn.send_data(sid, bytes(buf[:n]))
                    del buf[:n]
                if not buf and sid in self.ended:
                    self.conn.end_stream(sid)
                    del self.pending[sid]
            except Exception:
                del self.pending[sid]
        self.writer.write(self.conn.data_to_send())

    async def open(self, sid):
        self.conn.send_headers(sid, [(":status", "200")])
        self.pending[sid] = bytearray()
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        self.targets[sid] = writer
        asyncio.ensure_future(self.pump(sid, reader))

    async def pump(self, sid, reader):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if sid not in self.pending:
                    return
                self.pending[sid] += data
                self.flush()
                await self.writer.drain()
                while sid in self.pending and len(self.pending[sid]) > (1 << 20):
                    self.window_open.clear()
                    await self.window_open.wait()
        except Exception:
            pass
        self.ended.add(sid)
        if sid in self.pending:
            self.flush()

    def body(self, sid, data):
        target = self.targets.get(sid)
        if target is not None:
            target.write(data)

    def end(self, sid):
        target = self.targets.get(sid)
        if target is not None and target.can_write_eof():
            target.write_eof()

    def window(self):
        self.flush()
        self.window_open.set()

    def close(self):
        for target in self.targets.values():
            target.close()


async def serve(reader, writer):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    forward = Forwarder(conn, writer, int(MODE.split(":")[1])) if MODE.startswith("forward:") else None
    conn.initiate_connection()
    if MODE == "one":
        conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 1})
    elif MODE == "none":
        conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 0})
    conn.increment_flow_control_window(1 << 24)
    writer.write(conn.data_to_send())
    await writer.drain()
    frozen = False
    while not frozen:
        data = await reader.read(65536)
        if not data:
            break
        try:
            events = conn.receive_data(data)
        except Exception:
            if MODE == "hold":
                continue
            break
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                sid = ev.stream_id
                if MODE in ("mute", "hold"):
                    pass
                elif forward:
                    await forward.open(sid)
                elif MODE.startswith("frames:"):
                    conn.send_headers(sid, [(":status", "200")])
                    for chunk in MODE.split(":", 1)[1].split(","):
                        conn.send_data(sid, bytes.fromhex(chunk))
                    conn.end_stream(sid)
                elif MODE.startswith("status:"):
                    conn.send_headers(sid, [(":status", MODE.split(":")[1])], end_stream=True)
                elif MODE == "headers":
                    body = "".join("%s: %s\n" % (k.decode() if isinstance(k, bytes) else k,
                                                 v.decode() if isinstance(v, bytes) else v)
                                   for k, v in ev.headers).encode()
                    conn.send_headers(sid, [(":status", "200")])
                    conn.send_data(sid, body, end_stream=True)
                else:
                    conn.send_headers(sid, [(":status", "200")])
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if forward and ev.data:
                    forward.body(ev.stream_id, ev.data)
                if MODE in ("echo", "freeze", "one") and ev.data:
                    try:
                        conn.send_data(ev.stream_id, ev.data)
                    except Exception:
                        pass
            elif isinstance(ev, h2.events.WindowUpdated) and forward:
                forward.window()
            elif isinstance(ev, h2.events.StreamEnded):
                if forward:
                    forward.end(ev.stream_id)
                if MODE in ("echo", "freeze", "one"):
                    try:
                        conn.end_stream(ev.stream_id)
                    except Exception:
                        pass
                if MODE == "freeze":
                    frozen = True
        writer.write(conn.data_to_send())
        await writer.drain()
    if frozen:
        await asyncio.sleep(3600)
    if forward:
        forward.close()
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], "READY", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
