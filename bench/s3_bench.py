"""The gateways under load, beside nginx serving the same bytes.

  s3_bench.py BIN_DIR WORK ROWS SECONDS

1. 64 clients making 64 KiB ranged GETs at random offsets without
   keep-alive (a new connection per request), measured by wrk: nginx
   serving the materialised Parquet file, coldtier_http and s3_endpoint
   (anonymous on loopback) serving it from its container; then s3_endpoint
   with keep-alive.
2. Listing 1,000 tiered objects: a cold LIST (fresh gateway, nothing
   converted) and a warm one, with their times and the gateway's RSS, and
   the number of conversions the listings caused (none).
3. Slowloris: 300 connections that send one header line every 10 s; while
   they hold on, a legitimate client's request must get 200 within a second.
4. Selects with 16 clients (a predicate that every row group may match, one
   that the zone maps narrow to one group) beside whole-object GETs on the
   cold tier, and one SigV4-signed run.
"""
import concurrent.futures
import datetime
import hashlib
import hmac
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pyarrow.parquet as pq

BIN, WORK, ROWS, SECONDS = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
CLIENTS = 16
ACCESS, SECRET = "AKIDBENCH", "bench-secret"
CLEAN_ENV = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_S3_")}


def start(args, env=None):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = p.stdout.readline()
    m = re.search(r"http://[^ ]+:(\d+)", line)
    if not m:
        p.kill()
        sys.exit("could not start %s: %s %s" % (args[0], line, p.stderr.read()))
    return p, int(m.group(1))


def stop(p):
    p.send_signal(signal.SIGINT)
    try:
        p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, target, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("GET", target, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def sign(method, path, query, port, body):
    amz = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    h = {"host": "127.0.0.1:%d" % port, "x-amz-date": amz, "x-amz-content-sha256": hashlib.sha256(body).hexdigest()}
    names = sorted(h)
    canon = "\n".join([method, path, query + "=" if query and "=" not in query else query,
                       "".join(n + ":" + h[n] + "\n" for n in names), ";".join(names), h["x-amz-content-sha256"]])
    scope = amz[:8] + "/us-east-1/s3/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + SECRET).encode()
    for part in (amz[:8], "us-east-1", "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    h["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        ACCESS, scope, ";".join(names), hmac.new(k, sts.encode(), hashlib.sha256).hexdigest())
    return h


# ---- 1. ranged GETs without keep-alive, beside nginx ---------------------------------

WRK_SCRIPT = """
local total = %d
local span = 65536
counter = 0
request = function()
  local first = math.random(0, math.max(0, total - span))
  local headers = {["Range"] = "bytes=" .. first .. "-" .. (first + span - 1)%s}
  return wrk.format("GET", nil, headers, nil)
end
response = function(status, headers, body)
  if status ~= 206 then counter = counter + 1 end
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH %%d %%d %%.3f connect %%d, read %%d, write %%d, status %%d, timeout %%d\\n",
                         summary.requests, summary.duration, latency:percentile(50) / 1000, e.connect, e.read,
                         e.write, e.status, e.timeout))
end
"""


def wrk(url, total, keep_alive, clients=64):
    script = os.path.join(WORK, "range_%s.lua" % ("ka" if keep_alive else "close"))
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % (total, "" if keep_alive else ', ["Connection"] = "close"'))
    r = subprocess.run(["wrk", "-t", "8", "-c", str(clients), "-d", "%ds" % max(1, int(SECONDS)), "--timeout", "10s",
                        "-s", script, url], capture_output=True, text=True)
    m = re.search(r"BENCH (\d+) (\d+) ([\d.]+) (.*)", r.stdout)
    if not m:
        sys.exit("wrk failed: " + r.stdout + r.stderr)
    requests, micros, p50, errors = int(m.group(1)), int(m.group(2)), float(m.group(3)), m.group(4)
    # Connections closed by the server leave sockets in TIME_WAIT; let them
    # go before the next run needs ports.
    time.sleep(2)
    return requests / (micros / 1e6), p50, errors


