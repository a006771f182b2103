"""End-to-end checks of s3_endpoint with real S3 clients on 127.0.0.1.

  s3_clients.py BIN_DIR WORK SECTION

BIN_DIR holds s3_endpoint and parquet_bridge; WORK is a scratch directory.
Sections: boto3, awscli, errors, pyarrow, select, http, remote, anonymous, cli,
hive, sigv4, descriptors.
Each section starts its own gateway and stops it with Ctrl-C (SIGINT).
"""
import concurrent.futures
import datetime
import hashlib
import hmac
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import pyarrow as pa
import pyarrow.parquet as pq

BIN, WORK, SECTION = sys.argv[1], sys.argv[2], sys.argv[3]
ACCESS, SECRET = "AKIDQZ7TEST", "s3cr3t/with+chars"
BUCKET = "qz7"


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


# ---- fixtures -------------------------------------------------------------------

CITIES = ["Oslo, Norway", 'say "hi"', '"quoted"', "Bergen", "Tromsø", "a,b,c", ""]


def sales_table(n=300):
    return pa.table({
        "id": pa.array(range(n), pa.int64()),
        "city": pa.array([CITIES[i % len(CITIES)] for i in range(n)], pa.string()),
        "qty": pa.array([(i * 7) % 50 for i in range(n)], pa.int64()),
        "price": pa.array([round(i * 0.25, 2) for i in range(n)], pa.float64()),
    })


def make_root(name, objects=True):
    root = os.path.join(WORK, name)
    os.makedirs(root, exist_ok=True)
    if objects:
        src = os.path.join(WORK, "sales_source.parquet")
        pq.write_table(sales_table(), src, row_group_size=100)
        r = subprocess.run([os.path.join(BIN, "parquet_bridge"), "to", src, os.path.join(root, "sales.parquet.qz7")],
                           capture_output=True, text=True)
        check(r.returncode == 0, "parquet_bridge to: " + r.stdout + r.stderr)
        with open(os.path.join(root, "notes.txt"), "wb") as f:
            f.write(bytes(range(256)) * 4)  # 1024 bytes
        with open(os.path.join(root, ".hidden"), "w") as f:
            f.write("not an object")
        os.makedirs(os.path.join(root, "sub"), exist_ok=True)
        with open(os.path.join(root, "sub", "inner.txt"), "w") as f:
            f.write("not an object either")
    return root


class Gateway:
    """s3_endpoint serve on a free port; stopped with SIGINT."""

    def __init__(self, root, keys=True, extra=(), env=None):
        self.args = [os.path.join(BIN, "s3_endpoint"), "serve", root, "--port", "0",
                     "--cache", os.path.join(WORK, "cache")] + list(extra)
        self.env = dict(os.environ)
        self.env.pop("QZ7_S3_ACCESS_KEY", None)
        self.env.pop("QZ7_S3_SECRET_KEY", None)
        if keys:
            secret_file = os.path.join(WORK, "secret.txt")
            with open(secret_file, "w") as f:
                f.write(SECRET + "\n")
            self.args += ["--access-key", ACCESS, "--secret-key-file", secret_file]
        self.env.update(env or {})

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        self.first = self.proc.stdout.readline()
        self.second = self.proc.stdout.readline()
        if " at http://" not in self.first:
            self.proc.kill()
            fail("no start-up line: %r %s" % (self.first, self.proc.stderr.read()))
        self.url = self.first.split(" at ")[1].split(" ")[0]
        self.port = int(self.url.rsplit(":", 1)[1])
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=20)
        if exc[0] is None:
            check(self.proc.returncode == 0, "exit status %s: %s" % (self.proc.returncode, err))
            check(out == "\nstopped\n", "closing line: %r" % out)
            check(SECRET not in self.first + self.second + out + err, "secret printed")


def boto(gw, secret=SECRET):
    import boto3
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=gw.url, aws_access_key_id=ACCESS, aws_secret_access_key=secret,
                        region_name="us-east-1",
                        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                      signature_version="s3v4"))


def sign(method, path, query="", headers=None, body=b"", when=None, secret=SECRET, payload_hash=None,
         region="us-east-1", service="s3", scope_date=None):
    """SigV4 header form, written here independently of the gateway."""
    when = when or datetime.datetime.now(datetime.timezone.utc)
    amz = when.strftime("%Y%m%dT%H%M%SZ")
    day = scope_date or amz[:8]
    headers = dict(headers or {})
    headers["x-amz-date"] = amz
    headers["x-amz-content-sha256"] = payload_hash if payload_hash is not None else hashlib.sha256(body).hexdigest()
    names = sorted(h.lower() for h in headers)
    lower = {k.lower(): v for k, v in headers.items()}
    pairs = sorted(tuple(p.split("=", 1)) if "=" in p else (p, "") for p in query.split("&") if p)
    canon = "\n".join([method, path, "&".join(k + "=" + v for k, v in pairs),
                       "".join(n + ":" + " ".join(lower[n].split()) + "\n" for n in names),
                       ";".join(names), lower["x-amz-content-sha256"]])
    scope = "%s/%s/%s/aws4_request" % (day, region, service)
    sts = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (day, region, service, "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        ACCESS, scope, ";".join(names), sig)
    return headers


def request(gw, method, target, headers=None, body=b"", host=None):
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=30)
    c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    hdrs = dict(headers or {})
    if "host" not in {k.lower() for k in hdrs}:
        hdrs["Host"] = host or "127.0.0.1:%d" % gw.port
    for k, v in hdrs.items():
        c.putheader(k, v)
    if (body or method == "POST") and "content-length" not in {k.lower() for k in hdrs}:
        c.putheader("Content-Length", str(len(body)))
    c.endheaders(body if body else None)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data


