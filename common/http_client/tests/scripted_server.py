"""A scripted HTTP server for the client core's tests: python3 scripted_server.py PORTFILE.

Routes: /bytes/N (N bytes), /stall (10 bytes, then silence), /trickle (a byte
every 0.2 s), /redirect (to /bytes/5), /to-file (to a file: URL), /echo (the
request as JSON, any method).
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reply(self):
        path = self.path
        if path.startswith("/bytes/"):
            self.send_body(200, b"x" * int(path[len("/bytes/"):]))
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "20")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(5)
            self.wfile.write(b"0123456789")
        elif path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "8")
            self.end_headers()
            for i in range(8):
                self.wfile.write(b"t")
                self.wfile.flush()
                time.sleep(0.2)
        elif path == "/redirect":
            self.send_body(302, b"", [("Location", "/bytes/5")])
        elif path == "/to-file":
            self.send_body(302, b"", [("Location", "file:///etc/passwd")])
        elif path == "/echo":
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n).decode("utf-8", "replace")
            seen = {"method": self.command, "body": body, "range": self.headers.get("Range"),
                    "headers": {k.lower(): v for k, v in self.headers.items()}}
            self.send_body(200, json.dumps(seen).encode())
        else:
            self.send_body(404, b"no such route")

    do_GET = reply
    do_POST = reply


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