def nginx_serving(directory):
    port = free_port()
    conf = os.path.join(WORK, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes auto;
pid %s/nginx.pid;
error_log %s/nginx_error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %s/nginx_body;
  proxy_temp_path %s/nginx_proxy;
  fastcgi_temp_path %s/nginx_fastcgi;
  uwsgi_temp_path %s/nginx_uwsgi;
  scgi_temp_path %s/nginx_scgi;
  server { listen 127.0.0.1:%d; root %s; }
}
""" % (WORK, WORK, WORK, WORK, WORK, WORK, WORK, port, directory))
    p = subprocess.Popen(["nginx", "-c", conf, "-p", WORK], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    p.kill()
    sys.exit("nginx did not start: " + p.stderr.read().decode())


def ranged_gets(root, total, object_bytes):
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print("ranged GETs: wrk or nginx not installed (scripts/setup.sh installs both)")
        return
    # nginx's workers run as another user: the bytes it serves are readable.
    plain = os.path.join(WORK, "plain")
    os.makedirs(plain, exist_ok=True)
    os.chmod(WORK, 0o755)
    os.chmod(plain, 0o755)
    with open(os.path.join(plain, "events.parquet"), "wb") as f:
        f.write(object_bytes)
    os.chmod(os.path.join(plain, "events.parquet"), 0o644)
    ng, ng_port = nginx_serving(plain)
    s3, s3_port = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache",
                         os.path.join(WORK, "s3cache")], CLEAN_ENV)
    cold, cold_port = start([os.path.join(BIN, "coldtier_http"), "serve", root, "--port", "0", "--cache",
                             os.path.join(WORK, "coldcache")])
    try:
        get(s3_port, "/qz7/events.parquet")
        get(cold_port, "/events.parquet")
        print("64 clients, 64 KiB ranged GETs at random offsets of a %d-byte object, %.0f s each (wrk)"
              % (total, SECONDS))
        base, p50, err = wrk("http://127.0.0.1:%d/events.parquet" % ng_port, total, False)
        print("  nginx          no keep-alive  %9.0f req/s  p50 %6.2f ms  errors: %s" % (base, p50, err))
        for name, url in (("coldtier_http", "http://127.0.0.1:%d/events.parquet" % cold_port),
                          ("s3_endpoint", "http://127.0.0.1:%d/qz7/events.parquet" % s3_port)):
            rate, p50, err = wrk(url, total, False)
            print("  %-14s no keep-alive  %9.0f req/s  p50 %6.2f ms  %.2fx nginx  errors: %s"
                  % (name, rate, p50, rate / base, err))
        base_ka, _, _ = wrk("http://127.0.0.1:%d/events.parquet" % ng_port, total, True)
        rate, p50, err = wrk("http://127.0.0.1:%d/qz7/events.parquet" % s3_port, total, True)
        print("  s3_endpoint    keep-alive     %9.0f req/s  p50 %6.2f ms  %.2fx nginx (%.0f req/s)  errors: %s"
              % (rate, p50, rate / base_ka, base_ka, err))
    finally:
        stop(s3)
        stop(cold)
        ng.send_signal(signal.SIGQUIT)
        ng.wait(timeout=20)


# ---- 2. listing 1,000 tiered objects -------------------------------------------------------


def listing(container, sidecar):
    root = os.path.join(WORK, "many")
    for i in range(1000):
        d = os.path.join(root, "day=%02d" % (i // 100))
        os.makedirs(d, exist_ok=True)
        shutil.copy(container, os.path.join(d, "part-%04d.parquet.qz7" % i))
        shutil.copy(sidecar, os.path.join(d, "part-%04d.parquet.qz7.schema.json" % i))
    cache = os.path.join(WORK, "listcache")
    s3, port = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache", cache], CLEAN_ENV)
    try:
        idle = rss_mb(s3.pid)
        times = []
        for _ in range(2):
            t0 = time.monotonic()
            status, doc = get(port, "/qz7?list-type=2&max-keys=1000")
            times.append(time.monotonic() - t0)
            if status != 200 or doc.count(b"<Contents>") != 1000:
                sys.exit("listing failed: %d %r" % (status, doc[:200]))
        sizes = set(re.findall(rb"<Size>(\d+)</Size>", doc))
        converted = len([n for n in os.listdir(cache) if n.endswith(".parquet")]) if os.path.isdir(cache) else 0
        print("LIST of 1,000 tiered objects: cold %.3f s, warm %.3f s; RSS %.1f MB idle, %.1f MB after; "
              "%d conversions; %d distinct sizes listed" % (times[0], times[1], idle, rss_mb(s3.pid), converted,
                                                            len(sizes)))
    finally:
        stop(s3)


# ---- 3. slowloris -------------------------------------------------------------------------


def slowloris(name, port, target, slow=300):
    socks = []
    stop_at = threading.Event()

    def dribble():
        for s in list(socks):
            try:
                s.send(b"X-Slow: 1\r\n")
            except OSError:
                pass

    for _ in range(slow):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % target).encode())
            socks.append(s)
        except OSError:
            break

    def keep():
        while not stop_at.wait(10):
            dribble()

    t = threading.Thread(target=keep, daemon=True)
    t.start()
    results = []
    try:
        time.sleep(12)  # past one dribble: the slow clients hold their connections
        for _ in range(5):
            t0 = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request("GET", target, headers={"Range": "bytes=0-1023"})
                status = c.getresponse().status
                c.close()
            except (OSError, http.client.HTTPException) as e:
                status = type(e).__name__
            results.append((status, time.monotonic() - t0))
            time.sleep(1)
    finally:
        stop_at.set()
        for s in socks:
            s.close()
    worst = max(r[1] for r in results)
    ok = all(r[0] in (200, 206) and r[1] < 1.0 for r in results)
    print("slowloris on %-13s %d slow connections held; legitimate requests: %s, slowest %.3f s -> %s"
          % (name, len(socks), ",".join(str(r[0]) for r in results), worst, "ok" if ok else "NOT within 1 s"))


def slow_clients(root):
    s3, s3_port = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache",
                         os.path.join(WORK, "s3cache")], CLEAN_ENV)
    cold, cold_port = start([os.path.join(BIN, "coldtier_http"), "serve", root, "--port", "0", "--cache",
                             os.path.join(WORK, "coldcache")])
    try:
        slowloris("s3_endpoint", s3_port, "/qz7/events.parquet")
        slowloris("coldtier_http", cold_port, "/events.parquet")
    finally:
        stop(s3)
        stop(cold)


# ---- 4. selects ------------------------------------------------------------------------------


def run(port, make_request, keep_alive):
    """Requests per second of CLIENTS threads for SECONDS."""
    stop_at = time.monotonic() + SECONDS
    counts = [0] * CLIENTS
    errors = []

    def client(i):
        rnd = random.Random(i)
        conn = None
        while time.monotonic() < stop_at:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            method, target, headers, body = make_request(rnd)
            try:
                conn.request(method, target, body=body, headers=headers)
                r = conn.getresponse()
                r.read()
            except (http.client.HTTPException, OSError) as e:
                errors.append(repr(e))
                conn.close()
                conn = None
                continue
            if r.status not in (200, 206):
                errors.append(r.status)
            counts[i] += 1
            if not keep_alive or r.getheader("Connection", "").lower() == "close" or r.version == 10:
                conn.close()
                conn = None

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("errors: %r" % errors[:5])
    return sum(counts) / (time.monotonic() - t0)


def selects(root, n):
    s3, s3_port = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache",
                         os.path.join(WORK, "s3cache")], CLEAN_ENV)
    cold, cold_port = start([os.path.join(BIN, "coldtier_http"), "serve", root, "--port", "0", "--cache",
                             os.path.join(WORK, "coldcache")])
    body = json.dumps({"where": {"amount": [1000, 1100]}, "select": ["id", "user"], "limit": 100000}).encode()
    narrow = json.dumps({"where": {"id": [n // 2, n // 2 + 99]}, "select": ["id", "user"]}).encode()
    try:
        get(cold_port, "/events.parquet")
        every = run(s3_port, lambda rnd: ("POST", "/qz7/events.parquet?select", {}, body), True)
        print("s3_endpoint  select, every group %9.0f req/s (16 clients)" % every)
        one = run(s3_port, lambda rnd: ("POST", "/qz7/events.parquet?select", {}, narrow), True)
        print("s3_endpoint  select, one group   %9.0f req/s" % one)
        whole = run(cold_port, lambda rnd: ("GET", "/events.parquet", {}, None), False)
        print("coldtier_http whole GET          %9.0f req/s   (selects/whole-GET %.2fx and %.2fx)"
              % (whole, every / whole, one / whole))
    finally:
        stop(s3)
        stop(cold)
    s3s, port = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache",
                       os.path.join(WORK, "s3cache"), "--access-key", ACCESS], dict(CLEAN_ENV, QZ7_S3_SECRET_KEY=SECRET))
    try:
        signed = run(port, lambda rnd: ("POST", "/qz7/events.parquet?select",
                                        sign("POST", "/qz7/events.parquet", "select", port, body), body), True)
        print("s3_endpoint  select, SigV4-signed %8.0f req/s   (signed/anonymous %.2fx)" % (signed, signed / every))
    finally:
        stop(s3s)


def main():
    root = os.path.join(WORK, "objects")
    os.makedirs(root, exist_ok=True)
    src = os.path.join(root, "events.parquet")
    n = ROWS
    pq.write_table(pa.table({
        "id": pa.array(range(n), pa.int64()),
        "user": pa.array(["user%05d" % (i * 7919 % 20000) for i in range(n)]),
        "amount": pa.array([(i * 37) % 10000 for i in range(n)], pa.int64()),
        "note": pa.array(["note, with comma %d" % (i % 97) for i in range(n)]),
    }), src, row_group_size=50000)
    r = subprocess.run([os.path.join(BIN, "coldtier_http"), "tier", root], capture_output=True, text=True,
                       env=dict(os.environ, TMPDIR=WORK))
    if r.returncode:
        sys.exit("coldtier_http tier failed: " + r.stderr)
    container = os.path.join(root, "events.parquet.qz7")
    s3, port = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache",
                      os.path.join(WORK, "s3cache")], CLEAN_ENV)
    try:
        _, object_bytes = get(port, "/qz7/events.parquet")
    finally:
        stop(s3)
    print("object: events.parquet, %d rows, served Parquet %d bytes, container %d bytes"
          % (n, len(object_bytes), os.path.getsize(container)))
    ranged_gets(root, len(object_bytes), object_bytes)
    listing(container, container + ".schema.json")
    slow_clients(root)
    selects(root, n)


if __name__ == "__main__":
    main()