def signed(gw, method, path, query="", body=b"", headers=None, **kw):
    h = {"Host": "127.0.0.1:%d" % gw.port}
    h.update(headers or {})
    h = sign(method, path, query, h, body, **kw)
    return request(gw, method, path + ("?" + query if query else ""), h, body)


def signed_chunked(gw, path, query, body, piece=1000):
    """A signed POST whose body goes out chunked, piece bytes a chunk."""
    h = sign("POST", path, query, {"Host": "127.0.0.1:%d" % gw.port}, body)
    h["Transfer-Encoding"] = "chunked"
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=30)
    c.request("POST", path + "?" + query, body=(body[i:i + piece] for i in range(0, len(body), piece)), headers=h,
              encode_chunked=True)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data


def error_code(data):
    import xml.etree.ElementTree as ET
    e = ET.fromstring(data)
    return e.findtext("Code"), e.findtext("Message")


def stats(gw):
    s, _, data = request(gw, "GET", "/_qz7/stats")
    check(s == 200, "stats status %d" % s)
    return json.loads(data)


# ---- sections -------------------------------------------------------------------------


def section_boto3():
    root = make_root("boto")
    big = os.path.join(WORK, "many")
    os.makedirs(big)
    for i in range(1050):
        with open(os.path.join(big, "k%04d.txt" % i), "w") as f:
            f.write("object %d\n" % i)
    src = pq.read_table(os.path.join(WORK, "sales_source.parquet"))
    with Gateway(root) as gw:
        s3 = boto(gw)
        listed = s3.list_objects_v2(Bucket=BUCKET)
        keys = [o["Key"] for o in listed["Contents"]]
        check(keys == ["notes.txt", "sales.parquet", "sub/inner.txt"], "keys %r" % keys)
        sizes = {o["Key"]: o["Size"] for o in listed["Contents"]}
        etags = {o["Key"]: o["ETag"] for o in listed["Contents"]}
        check(sizes["notes.txt"] == 1024, "size of notes.txt")
        # Listing converts nothing: a container never served and without a
        # record shows its own size and an ETag that is no MD5.
        container = os.path.join(root, "sales.parquet.qz7")
        check(sizes["sales.parquet"] == os.path.getsize(container) and len(etags["sales.parquet"]) != 34,
              "an unconverted container lists what is known cheaply: %r" % listed["Contents"])
        plain = 1024 + os.path.getsize(os.path.join(root, "sub", "inner.txt"))
        check(stats(gw)["materialized_known_bytes"] == plain, "nothing converted by the listing")

        whole = s3.get_object(Bucket=BUCKET, Key="sales.parquet")["Body"].read()
        # Once served, the listing tells the exact size and MD5.
        listed = s3.list_objects_v2(Bucket=BUCKET)
        sizes = {o["Key"]: o["Size"] for o in listed["Contents"]}
        etags = {o["Key"]: o["ETag"] for o in listed["Contents"]}
        check(len(whole) == sizes["sales.parquet"], "listed size equals the bytes served")
        check(etags["sales.parquet"] == '"%s"' % hashlib.md5(whole).hexdigest(), "ETag is the MD5 of the bytes")
        table = pq.read_table(pa.BufferReader(whole))
        check(table.equals(src), "GET returns the source table")

        head = s3.head_object(Bucket=BUCKET, Key="sales.parquet")
        check(head["ContentLength"] == len(whole) and head["ETag"] == etags["sales.parquet"], "HEAD")

        part = s3.get_object(Bucket=BUCKET, Key="notes.txt", Range="bytes=10-19")
        check(part["Body"].read() == (bytes(range(256)) * 4)[10:20], "ranged GET bytes")
        check(part["ContentRange"] == "bytes 10-19/1024", "Content-Range " + part["ContentRange"])
        check(part["ETag"] == etags["notes.txt"], "ranged ETag is the whole object's")

        loc = s3.get_bucket_location(Bucket=BUCKET)
        check(loc.get("LocationConstraint") == "us-east-1", "location %r" % loc)

        prefixed = s3.list_objects_v2(Bucket=BUCKET, Prefix="sal")
        check([o["Key"] for o in prefixed["Contents"]] == ["sales.parquet"], "prefix")

    with Gateway(big) as gw:
        s3 = boto(gw)
        first = s3.list_objects_v2(Bucket=BUCKET)
        check(first["IsTruncated"] and first["KeyCount"] == 1000, "first page of 1000")
        check("NextContinuationToken" in first, "truncated page carries a continuation token")
        keys = []
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, PaginationConfig={"PageSize": 400}):
            keys += [o["Key"] for o in page.get("Contents", [])]
        check(keys == ["k%04d.txt" % i for i in range(1050)], "paging gives every key once: %d" % len(keys))
        after = s3.list_objects_v2(Bucket=BUCKET, StartAfter="k1040.txt")
        check([o["Key"] for o in after["Contents"]] == ["k%04d.txt" % i for i in range(1041, 1050)], "start-after")


