"""A scripted stand-in for the hosted control plane, for the vault's tests.

Serves POST /api/vault/validate on 127.0.0.1 (a free port, printed on the
first line of standard output). The grant token chooses the answer, so one
running stand-in covers every case; each request is appended to the log
file (argv[1]) as one JSON line: path, content type and body.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]

HTML = b"<html><body><h1>500 Internal Server Error</h1></body></html>"

# token -> (status, body bytes, content type, seconds to wait first)
def script(token):
    def js(status, obj, wait=0.0):
        return status, json.dumps(obj).encode(), "application/json", wait

    if isinstance(token, str) and token.startswith("rows:"):
        return js(200, {"allowed": True, "policy": {"mode": "rows", "max_rows": json.loads(token[5:])}})
    if isinstance(token, str) and token.startswith("allowed:"):
        return js(200, {"allowed": json.loads(token[8:]), "policy": {"mode": "rows"}})
    if isinstance(token, str) and token.startswith("mode:"):
        return js(200, {"allowed": True, "policy": {"mode": json.loads(token[5:])}})
    if isinstance(token, str) and token.startswith("slow:"):
        return js(200, {"allowed": True, "policy": {"mode": "aggregates"}}, float(token[5:]))
    table = {
        "rows": js(200, {"allowed": True, "policy": {"mode": "rows", "max_rows": 1000}}),
        "aggregates": js(200, {"allowed": True, "policy": {"mode": "aggregates"}}),
        "no-policy": js(200, {"allowed": True}),
        "deny": js(403, {"allowed": False}),
        "deny-reason": js(403, {"allowed": False, "error": "grant expired"}),
        "deny-null": js(200, {"allowed": False, "error": None}),
        "500-html": (500, HTML, "text/html", 0.0),
        "500-json": js(500, {"error": "database down"}),
        "500-json-empty": js(500, {}),
        "500-json-allowed": js(500, {"allowed": True, "policy": {"mode": "rows"}}),
        "200-not-json": (200, HTML, "text/html", 0.0),
        "200-list": js(200, [True]),
        "redirect": (302, b"", "text/plain", 0.0),
        "huge": (200, b"[" + b"0," * (1 << 20) + b"0]", "application/json", 0.0),
        "deep-200": (200, b"[" * 300000 + b"]" * 300000, "application/json", 0.0),
        "deep-403": (403, b'{"error": ' + b"[" * 300000 + b"]" * 300000 + b"}", "application/json", 0.0),
    }
    return table.get(token, js(403, {"allowed": False, "error": "unknown token"}))


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n)
        with open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "content_type": self.headers.get("Content-Type"),
                                "body": raw.decode("utf-8", "replace")}) + "\n")
        try:
            token = json.loads(raw)["token"]
        except Exception:
            token = None
        status, body, ctype, wait = script(token)
        if wait:
            time.sleep(wait)
        self.send_response(status)
        if status == 302:
            self.send_header("Location", "http://127.0.0.1:9/elsewhere")
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
