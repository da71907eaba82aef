#!/usr/bin/python3
"""gRPC peer (python3-grpcio, cleartext) on 127.0.0.1: a raw bidirectional
handler on /GunService/Tun that echoes every message unchanged.
Prints "PORT <port> READY"; ends when its standard input closes."""
import sys
from concurrent import futures

import grpc


def tun(request_iterator, context):
    for message in request_iterator:
        yield message


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == "/GunService/Tun":
            return grpc.stream_stream_rpc_method_handler(tun)
        return None


server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[Handler()])
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print("PORT", port, "READY", flush=True)
sys.stdin.read()
server.stop(0)