def section_awscli():
    import shutil
    aws = shutil.which("aws")
    if not aws:
        print("SKIP: the AWS command-line client is not installed")
        return
    root = make_root("cli_root")
    with Gateway(root) as gw:
        env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS, AWS_SECRET_ACCESS_KEY=SECRET, AWS_DEFAULT_REGION="us-east-1",
                   AWS_CONFIG_FILE=os.path.join(WORK, "aws_config"), AWS_SHARED_CREDENTIALS_FILE="/nonexistent")
        with open(env["AWS_CONFIG_FILE"], "w") as f:
            f.write("[default]\ns3 =\n    addressing_style = path\n")
        base = [aws, "--endpoint-url", gw.url]
        r = subprocess.run(base + ["s3", "ls", "s3://qz7/"], capture_output=True, text=True, env=env, timeout=120)
        check(r.returncode == 0 and "sales.parquet" in r.stdout and "notes.txt" in r.stdout, "aws s3 ls: " + r.stdout + r.stderr)
        out = os.path.join(WORK, "got.parquet")
        r = subprocess.run(base + ["s3", "cp", "s3://qz7/sales.parquet", out], capture_output=True, text=True, env=env,
                           timeout=120)
        check(r.returncode == 0, "aws s3 cp: " + r.stderr)
        check(pq.read_table(out).equals(pq.read_table(os.path.join(WORK, "sales_source.parquet"))), "aws cp table")
        r = subprocess.run(base + ["s3api", "get-object", "--bucket", "qz7", "--key", "notes.txt", "--range",
                                   "bytes=0-9", os.path.join(WORK, "part.bin")], capture_output=True, text=True,
                           env=env, timeout=120)
        check(r.returncode == 0 and open(os.path.join(WORK, "part.bin"), "rb").read() == bytes(range(10)),
              "aws s3api ranged get: " + r.stderr)
        r = subprocess.run(base + ["s3api", "head-object", "--bucket", "qz7", "--key", "notes.txt"],
                           capture_output=True, text=True, env=env, timeout=120)
        check(r.returncode == 0 and '"ContentLength": 1024' in r.stdout, "aws head-object: " + r.stdout + r.stderr)


def section_errors():
    from botocore.exceptions import ClientError
    root = make_root("errors")
    # Links that leave the root: a plain file and a container kept elsewhere.
    outside = os.path.join(WORK, "outside")
    os.makedirs(outside)
    os.rename(os.path.join(root, "sales.parquet.qz7"), os.path.join(outside, "kept.parquet.qz7"))
    os.rename(os.path.join(root, "sales.parquet.qz7.schema.json"), os.path.join(outside, "kept.parquet.qz7.schema.json"))
    os.symlink(os.path.join(outside, "kept.parquet.qz7"), os.path.join(root, "sales.parquet.qz7"))
    os.symlink(os.path.join(WORK, "sales_source.parquet"), os.path.join(root, "escape.parquet"))

    def expect(fn, status, code, message):
        try:
            fn()
        except ClientError as e:
            got = (e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"],
                   e.response["Error"].get("Message"))
            check(got == (status, code, message), "got %r, want %r" % (got, (status, code, message)))
            return
        fail("no error for %s" % code)

    with Gateway(root) as gw:
        wrong = boto(gw, secret="not the secret")
        expect(lambda: wrong.list_objects_v2(Bucket=BUCKET), 403, "AccessDenied", "signature mismatch")
        s3 = boto(gw)
        expect(lambda: s3.put_object(Bucket=BUCKET, Key="new.txt", Body=b"data"), 405, "MethodNotAllowed",
               "this gateway is a read-only cold tier")
        check(not os.path.exists(os.path.join(root, "new.txt")), "upload wrote nothing")
        expect(lambda: s3.delete_object(Bucket=BUCKET, Key="notes.txt"), 405, "MethodNotAllowed",
               "this gateway is a read-only cold tier")
        check(os.path.exists(os.path.join(root, "notes.txt")), "delete removed nothing")
        expect(lambda: s3.get_object(Bucket=BUCKET, Key="missing.parquet"), 404, "NoSuchKey", "missing.parquet")
        for key in ("escape.parquet", "sales.parquet"):
            expect(lambda: s3.get_object(Bucket=BUCKET, Key=key), 404, "NoSuchKey", key)
        listed = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET)["Contents"]]
        check(listed == ["notes.txt", "sub/inner.txt"], "links leaving the root are not listed: %r" % listed)
        s, _, data = signed(gw, "POST", "/qz7/sales.parquet", "select", body=b"{}")
        check(s == 409, "select through a link leaving the root: %d %r" % (s, data))
        expect(lambda: s3.list_objects_v2(Bucket="other"), 404, "NoSuchBucket", "other")

        # A signed header changed after signing.
        h = sign("GET", "/qz7", "list-type=2", {"Host": "127.0.0.1:%d" % gw.port, "x-amz-meta-who": "alice"})
        h["x-amz-meta-who"] = "mallory"
        s, _, data = request(gw, "GET", "/qz7?list-type=2", h)
        check((s, error_code(data)) == (403, ("AccessDenied", "signature mismatch")), "tampered header")

        now = datetime.datetime.now(datetime.timezone.utc)
        for off, want in ((901, "request time too far from server time"), (-901, "request time too far from server time"),
                          (880, None)):
            s, _, data = signed(gw, "GET", "/qz7", "location", when=now - datetime.timedelta(seconds=off))
            if want:
                check((s, error_code(data)) == (403, ("AccessDenied", want)), "%d s off: %s" % (off, data))
            else:
                check(s == 200, "%d s off is accepted" % off)

        s, _, data = request(gw, "GET", "/qz7")
        check((s, error_code(data)) == (403, ("AccessDenied", "missing SigV4 Authorization header")), "unsigned")
        s, _, data = signed(gw, "GET", "/qz7", payload_hash=hashlib.sha256(b"x").hexdigest())
        check((s, error_code(data)) == (403, ("AccessDenied", "payload hash mismatch")), "payload hash")
        s, _, data = signed(gw, "POST", "/qz7/sales.parquet", "select", body=b'{"limit": 1}',
                            payload_hash=hashlib.sha256(b"{}").hexdigest())
        check((s, error_code(data)) == (403, ("AccessDenied", "payload hash mismatch")), "select body hash")

        for key, status, code in (("a..b.parquet", 403, "AccessDenied"), ("%2E%2E", 403, "AccessDenied"),
                                  ("c:x", 403, "AccessDenied"), ("x%00y", 403, "AccessDenied"),
                                  ("dir%2Fx.parquet", 404, "NoSuchKey"), (".hidden", 404, "NoSuchKey"),
                                  ("sales.parquet.qz7.schema.json", 404, "NoSuchKey"), ("sub", 404, "NoSuchKey"),
                                  (".", 404, "NoSuchKey")):
            s, _, data = signed(gw, "GET", "/qz7/" + key)
            check((s, error_code(data)[0]) == (status, code), "key %s: %d %s" % (key, s, data))
        # Keys are paths below the root; an empty part names nothing.
        s, _, data = signed(gw, "GET", "/qz7/sub/inner.txt")
        check((s, data) == (200, b"not an object either"), "nested key: %d %r" % (s, data))
        s, _, data = signed(gw, "GET", "/qz7/sub//inner.txt")
        check((s, error_code(data)[0]) == (404, "NoSuchKey"), "empty part: %d %r" % (s, data))


