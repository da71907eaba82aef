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
  frames:H,H every POST answered 200 with one DATA frame per hex chunk, then
             the end of the stream
Prints "PORT <port> READY"; ends when its standard input closes.
"""
import asyncio
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings

MODE = sys.argv[1]


async def serve(reader, writer):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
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
            break
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                sid = ev.stream_id
                if MODE == "mute":
                    pass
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
                if MODE in ("echo", "freeze", "one") and ev.data:
                    try:
                        conn.send_data(ev.stream_id, ev.data)
                    except Exception:
                        pass
            elif isinstance(ev, h2.events.StreamEnded):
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
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], "READY", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
