#!/usr/bin/env python3
"""Remote pushdown of qz7_desktop: bytes a selective remote query fetches
over range requests, against downloading the whole container (curl) and
against the original table, with wall times side by side.

usage: bench/desktop_remote_bench.py [BUILD_BIN] [ROWS]   (defaults: build/bin 400000)
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bin")
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 400000
RANGE_SERVER = os.path.join(HERE, "..", "table", "remote", "tests", "range_server.py")


def main():
    work = tempfile.mkdtemp(prefix="qz7_remote_bench_")
    procs = []
    try:
        rnd = random.Random(7)
        src = os.path.join(work, "events.csv")
        with open(src, "w") as f:
            f.write("id,ts,user,amount,status\n")
            for i in range(ROWS):
                f.write("%d,%d,user%05d,%.2f,%s\n" % (i, 1700000000 + i * 3, rnd.randrange(50000),
                                                    rnd.random() * 1000, rnd.choice(["ok", "fail", "retry"])))
        out = os.path.join(work, "out")
        banner = os.path.join(work, "banner")
        with open(banner, "w") as bf:
            procs.append(subprocess.Popen([os.path.join(BIN, "qz7_desktop"), "--port", "0", "--no-browser",
                                           "--outdir", out], stdout=bf))
        while not os.path.getsize(banner):
            time.sleep(0.05)
        url = re.search(r"(http://127\.0\.0\.1:\d+)", open(banner).read()).group(1)

        def api(path, body, headers=None):
            req = urllib.request.Request(url + path, data=body, method="POST",
                                         headers=dict({"X-QZ7-Key": ""}, **(headers or {})))
            with urllib.request.urlopen(req) as r:
                return json.load(r)

        t0 = time.time()
        c = api("/api/compress", open(src, "rb").read(), {"X-Filename": "events.csv"})
        t_compress = time.time() - t0
        rs = os.path.join(work, "rs")
        os.makedirs(rs)
        procs.append(subprocess.Popen([sys.executable, RANGE_SERVER, out, rs + "/port", rs + "/log"]))
        while not os.path.exists(rs + "/port"):
            time.sleep(0.05)
        remote = "http://127.0.0.1:%s/events.csv.qz7" % open(rs + "/port").read()

        lo = ROWS // 2
        t0 = time.time()
        q = api("/api/query", json.dumps({"url": remote, "where": {"id": [lo, lo + 99]}, "limit": 200}).encode())
        t_query = time.time() - t0
        st = q["stats"]
        t0 = time.time()
        subprocess.run(["curl", "-s", "-o", os.path.join(work, "whole.qz7"), remote], check=True)
        t_curl = time.time() - t0

        print("table: %d rows, %s bytes; container %s bytes (ratio %s, codec %s)"
              % (ROWS, format(c["in_bytes"], ","), format(c["out_bytes"], ","), c["ratio"], c["codec"]))
        print("compress + verify through the API: %.2f s" % t_compress)
        print("remote query id in [%d, %d]: %d rows, %s/%s row-groups skipped"
              % (lo, lo + 99, st["matched"], st["groups_skipped"], st["total_groups"]))
        print("  fetched %s bytes over %d range requests in %.3f s"
              % (format(st["http_bytes_fetched"], ","), st["http_requests"], t_query))
        print("  whole-container download (curl): %s bytes in %.3f s"
              % (format(st["file_bytes"], ","), t_curl))
        print("  fetched / whole download: %.4f   fetched / original table: %.4f"
              % (st["http_bytes_fetched"] / st["file_bytes"], st["http_bytes_fetched"] / c["in_bytes"]))
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