def section_pyarrow():
    from pyarrow import fs
    root = make_root("pa")
    with Gateway(root) as gw:
        s3 = fs.S3FileSystem(access_key=ACCESS, secret_key=SECRET, endpoint_override="127.0.0.1:%d" % gw.port,
                             scheme="http", region="us-east-1", force_virtual_addressing=False)
        info = s3.get_file_info("qz7/sales.parquet")
        check(info.type == fs.FileType.File, "file info %r" % info)
        got = pq.read_table("qz7/sales.parquet", filesystem=s3)
        check(got.equals(pq.read_table(os.path.join(WORK, "sales_source.parquet"))), "pyarrow reads the source table")
        listed = sorted(i.path for i in s3.get_file_info(fs.FileSelector("qz7")))
        check(listed == ["qz7/notes.txt", "qz7/sales.parquet", "qz7/sub"], "pyarrow listing %r" % listed)


def sqlite_rows(sql, args=()):
    db = sqlite3.connect(":memory:")
    t = sales_table()
    db.execute("create table sales (id integer, city text, qty integer, price real)")
    db.executemany("insert into sales values (?, ?, ?, ?)", zip(*[t[c].to_pylist() for c in t.column_names]))
    return [[("" if v is None else str(v)) for v in row] for row in db.execute(sql, args)]


def select(gw, req, key="sales.parquet"):
    body = json.dumps(req).encode()
    s, h, data = signed(gw, "POST", "/qz7/" + key, "select", body=body)
    try:
        return s, h, json.loads(data)
    except ValueError:
        return s, h, data


def section_select():
    root = make_root("sel")
    with Gateway(root) as gw:
        cases = [
            ({"where": {"qty": [10, 20]}, "select": ["id", "city"]},
             "select id, city from sales where qty between 10 and 20 order by rowid"),
            ({"where": {"city": ["=", "Oslo, Norway"]}, "select": ["city", "id", "city"]},
             "select city, id, city from sales where city = 'Oslo, Norway' order by rowid"),
            ({"where": {"city": ["=", 'say "hi"'], "id": [None, 100]}, "select": ["id", "city", "qty"]},
             "select id, city, qty from sales where city = 'say \"hi\"' and id <= 100 order by rowid"),
            ({"where": {"city": ["=", '"quoted"']}, "select": [0, "city"]},
             "select id, city from sales where city = '\"quoted\"' order by rowid"),
            ({"select": ["id", "city", "qty"], "limit": 7}, "select id, city, qty from sales order by rowid limit 7"),
        ]
        for req, sql in cases:
            s, h, ans = select(gw, req)
            check(s == 200 and h["content-type"] == "application/json", "select status %d %r" % (s, ans))
            rows = [[("" if v is None else v) for v in row] for row in ans["rows"]]
            want = sqlite_rows(sql)
            check(rows == want, "select %r\n got %r\nwant %r" % (req, rows[:5], want[:5]))
            check(ans["row_count"] == len(want), "row_count")

        s, _, ans = select(gw, {})
        check(ans["columns"] == ["id", "city", "qty", "price"] and ans["row_count"] == 300 and not ans["truncated"],
              "select {}: %r" % {k: ans[k] for k in ("columns", "row_count", "truncated")})
        s, _, ans = select(gw, {"limit": 5, "select": ["id"]})
        check(ans["row_count"] == 5 and ans["truncated"] and ans["rows"] == [["0"], ["1"], ["2"], ["3"], ["4"]],
              "limit 5: %r" % ans)
        s, _, ans = select(gw, {"where": {"qty": [0, 49]}, "select": ["id"], "limit": 300})
        check(ans["row_count"] == 300 and ans["truncated"] is False, "exactly the limit is not truncated")

        bad = [({"where": {"price": 5}}, 400, "bad predicate for 'price': [lo,hi] or ['=',v]"),
               ({"where": {"price": [1, 2, 3]}}, 400, "bad predicate for 'price': [lo,hi] or ['=',v]"),
               ({"limit": "ten"}, 400, "limit must be an integer"),
               ({"limit": None}, 400, "limit must be an integer")]
        for req, status, text in bad:
            s, _, ans = select(gw, req)
            check((s, ans) == (status, {"error": text}), "bad select %r: %d %r" % (req, s, ans))
        # A predicate nesting far past any real one is refused, and serving
        # goes on (the selects below).
        deep = b'{"where": {"qty": ["=", ' + b"[" * 100000 + b"]" * 100000 + b"]}}"
        s, _, data = signed(gw, "POST", "/qz7/sales.parquet", "select", body=deep)
        check((s, error_code(data)) == (400, ("MalformedJSON", "select body")), "deep select: %d %r" % (s, data[:200]))
        s, _, ans = select(gw, {"select": ["nope"]})
        check(s == 400 and "nope" in ans["error"], "unknown column: %r" % ans)
        s, _, ans = select(gw, {}, key="notes.txt")
        check((s, ans) == (409, {"error": "object is not backed by a queryable QZ-7 file"}), "409 %r" % ans)

        before = stats(gw)
        req = {"where": {"qty": [10, 12]}, "select": ["id", "city"]}
        want = select(gw, req)[2]
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            answers = list(pool.map(lambda _: select(gw, req)[2], range(32)))
        check(all(a == want for a in answers), "32 concurrent selects give the same answer")
        after = stats(gw)
        check(after["selects"] - before["selects"] == 33, "selects counted: %r" % after)
        check(after["select_rows"] - before["select_rows"] == 33 * want["stats"]["matched"], "select_rows counted")
        check(after["pushdown_bytes_saved"] == after["select_block_bytes_total"] - after["select_bytes_read"],
              "pushdown savings")


