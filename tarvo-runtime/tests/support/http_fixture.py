# A scripted HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests.
#   http_fixture.py PORT_FILE LOG_FILE [CERT KEY]
# Binds port 0 and writes the port to PORT_FILE; every request is appended to
# LOG_FILE as one JSON line (method, path, headers, body length, body text).
# Paths:
#   /text/<name>            200 with the body of texts[<name>] below, and the
#                           ETag, Last-Modified and subscription-userinfo headers
#   /bad-header             200 whose subscription-userinfo holds a control byte
#   /conditional            304 when If-None-Match is "v1", else like /text/links
#   /status/<code>          that status, no body
#   /flaky/<key>/<n>/<code> <code> for the first <n> requests of <key>, then /text/links
#   /redirect/<n>           302 to /redirect/<n-1>; /redirect/0 is /text/links
#   /size/<n>/<mode>        a body of <n> bytes ("length" or "chunked"): a share
#                           link line, then line feeds
#   /to?<url>               302 to <url>
#   /stall                  Content-Length 100, 10 bytes, then nothing for 30 s
#   /hold[/<s>]             the links after <s> whole seconds (default, or any
#                           other second segment: 0.5)
#   /echo                   200 with a JSON object of the method, headers and body
#   /region/<cc>/json/      200 with an exit-IP answer whose countryCode is <cc>
#                           ("-": an answer without countryCode)
#   /page/<n>/<phrase>      200 with a body of <n> bytes: the phrases[<phrase>]
#                           below, then "x"s
#   /reject/<code>/<reason> <code> with the JSON object {"reason": <reason>}
#   /drop/<key>/<n>         the connection closed unanswered for the first <n>
#                           requests of <key>, then 200 "ok"
#   /answer/<code>/<b64>[/...]  <code> with the body <b64> (URL-safe Base64,
#                           unpadded), whatever path follows
#   /file/<name>            200 with the bytes of the file <name> in the folder
#                           of PORT_FILE (404 when there is none)
import base64, http.server, json, os, socketserver, ssl, sys, threading, time

port_file, log_file = sys.argv[1], sys.argv[2]
LINK = b"vless://00000000-0000-4000-8000-000000000001@1.2.3.4:443?security=tls#one\n"
texts = {"links": LINK, "empty": b"", "blank": b"   \n  \t \n",
         "base64": base64.b64encode(LINK + b"\r\n" + LINK + b"vless://no-host\n")}
phrases = {"plain": b"", "region": b"not available in this region", "country": b"is not available in your country",
           "na": b"not available"}
counts = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with lock, open(log_file, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": len(body), "text": body.decode("latin-1")}) + "\n")

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if code != 304:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def validators(self):
        return [("ETag", '"v1"'), ("Last-Modified", "Fri, 01 Jan 2027 00:00:00 GMT"),
                ("subscription-userinfo", "upload=1; download=2; total=3; expire=4")]

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        parts = self.path.split("?")[0].strip("/").split("/")
        if parts[0] == "text":
            return self.reply(200, texts[parts[1]], self.validators())
        if parts[0] == "file":
            try:
                with open(os.path.join(os.path.dirname(port_file), os.path.basename(parts[1])), "rb") as f:
                    return self.reply(200, f.read())
            except OSError:
                return self.reply(404)
        if parts[0] == "bad-header":
            return self.reply(200, LINK, [("ETag", '"v\x01"'), ("subscription-userinfo", "upload=1\x7f")])
        if parts[0] == "conditional":
            if self.headers.get("If-None-Match") == '"v1"':
                return self.reply(304)
            return self.reply(200, LINK, self.validators())
        if parts[0] == "status":
            return self.reply(int(parts[1]))
        if parts[0] == "flaky":
            key, n, code = parts[1], int(parts[2]), int(parts[3])
            with lock:
                counts[key] = counts.get(key, 0) + 1
                seen = counts[key]
            if seen <= n:
                return self.reply(code)
            return self.reply(200, LINK)
        if parts[0] == "redirect":
            n = int(parts[1])
            if n == 0:
                return self.reply(200, LINK)
            return self.reply(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        if parts[0] == "to":
            return self.reply(302, b"", [("Location", self.path.split("?", 1)[1])])
        if parts[0] == "size":
            n, mode = int(parts[1]), parts[2]
            data = LINK + b"\n" * (n - len(LINK))
            if mode == "length":
                return self.reply(200, data)
            if mode == "short":  # announces n, sends half of it and closes
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data[:n // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            step = 65536
            for i in range(0, len(data), step):
                piece = data[i:i + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\nX-Trailer: t\r\n\r\n")
            return
        if parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
            return
        if parts[0] == "hold":
            time.sleep(float(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0.5)
            return self.reply(200, LINK)
        if parts[0] == "echo":
            out = json.dumps({"method": self.command, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": body.decode("latin-1")}).encode()
            return self.reply(200, out)
        if parts[0] == "region":
            answer = {"status": "success", "query": "127.0.0.1"}
            if parts[1] != "-":
                answer["countryCode"] = parts[1]
            return self.reply(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])
        if parts[0] == "page":
            n, phrase = int(parts[1]), phrases[parts[2]]
            return self.reply(200, phrase + b"x" * (n - len(phrase)))
        if parts[0] == "reject":
            return self.reply(int(parts[1]), json.dumps({"reason": parts[2]}).encode())
        if parts[0] == "answer":
            data = base64.urlsafe_b64decode(parts[2] + "=" * (-len(parts[2]) % 4))
            return self.reply(int(parts[1]), data, [("Content-Type", "application/json")])
        if parts[0] == "drop":
            key, n = parts[1], int(parts[2])
            with lock:
                counts[key] = counts.get(key, 0) + 1
                seen = counts[key]
            if seen <= n:
                self.close_connection = True
                return
            return self.reply(200, b"ok")
        return self.reply(404)

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
