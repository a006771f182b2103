"""Connection-level load on the gateways, for s3_bench.py.

connection_load: 64 clients making 64 KiB ranged GETs at random offsets
without keep-alive (a new connection per request), driven by wrk, against
nginx serving the same bytes from a file and against both gateways. Runs are
interleaved in rounds so that a busy machine slows every server alike; the
medians are printed.

slowloris: 300 connections that send a request head one line at a time (a
line every 10 s, reconnecting when the server drops them) while a legitimate
client asks for an object's headers (HEAD) every half second; prints how many
got 200 and the slowest answer.
"""
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import time

CLIENTS = 64
RANGE = 64 * 1024
SLOW_CONNECTIONS = 300
SLOW_LINE_EVERY = 10.0

WRK_SCRIPT = """
local total = 0
function init(args) total = tonumber(args[1]) end
request = function()
  local s = math.random(0, total - %d)
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. s .. "-" .. (s + %d), ["Connection"] = "close"})
end
""" % (RANGE + 1, RANGE - 1)

NGINX_CONF = """
worker_processes auto;
%(user)s
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  client_body_temp_path %(dir)s/tmp; proxy_temp_path %(dir)s/tmp; fastcgi_temp_path %(dir)s/tmp;
  uwsgi_temp_path %(dir)s/tmp; scgi_temp_path %(dir)s/tmp;
  server { listen 127.0.0.1:%(port)d; root %(dir)s/www; }
}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, name, data):
    """nginx serving `data` as /<name>; (process, port) or None when nginx is missing."""
    exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not exe:
        return None
    d = os.path.join(work, "nginx")
    os.makedirs(os.path.join(d, "www"), exist_ok=True)
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    with open(os.path.join(d, "www", name), "wb") as f:
        f.write(data)
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        # Run by root, nginx's workers would drop to a user that cannot read
        # the bench's private directory.
        f.write(NGINX_CONF % {"dir": d, "port": port, "user": "user root;" if os.geteuid() == 0 else ""})
    p = subprocess.Popen([exe, "-c", conf, "-p", d], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return p, port
        except OSError:
            if p.poll() is not None:
                raise SystemExit("nginx did not start: " + p.stderr.read().decode(errors="replace"))
            time.sleep(0.05)
    p.kill()
    raise SystemExit("nginx did not start listening")


def wrk_run(url, total, seconds, script):
    """(requests/s, p50 in ms) of one wrk run; exits on failed requests."""
    r = subprocess.run(["wrk", "-t4", "-c%d" % CLIENTS, "-d%ds" % seconds, "--latency", "-s", script, url, "--",
                        str(total)], capture_output=True, text=True)
    out = r.stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    if r.returncode or not m or not p50:
        raise SystemExit("wrk failed on %s: %s %s" % (url, out, r.stderr))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if bad or (errs and any(int(x) for x in errs.groups())):
        raise SystemExit("failed requests on %s:\n%s" % (url, out))
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p50.group(2)]
    return float(m.group(1)), float(p50.group(1)) * scale


def connection_load(work, targets, name, data, seconds, rounds=3):
    """targets: [(label, base URL whose path + name gives the object)]."""
    if not shutil.which("wrk"):
        print("connection load: wrk is not installed (scripts/setup.sh installs it); skipped")
        return
    nginx = start_nginx(work, name, data)
    if not nginx:
        print("connection load: nginx is not installed (scripts/setup.sh installs it); skipped")
        return
    script = os.path.join(work, "range.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    servers = [("nginx", "http://127.0.0.1:%d/%s" % (nginx[1], name))] + [(l, u + name) for l, u in targets]
    results = {label: [] for label, _ in servers}
    try:
        for _ in range(rounds):
            for label, url in servers:
                results[label].append(wrk_run(url, len(data), seconds, script))
    finally:
        nginx[0].terminate()
        nginx[0].wait()
    print("connection load: %d clients, %d KiB ranged GETs at random offsets, no keep-alive (wrk), "
          "median of %d interleaved %d s runs" % (CLIENTS, RANGE // 1024, rounds, seconds))
    base = statistics.median(r for r, _ in results["nginx"])
    for label, _ in servers:
        rps = statistics.median(r for r, _ in results[label])
        p50 = statistics.median(p for _, p in results[label])
        tail = "" if label == "nginx" else "   (%.2fx nginx)" % (rps / base)
        print("%-14s ranged GET 64 KiB  %9.0f req/s   p50 %6.2f ms%s" % (label, rps, p50, tail))


def _slow_open(port, path):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return [s, 0, time.monotonic(), path]


def slowloris(label, port, path, seconds=15.0):
    """A legitimate HEAD of `path` every half second under SLOW_CONNECTIONS slow heads."""
    rnd = random.Random(7)
    slow = [_slow_open(port, path) for _ in range(SLOW_CONNECTIONS)]
    for c in slow:
        c[2] -= rnd.uniform(0, SLOW_LINE_EVERY)  # spread the lines over the period
    answers, statuses, reconnects = [], [], 0
    end = time.monotonic() + seconds
    next_legit = time.monotonic() + 1.0
    try:
        while time.monotonic() < end:
            now = time.monotonic()
            for c in slow:
                if now - c[2] < SLOW_LINE_EVERY and c[1] > 0:
                    continue
                line = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % c[3]) if c[1] == 0 else "X-Slow-%d: 1\r\n" % c[1]
                try:
                    c[0].send(line.encode())
                    c[1] += 1
                    c[2] = now
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:  # dropped by the server: come back at once
                    c[0].close()
                    c[:] = _slow_open(port, c[3])
                    reconnects += 1
            if now >= next_legit:
                next_legit = now + 0.5
                t0 = time.monotonic()
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        s.sendall(("HEAD %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                   % path).encode())
                        head = s.recv(64)
                    statuses.append(int(head.split()[1]) if head.startswith(b"HTTP/") else 0)
                except (OSError, ValueError, IndexError):
                    statuses.append(0)
                answers.append(time.monotonic() - t0)
            time.sleep(0.01)
    finally:
        for c in slow:
            c[0].close()
    ok = sum(1 for s in statuses if s == 200)
    print("%-14s slowloris: %d/%d legitimate requests answered 200, slowest %.0f ms, median %.0f ms "
          "(%d slow reconnects)" % (label, ok, len(statuses), 1000 * max(answers), 1000 * statistics.median(answers),
                                   reconnects))
