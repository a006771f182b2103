#!/usr/bin/env python3
"""A tiny HTTP server with byte-range support, for tests on 127.0.0.1.

usage: range_server.py ROOT PORTFILE LOGFILE [--no-ranges]

Serves the files under ROOT. Writes the bound port to PORTFILE once
listening, and one line "<status> <body bytes>" per reply to LOGFILE.
With --no-ranges it ignores Range headers and always sends whole files.
"""
import os
import re
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, PORTFILE, LOGFILE = sys.argv[1], sys.argv[2], sys.argv[3]
RANGES = "--no-ranges" not in sys.argv[4:]
LOCK = threading.Lock()


def log(status, nbytes):
    with LOCK, open(LOGFILE, "a") as f:
        f.write("%d %d\n" % (status, nbytes))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this each reply
        # waits for the client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        log(status, len(body))
        self.wfile.write(body)

    def do_GET(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(ROOT, name))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            return self.reply(404, b"not found")
        with open(path, "rb") as f:
            data = f.read()
        rng = self.headers.get("Range")
        if not RANGES or not rng:
            return self.reply(200, data)
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", rng.strip())
        if not m:
            return self.reply(400, b"bad range")
        a, b = int(m.group(1)), int(m.group(2))
        if a >= len(data):
            return self.reply(416, b"", [("Content-Range", "bytes */%d" % len(data))])
        b = min(b, len(data) - 1)
        self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d/%d" % (a, b, len(data)))])


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tmp = PORTFILE + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, PORTFILE)
server.serve_forever()