def section_http():
    root = make_root("raw")
    with Gateway(root) as gw:
        s, h, data = request(gw, "GET", "/_qz7/ticker")
        check(s == 200 and h["content-type"] == "text/html; charset=utf-8" and b"QZ-7 savings ticker" in data, "ticker")
        st = stats(gw)
        check(list(st) == ["objects_served", "bytes_served", "selects", "select_bytes_read", "select_block_bytes_total",
                           "select_rows", "at_rest_bytes", "materialized_known_bytes", "pushdown_bytes_saved",
                           "uptime_s"], "stats keys %r" % list(st))
        check(st["at_rest_bytes"] == os.path.getsize(os.path.join(root, "sales.parquet.qz7")), "at_rest_bytes")
        for path in ("/_qz7/stats/", "/_qz7/Stats", "/_qz7/"):
            s, _, data = request(gw, "GET", path)
            check((s, error_code(data)) == (404, ("NoSuchKey", path)), "page %s" % path)
        # A page elsewhere reaching in through a rebound name.
        for path in ("/_qz7/stats", "/_qz7/ticker"):
            s, _, data = request(gw, "GET", path, host="evil.example:%d" % gw.port)
            check((s, error_code(data)) == (403, ("AccessDenied", "ticker is loopback-only")), "rebinding " + path)

        s, h, data = signed(gw, "HEAD", "/qz7/notes.txt")
        check(s == 200 and h["content-length"] == "1024" and data == b"", "HEAD")
        s, h, data = signed(gw, "GET", "/qz7/notes.txt", headers={"Range": "bytes=0-99"})
        check(s == 206 and h["content-range"] == "bytes 0-99/1024" and len(data) == 100, "range")
        s, h, data = signed(gw, "GET", "/qz7/notes.txt", headers={"Range": "bytes=-0"})
        check((s, error_code(data)) == (400, ("InvalidRange", "malformed Range")), "malformed range")
        s, h, data = signed(gw, "GET", "/qz7/notes.txt", headers={"Range": "bytes=2048-"})
        check(s == 416 and h["content-range"] == "bytes */1024", "unsatisfiable range")
        st = stats(gw)
        check(st["objects_served"] == 2 and st["bytes_served"] == 1124, "object counters %r" % st)
        # A read pinned to one version (If-Match, If-Range) never gets a
        # range of another version's bytes.
        tag = signed(gw, "HEAD", "/qz7/notes.txt")[1]["etag"]
        for hdrs, want in [({"If-Match": '"0"', "Range": "bytes=0-9"}, (412, "PreconditionFailed")),
                           ({"If-Match": '"0", ' + tag, "Range": "bytes=0-9"}, (206, 10)),
                           ({"If-Match": "*"}, (200, 1024)),
                           ({"If-Range": '"0"', "Range": "bytes=0-9"}, (200, 1024)),
                           ({"If-Range": "Thu, 01 Jan 1970 00:00:00 GMT", "Range": "bytes=0-9"}, (200, 1024)),
                           ({"If-Range": tag, "Range": "bytes=0-9"}, (206, 10))]:
            s, _, data = signed(gw, "GET", "/qz7/notes.txt", headers=hdrs)
            got = (s, error_code(data)[0] if s == 412 else len(data))
            check(got == want, "precondition %r: %r" % (hdrs, got))

        s, _, data = signed(gw, "GET", "/qz7", "max-keys=abc")
        check((s, error_code(data)) == (400, ("InvalidArgument", "max-keys")), "max-keys")
        s, _, data = signed(gw, "GET", "/qz7/sales.parquet", "select")
        check((s, error_code(data)) == (405, ("MethodNotAllowed", "select requires POST")), "select by GET")
        s, _, data = signed(gw, "POST", "/qz7/sales.parquet", "select", body=b"{nope")
        check((s, error_code(data)) == (400, ("MalformedJSON", "select body")), "select body not JSON")
        s, _, data = request(gw, "POST", "/qz7/sales.parquet")
        check((s, error_code(data)) == (405, ("MethodNotAllowed", "this gateway is a read-only cold tier")), "POST")
        # Framing faults, before any route or signature check, as error
        # documents; the connection closes after each.
        for header, want in (("Content-Length: abc", (400, ("InvalidArgument", "content-length"))),
                             ("Content-Length: +2", (400, ("InvalidArgument", "content-length"))),
                             ("Content-Length: -1", (413, ("EntityTooLarge", "select body"))),
                             ("Transfer-Encoding: gzip", (400, ("InvalidArgument", "transfer-encoding"))),
                             ("Transfer-Encoding: br, chunked", (501, ("NotImplemented", "transfer-encoding")))):
            with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as c:
                c.sendall(("POST /qz7/sales.parquet?select HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n\r\n" % header).encode())
                r = http.client.HTTPResponse(c)
                r.begin()
                s, data = r.status, r.read()
            check((s, error_code(data)) == want and r.getheader("Connection") == "close",
                  "framing %r: %d %r" % (header, s, data))
        # A chunked select body is read whole: the same answer as with a
        # length, filter included; past the bound it is refused.
        req = json.dumps({"where": {"qty": [10, 12]}, "select": ["id", "city"]}).encode()
        s, _, plain = signed(gw, "POST", "/qz7/sales.parquet", "select", body=req)
        s2, _, chunked = signed_chunked(gw, "/qz7/sales.parquet", "select", req)
        check(s == s2 == 200 and chunked == plain and 0 < json.loads(chunked)["stats"]["matched"] < 300,
              "chunked select: %d %d %r" % (s, s2, chunked[:200]))
        big = b" " * 1048576 + b"{}"
        s, _, data = signed_chunked(gw, "/qz7/sales.parquet", "select", big)
        check((s, error_code(data)) == (413, ("EntityTooLarge", "select body")), "chunked body bound: %d" % s)
        # One byte past the body bound is refused unread; exactly the bound is
        # read whole.
        s, _, data = request(gw, "POST", "/qz7/sales.parquet?select", {"Content-Length": str(1048577)})
        check((s, error_code(data)) == (413, ("EntityTooLarge", "select body")), "body bound: %d %r" % (s, data))
        s, _, data = signed(gw, "POST", "/qz7/sales.parquet", "select", body=b" " * (1048576 - 12) + b'{"limit": 1}')
        check(s == 200 and json.loads(data)["row_count"] == 1, "a body of exactly the bound: %d" % s)

        # A damaged container fails the request, not the server.
        with open(os.path.join(root, "sales.parquet.qz7"), "rb") as f:
            whole = f.read()
        with open(os.path.join(root, "broken.parquet.qz7"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        s, h, _ = signed(gw, "POST", "/qz7/broken.parquet", "select", body=b"{}")
        check(s == 500 and h.get("connection") == "close", "damaged container: %d" % s)
        s, _, _ = signed(gw, "GET", "/qz7/notes.txt")
        check(s == 200, "the server goes on after a failed request")

        # Keep-alive: two requests on one connection.
        c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
        for _ in range(2):
            c.request("GET", "/_qz7/ticker")
            r = c.getresponse()
            check(r.status == 200 and r.version == 11 and len(r.read()) > 0, "persistent connection")
        c.close()


def non_loopback_address():
    """An address of this machine that is not loopback, or nothing."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.200", 9))
            addr = s.getsockname()[0]
        except OSError:
            return None
    return None if addr.startswith("127.") else addr


def section_remote():
    addr = non_loopback_address()
    if not addr:
        print("SKIP: no non-loopback address on this machine")
        return
    root = make_root("remote")
    with Gateway(root, extra=["--host", "0.0.0.0"]) as gw:
        check("(auth=SigV4)" in gw.first, gw.first)
        for path in ("/_qz7/stats", "/_qz7/ticker", "/_qz7/anything"):
            h = sign("GET", path, "", {"Host": "%s:%d" % (addr, gw.port)})
            c = http.client.HTTPConnection(addr, gw.port, timeout=10)
            c.request("GET", path, headers=h)
            r = c.getresponse()
            data = r.read()
            check((r.status, error_code(data)) == (403, ("AccessDenied", "ticker is loopback-only")),
                  "remote client, valid signature: %s %d" % (path, r.status))
        # The same network client reads objects with its signature.
        h = sign("GET", "/qz7/notes.txt", "", {"Host": "%s:%d" % (addr, gw.port)})
        c = http.client.HTTPConnection(addr, gw.port, timeout=10)
        c.request("GET", "/qz7/notes.txt", headers=h)
        r = c.getresponse()
        check(r.status == 200 and len(r.read()) == 1024, "remote signed GET")


def section_anonymous():
    root = make_root("anon")
    with Gateway(root, keys=False) as gw:
        check("auth=OFF (anonymous, loopback only)" in gw.first, gw.first)
        s, _, data = request(gw, "GET", "/qz7/notes.txt")
        check(s == 200 and len(data) == 1024, "anonymous GET")
        s, _, data = request(gw, "GET", "/qz7/notes.txt", host="evil.example")
        check(s == 403 and error_code(data)[0] == "AccessDenied", "anonymous mode checks the Host header")
    r = subprocess.run([os.path.join(BIN, "s3_endpoint"), "serve", root, "--host", "0.0.0.0", "--port", "0",
                        "--cache", os.path.join(WORK, "cache")],
                       capture_output=True, text=True, env={k: v for k, v in os.environ.items()
                                                            if not k.startswith("QZ7_S3_")})
    check(r.returncode == 1 and "refusing to bind non-loopback host without credentials" in r.stderr and not r.stdout,
          "anonymous 0.0.0.0: %d %r" % (r.returncode, r.stderr))


def section_cli():
    root = make_root("cli", objects=False)
    exe = os.path.join(BIN, "s3_endpoint")
    clean = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_S3_")}
    for args in ([], ["serve"], ["serve", root, "--port", "x"]):
        r = subprocess.run([exe] + args, capture_output=True, text=True, env=clean)
        check(r.returncode == 2 and r.stderr and not r.stdout, "usage error for %r: %d" % (args, r.returncode))
    r = subprocess.run([exe, "serve", root, "--port", "0"], capture_output=True, text=True,
                       env=dict(clean, QZ7_S3_ACCESS_KEY="AK"))
    check(r.returncode == 1 and "access_key and secret_key must be set together" in r.stderr and not r.stdout,
          "half a key pair: %r" % r.stderr)
    with Gateway(root, keys=False, env={"QZ7_S3_ACCESS_KEY": ACCESS, "QZ7_S3_SECRET_KEY": SECRET}) as gw:
        check("(auth=SigV4)" in gw.first and gw.port != 0, gw.first)
        check("ENDPOINT '127.0.0.1:%d'" % gw.port in gw.second and "KEY_ID ..., SECRET ...," in gw.second, gw.second)
    rel = os.path.relpath(root)
    with Gateway(rel, keys=False) as gw:
        check(" over %s at " % rel in gw.first, "relative root printed as typed: " + gw.first)
    # An address already in use.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        r = subprocess.run([exe, "serve", root, "--port", str(s.getsockname()[1]), "--cache",
                            os.path.join(WORK, "cache")], capture_output=True, text=True, env=clean)
        check(r.returncode == 1 and r.stderr and not r.stdout, "port in use: %d" % r.returncode)


def duckdb_with_httpfs():
    """A DuckDB connection with its HTTP extension, or nothing."""
    try:
        import duckdb
        import duckdb_ext
    except ImportError:
        return None
    for base in duckdb_ext.__path__:
        for dirpath, _, names in os.walk(os.path.join(base, "extensions", "v" + duckdb.__version__)):
            if "httpfs.duckdb_extension" in names:
                con = duckdb.connect()
                con.execute("LOAD '%s'" % os.path.join(dirpath, "httpfs.duckdb_extension"))
                return con
    return None


def section_hive():
    """A Hive-partitioned dataset, several files per partition, tiered by
    coldtier_http tier (originals deleted), read through the gateway by
    pyarrow datasets and DuckDB with a filter: the same table as the
    source, fetching at most 1.2x the bytes of the same scan over the
    original files (served by a second gateway); `aws s3 ls` lists the
    bucket and its prefixes."""
    import pyarrow.compute as pc
    import pyarrow.dataset as ds
    from pyarrow import fs
    n = 120000
    src = pa.table({
        "year": pa.array([2022 + (i * 3 // n) for i in range(n)], pa.int32()),
        "month": pa.array([1 + (i // 7) % 3 for i in range(n)], pa.int32()),
        "id": pa.array(range(n), pa.int64()),
        "user": pa.array(["user%05d" % (i * 7919 % 20000) for i in range(n)]),
        "amount": pa.array([(i * 37) % 10000 for i in range(n)], pa.int64()),
        "note": pa.array([CITIES[i % len(CITIES)] + " %d" % (i % 97) for i in range(n)]),
    })
    original = os.path.join(WORK, "original")
    tiered = os.path.join(WORK, "tiered")
    for root in (original, tiered):
        ds.write_dataset(src, root, format="parquet", partitioning=["year", "month"], partitioning_flavor="hive",
                         max_rows_per_file=7000, max_rows_per_group=2500, min_rows_per_group=2500)
    files = sorted(os.path.relpath(os.path.join(d, f), tiered) for d, _, fs_ in os.walk(tiered) for f in fs_)
    per_partition = {}
    for f in files:
        per_partition.setdefault(os.path.dirname(f), []).append(f)
    check(len(per_partition) == 9 and min(len(v) for v in per_partition.values()) >= 2,
          "several files per partition: %r" % {k: len(v) for k, v in per_partition.items()})
    r = subprocess.run([os.path.join(BIN, "coldtier_http"), "tier", tiered], capture_output=True, text=True,
                       env=dict(os.environ, TMPDIR=WORK))
    check(r.returncode == 0 and ("tiered %d file(s)" % len(files)) in r.stdout, "tier: " + r.stdout[-300:] + r.stderr)
    check(not any(f.endswith(".parquet") for _, _, fs_ in os.walk(tiered) for f in fs_), "originals deleted")

    where = (pc.field("year") == 2023) & (pc.field("id") >= 50000) & (pc.field("id") < 52000)
    want = src.filter(where).select(["id", "user", "amount", "month"]).sort_by("id")
    sql = ("SELECT id, \"user\", amount, month FROM read_parquet('s3://qz7/**/*.parquet', hive_partitioning=true) "
           "WHERE year = 2023 AND id >= 50000 AND id < 52000 ORDER BY id")
    fetched = {}
    with Gateway(tiered) as gw, Gateway(original) as og:
        for name, g in (("tiered", gw), ("original", og)):
            s3 = fs.S3FileSystem(access_key=ACCESS, secret_key=SECRET, endpoint_override="127.0.0.1:%d" % g.port,
                                 scheme="http", region="us-east-1", force_virtual_addressing=False)
            before = stats(g)["bytes_served"]
            dataset = ds.dataset("qz7", filesystem=s3, format="parquet", partitioning="hive")
            got = dataset.to_table(filter=where, columns=["id", "user", "amount", "month"]).sort_by("id")
            check(got.equals(want), "pyarrow dataset over the %s files: %d rows, want %d" % (name, got.num_rows,
                                                                                                want.num_rows))
            fetched[("pyarrow", name)] = stats(g)["bytes_served"] - before
            con = duckdb_with_httpfs()
            if con is None:
                print("SKIP duckdb: no HTTP extension for this DuckDB")
                continue
            con.execute("SET threads=2")
            con.execute("CREATE SECRET (TYPE S3, KEY_ID '%s', SECRET '%s', ENDPOINT '127.0.0.1:%d', USE_SSL false, "
                        "URL_STYLE 'path', REGION 'us-east-1')" % (ACCESS, SECRET, g.port))
            before = stats(g)["bytes_served"]
            rows = con.execute(sql).fetchall()
            check(rows == list(zip(*[want[c].to_pylist() for c in want.column_names])),
                  "duckdb over the %s files: %d rows" % (name, len(rows)))
            fetched[("duckdb", name)] = stats(g)["bytes_served"] - before
        for engine in ("pyarrow", "duckdb"):
            if (engine, "tiered") in fetched:
                ratio = fetched[(engine, "tiered")] / fetched[(engine, "original")]
                print("%s: %d bytes fetched from the tier, %d from the originals (%.2fx)"
                      % (engine, fetched[(engine, "tiered")], fetched[(engine, "original")], ratio))
                check(ratio <= 1.2, "%s fetched %.2fx the bytes of the original scan" % (engine, ratio))

        import shutil
        aws = shutil.which("aws")
        if not aws:
            print("SKIP aws: the AWS command-line client is not installed")
            return
        env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS, AWS_SECRET_ACCESS_KEY=SECRET, AWS_DEFAULT_REGION="us-east-1",
                   AWS_CONFIG_FILE=os.path.join(WORK, "aws_config"), AWS_SHARED_CREDENTIALS_FILE="/nonexistent")
        with open(env["AWS_CONFIG_FILE"], "w") as f:
            f.write("[default]\ns3 =\n    addressing_style = path\n")
        for args, want_lines in ((["s3", "ls"], ["qz7"]),
                                 (["s3", "ls", "s3://qz7/"], ["PRE year=2022/", "PRE year=2023/", "PRE year=2024/"]),
                                 (["s3", "ls", "s3://qz7/year=2023/"], ["PRE month=1/", "PRE month=2/", "PRE month=3/"])):
            r = subprocess.run([aws, "--endpoint-url", gw.url] + args, capture_output=True, text=True, env=env,
                               timeout=120)
            check(r.returncode == 0, "aws %s: %s" % (" ".join(args), r.stderr))
            got = [line.strip() for line in r.stdout.splitlines()]
            check(all(any(line.endswith(w) for line in got) for w in want_lines) and len(got) == len(want_lines),
                  "aws %s: %r" % (" ".join(args), got))
        part = per_partition["year=2023/month=2"][0]
        r = subprocess.run([aws, "--endpoint-url", gw.url, "s3", "ls", "s3://qz7/" + part], capture_output=True,
                           text=True, env=env, timeout=120)
        check(r.returncode == 0 and part.rsplit("/", 1)[1] in r.stdout, "aws s3 ls of one object: " + r.stdout)


def raw_request(gw, lines):
    """Sends header lines as they are (a header may repeat); status and body."""
    with socket.create_connection(("127.0.0.1", gw.port), timeout=30) as c:
        c.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        f = c.makefile("rb")
        status = int(f.readline().split()[1])
        length = 0
        while True:
            line = f.readline().strip()
            if not line:
                break
            name, _, value = line.decode().partition(":")
            if name.lower() == "content-length":
                length = int(value)
        return status, f.read(length)


def section_sigv4():
    """AWS's own rules beyond the signature, each refused with AWS's code."""
    root = make_root("sigv4")
    yesterday = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)).strftime("%Y%m%d")
    with Gateway(root) as gw:
        host = {"Host": "127.0.0.1:%d" % gw.port}
        s, _, data = signed(gw, "GET", "/qz7/notes.txt", headers={"Range": "bytes=0-99"})
        check(s == 206 and len(data) == 100, "a correctly signed range: %d" % s)
        cases = [
            ("another region", dict(region="eu-west-1"), host, 400, "AuthorizationHeaderMalformed"),
            ("another service", dict(service="ec2"), host, 400, "AuthorizationHeaderMalformed"),
            ("scope date of another day", dict(scope_date=yesterday), host, 400, "AuthorizationHeaderMalformed"),
            ("empty payload hash", dict(payload_hash=""), host, 400, "InvalidArgument"),
            ("host not signed", {}, {}, 403, "AccessDenied"),
        ]
        for what, how, signed_headers, status, code in cases:
            h = sign("GET", "/qz7/notes.txt", "", signed_headers, **how)
            s, _, data = request(gw, "GET", "/qz7/notes.txt", h)
            check((s, error_code(data)[0]) == (status, code), "%s: %d %r" % (what, s, data))
        # A second Range beside the signed one cannot widen what is served.
        h = sign("GET", "/qz7/notes.txt", "", dict(host, Range="bytes=0-99"))
        lines = ["GET /qz7/notes.txt HTTP/1.1"] + ["%s: %s" % kv for kv in h.items()] + ["Range: bytes=0-"]
        s, data = raw_request(gw, lines)
        check((s, error_code(data)) == (403, ("AccessDenied", "signature mismatch")), "repeated Range: %d %r" % (s, data[:80]))


def section_descriptors():
    """More objects than file descriptors (ulimit -n 64): selects and reads
    of every object all succeed, and the statistics page still answers."""
    import resource
    import shutil
    root = make_root("fds")
    for i in range(100):
        shutil.copy(os.path.join(root, "sales.parquet.qz7"), os.path.join(root, "t%03d.parquet.qz7" % i))
        shutil.copy(os.path.join(root, "sales.parquet.qz7.schema.json"),
                    os.path.join(root, "t%03d.parquet.qz7.schema.json" % i))

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    gw = Gateway(root)
    gw.proc = subprocess.Popen(gw.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=gw.env,
                               preexec_fn=low_limit)
    gw.first = gw.proc.stdout.readline()
    gw.second = gw.proc.stdout.readline()
    check(" at http://" in gw.first, "start-up under ulimit -n 64: %r %s" % (gw.first, gw.proc.stderr.read()
                                                                              if gw.proc.poll() is not None else ""))
    gw.url = gw.first.split(" at ")[1].split(" ")[0]
    gw.port = int(gw.url.rsplit(":", 1)[1])
    try:
        for rounds in range(2):
            for i in range(100):
                s, _, ans = select(gw, {"where": {"qty": [10, 12]}, "select": ["id"], "limit": 3}, "t%03d.parquet" % i)
                check(s == 200 and ans["row_count"] == 3, "select %d under the descriptor limit: %d %r" % (i, s, ans))
        for i in range(0, 100, 7):
            s, _, data = signed(gw, "GET", "/qz7/t%03d.parquet" % i, headers={"Range": "bytes=-8"})
            check(s == 206 and data[4:] == b"PAR1", "read %d under the descriptor limit: %d" % (i, s))
        check(stats(gw)["selects"] == 200, "the statistics page answers")
    finally:
        gw.__exit__(None, None, None)


SECTIONS = {name[len("section_"):]: fn for name, fn in globals().items() if name.startswith("section_")}

if __name__ == "__main__":
    SECTIONS[SECTION]()
    print("ok")
