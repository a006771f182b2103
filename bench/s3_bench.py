"""Requests per second of the S3 gateway with 16 concurrent clients, beside
the cold-tier gateway serving the same objects.

  s3_bench.py BIN_DIR WORK ROWS SECONDS

Both gateways serve one directory holding a Parquet table tiered into a
container. Measured: small ranged GETs (4 KiB at random offsets) on both
gateways, and selects (a range predicate and a two-column projection) on the
S3 gateway (one predicate that every row group may match, one that the
zone maps narrow to one row group) beside whole-object GETs on the cold tier (what a client without
pushdown must fetch to answer the same question). The S3 gateway runs
anonymous on loopback so that both servers do the same work per request;
one signed run shows the cost of SigV4.

Then the connection-level part (s3_connection_load.py): 64 clients making
64 KiB ranged GETs without keep-alive on both gateways beside nginx serving the
same bytes, and a slowloris run of 300 slow connections during which a
legitimate client keeps asking.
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
import signal
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import s3_connection_load  # noqa: E402

BIN, WORK, ROWS, SECONDS = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
CLIENTS = 16
ACCESS, SECRET = "AKIDBENCH", "bench-secret"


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


def main():
    global s3_port2
    root = os.path.join(WORK, "objects")
    os.makedirs(root, exist_ok=True)
    src = os.path.join(WORK, "events.parquet")
    n = ROWS
    pq.write_table(pa.table({
        "id": pa.array(range(n), pa.int64()),
        "user": pa.array(["user%05d" % (i * 7919 % 20000) for i in range(n)]),
        "amount": pa.array([(i * 37) % 10000 for i in range(n)], pa.int64()),
        "note": pa.array(["note, with comma %d" % (i % 97) for i in range(n)]),
    }), src)
    r = subprocess.run([os.path.join(BIN, "parquet_bridge"), "to", src, os.path.join(root, "events.parquet.qz7")],
                       capture_output=True, text=True)
    if r.returncode:
        sys.exit("parquet_bridge failed: " + r.stderr)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_S3_")}
    s3, s3_port = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache",
                         os.path.join(WORK, "s3cache")], env)
    cold_exe = os.path.join(BIN, "coldtier_http")
    cold = cold_port = None
    if os.access(cold_exe, os.X_OK):
        cold, cold_port = start([cold_exe, "serve", root, "--port", "0", "--cache", os.path.join(WORK, "coldcache")])
    try:
        # Warm both caches so every figure measures serving, not the first conversion.
        c = http.client.HTTPConnection("127.0.0.1", s3_port)
        c.request("GET", "/qz7/events.parquet")
        total = len(c.getresponse().read())
        if cold_port:
            c = http.client.HTTPConnection("127.0.0.1", cold_port)
            c.request("GET", "/events.parquet")
            c.getresponse().read()

        def ranged(prefix):
            def make(rnd):
                start_at = rnd.randrange(0, max(1, total - 4096))
                return "GET", prefix + "events.parquet", {"Range": "bytes=%d-%d" % (start_at, start_at + 4095)}, None
            return make

        body = json.dumps({"where": {"amount": [1000, 1100]}, "select": ["id", "user"], "limit": 100000}).encode()

        def select(rnd):
            return "POST", "/qz7/events.parquet?select", {"Content-Type": "application/json"}, body

        # A narrow id range: the zone maps skip all but one row group.
        narrow = json.dumps({"where": {"id": [n // 2, n // 2 + 99]}, "select": ["id", "user"]}).encode()

        def select_narrow(rnd):
            return "POST", "/qz7/events.parquet?select", {"Content-Type": "application/json"}, narrow

        def signed_select(rnd):
            return "POST", "/qz7/events.parquet?select", sign("POST", "/qz7/events.parquet", "select", s3_port2, body), body

        def whole(rnd):
            return "GET", "/events.parquet", {}, None

        print("object: events.parquet, %d rows, Parquet %d bytes, container %d bytes; %d clients, %.0f s per figure"
              % (n, total, os.path.getsize(os.path.join(root, "events.parquet.qz7")), CLIENTS, SECONDS))
        s3_ranged = run(s3_port, ranged("/qz7/"), True)
        print("s3_endpoint  ranged GET 4 KiB    %9.0f req/s" % s3_ranged)
        if cold_port:
            cold_ranged = run(cold_port, ranged("/"), False)
            print("coldtier_http ranged GET 4 KiB   %9.0f req/s   (s3/coldtier %.2fx)" % (cold_ranged, s3_ranged / cold_ranged))
        else:
            print("coldtier_http not built: no cold-tier figures")
        s3_select = run(s3_port, select, True)
        print("s3_endpoint  select, every group %9.0f req/s" % s3_select)
        s3_narrow = run(s3_port, select_narrow, True)
        print("s3_endpoint  select, one group   %9.0f req/s" % s3_narrow)
        if cold_port:
            cold_whole = run(cold_port, whole, False)
            print("coldtier_http whole GET          %9.0f req/s   (selects/whole-GET %.2fx and %.2fx)"
                  % (cold_whole, s3_select / cold_whole, s3_narrow / cold_whole))

        c = http.client.HTTPConnection("127.0.0.1", s3_port)
        c.request("GET", "/qz7/events.parquet")
        data = c.getresponse().read()
        targets = [("coldtier_http", "http://127.0.0.1:%d/" % cold_port)] if cold_port else []
        targets.append(("s3_endpoint", "http://127.0.0.1:%d/qz7/" % s3_port))
        s3_connection_load.connection_load(WORK, targets, "events.parquet", data, max(2, int(SECONDS)))
        print("slowloris: %d connections sending a head line every %.0f s (reconnecting when dropped), "
              "a legitimate HEAD every 0.5 s" % (s3_connection_load.SLOW_CONNECTIONS,
                                                       s3_connection_load.SLOW_LINE_EVERY))
        if cold_port:
            s3_connection_load.slowloris("coldtier_http", cold_port, "/events.parquet")
        s3_connection_load.slowloris("s3_endpoint", s3_port, "/qz7/events.parquet")
    finally:
        stop(s3)
        if cold:
            stop(cold)

    s3s, s3_port2 = start([os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0", "--cache",
                           os.path.join(WORK, "s3cache"), "--access-key", ACCESS],
                          dict(env, QZ7_S3_SECRET_KEY=SECRET))
    try:
        signed = run(s3_port2, signed_select, True)
        print("s3_endpoint  select, SigV4-signed %8.0f req/s   (signed/anonymous %.2fx)" % (signed, signed / s3_select))
    finally:
        stop(s3s)


s3_port2 = 0
if __name__ == "__main__":
    main()
