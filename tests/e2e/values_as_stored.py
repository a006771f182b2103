"""Every read path gives back the values that went in, with pyarrow as the oracle.

  values_as_stored.py BIN_DIR WORK property [--seeds N] [--first S]
  values_as_stored.py BIN_DIR WORK reproductions

property: random typed tables (integers with their extremes, full-precision and
mixed-precision doubles, NaN and infinities, dates, timestamps with and without
zone, decimals, texts with leading zeros, nulls beside empty texts, dictionary
and string_view columns) go through every read path in READ_PATHS; each must
give pyarrow's own reading of what it was given:
  - a Parquet source: pq.read_table(source), names, types and values;
  - a CSV source (qz7 compress qcolumnar): pyarrow.csv.read_csv(source) with its
    defaults, except that a quoted field is never a null (so a null stays apart
    from an empty text, as the writer keeps them);
  - DuckDB: its reading of the served Parquet equals its reading of the source,
    and so does the container attached with attach_qz7 (types and rows);
  - S3 select: each cell is the source value's CSV text, a null is JSON null.
Tables with list, struct, map or binary columns are refused by `to` with a
reason naming the column (checked on a few seeds).

A read path is one entry of READ_PATHS: a name and a function of the Case.

reproductions: one case per fault that was reported, each as its own row.
"""
import argparse
import csv
import datetime
import decimal
import http.client
import io
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv
import pyarrow.feather as feather
import pyarrow.parquet as pq

BIN = WORK = None
FAILURES = []


def run(*args, ok=True):
    r = subprocess.run([os.path.join(BIN, args[0])] + [str(a) for a in args[1:]], capture_output=True, text=True)
    if ok and r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))}: exit {r.returncode}: {r.stdout[-800:]}{r.stderr[-800:]}")
    return r


# ---- random typed tables ---------------------------------------------------------

ZONES = ["UTC", "Europe/Oslo", "America/New_York"]
WORDS = ["", "NA", "nan", "NULL", "null", "00501", "02134", "90210", "007", "a,b", 'say "hi"', "Troms\u00f8",
         "line\nbreak", " lead", "-0", "1e3", "+5", "0.10"]


def maybe_null(r, values, rate):
    return [None if r.random() < rate else v for v in values]


def gen_column(r, kind, n):
    nulls = r.choice([0, 0.1, 0.4])
    if kind == "int64":
        ext = [-2**63, 2**63 - 1, 0, -1, 1]
        return pa.array(maybe_null(r, [r.choice(ext) if r.random() < 0.2 else r.randint(-10**12, 10**12)
                                       for _ in range(n)], nulls), pa.int64())
    if kind == "small_ints":
        ty = r.choice([(pa.int8(), 7), (pa.int16(), 15), (pa.int32(), 31), (pa.uint32(), 32), (pa.uint64(), 64)])
        lo, hi = (0, 2**ty[1] - 1) if ty[0] in (pa.uint32(), pa.uint64()) else (-2**ty[1], 2**ty[1] - 1)
        return pa.array(maybe_null(r, [r.choice([lo, hi, r.randint(lo, hi)]) for _ in range(n)], nulls), ty[0])
    if kind == "double":
        def one(i):
            c = r.random()
            if c < 0.05:
                return r.choice([float("nan"), float("inf"), float("-inf"), -0.0])
            if c < 0.3:
                return round(r.uniform(-1e5, 1e5), r.randint(0, 3))  # mixed precision
            if c < 0.45:
                return i * 1.1
            if c < 0.55:
                return r.uniform(-1e-6, 1e-6) if r.random() < 0.5 else r.uniform(1e15, 1e21)
            return r.random() * 100
        return pa.array(maybe_null(r, [one(i) for i in range(n)], nulls), pa.float64())
    if kind == "date":
        return pa.array(maybe_null(r, [datetime.date(1970, 1, 1) + datetime.timedelta(days=r.randint(-20000, 40000))
                                       for _ in range(n)], nulls), pa.date32())
    if kind == "timestamp":
        unit = r.choice(["s", "ms", "us"])
        tz = r.choice([None, None] + ZONES)
        scale = {"s": 1, "ms": 1000, "us": 10**6}[unit]
        return pa.array(maybe_null(r, [r.randint(-2 * 10**9, 4 * 10**9) * scale + r.randint(0, scale - 1)
                                       for _ in range(n)], nulls), pa.timestamp(unit, tz=tz))
    if kind == "decimal":
        p = r.randint(3, 38)
        s = r.randint(0, min(p, 12))
        def one():
            digits = r.randint(1, p)
            v = r.randint(-10**digits + 1, 10**digits - 1)
            return decimal.Decimal(v).scaleb(-s)
        return pa.array(maybe_null(r, [one() for _ in range(n)], nulls), pa.decimal128(p, s))
    if kind in ("text", "large_text", "view_text", "dict_text"):
        def one():
            c = r.random()
            if c < 0.4:
                return r.choice(WORDS)
            if c < 0.7:
                return f"{r.randint(0, 99999):05d}"
            return "".join(r.choice("abcxyz ,\"'01") for _ in range(r.randint(0, 8)))
        values = maybe_null(r, [one() for _ in range(n)], nulls)
        if kind == "dict_text":
            return pa.array(values, pa.string()).dictionary_encode()
        return pa.array(values, {"text": pa.string(), "large_text": pa.large_string(),
                                 "view_text": pa.string_view()}[kind])
    raise ValueError(kind)


KINDS = ["int64", "small_ints", "double", "date", "timestamp", "decimal", "text", "large_text", "view_text",
         "dict_text"]


def random_table(seed):
    r = random.Random(seed)
    n = r.choice([1, 2, 5, 17, 40])
    ncols = r.randint(2, 6)
    cols = {}
    for i in range(ncols):
        kind = r.choice(KINDS)
        cols[f"{kind}_{i}"] = gen_column(r, kind, n)
    return pa.table(cols), r


# ---- comparisons -----------------------------------------------------------------

def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b and type(a) is type(b)


def table_problems(want, got):
    problems = []
    if got.schema.names != want.schema.names:
        return [f"names {got.schema.names} != {want.schema.names}"]
    if got.num_rows != want.num_rows:
        return [f"{got.num_rows} rows != {want.num_rows}"]
    for name in want.schema.names:
        w, g = want.column(name), got.column(name)
        if w.type != g.type:
            problems.append(f"{name}: type {g.type} != {w.type}")
            continue
        for i, (x, y) in enumerate(zip(w.to_pylist(), g.to_pylist())):
            if not same(x, y):
                problems.append(f"{name}[{i}]: {y!r} != {x!r}")
                break
    return problems


def csv_texts(table):
    """Each cell as the CSV writer renders it (None for a null)."""
    out = {}
    for name in table.column_names:
        col = table.column(name)
        if pa.types.is_string_view(col.type):
            col = col.cast(pa.string())
        buf = io.BytesIO()
        pacsv.write_csv(pa.table({name: col}), buf, pacsv.WriteOptions(include_header=False))
        texts = []
        reader = csv.reader(io.StringIO(buf.getvalue().decode(), newline=""))
        lines = list(reader)
        for value, fields in zip(col.to_pylist(), lines):
            texts.append(None if value is None else fields[0])
        # A one-column CSV writes a null as an empty line, which csv skips.
        if len(lines) != len(col):
            texts = [None if v is None else None for v in col.to_pylist()]
            nonnull = iter(line[0] for line in lines if line)
            texts = [None if v is None else next(nonnull) for v in col.to_pylist()]
        out[name] = texts
    return out


def csv_source(table, path):
    """The table as a CSV a user would hand to `qz7 compress qcolumnar`."""
    cols = [c.cast(pa.string()) if pa.types.is_string_view(c.type) else c for c in table.columns]
    pacsv.write_csv(pa.table(cols, names=table.column_names), path)


def read_csv_as_pyarrow(path):
    return pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(strings_can_be_null=True,
                                                                     quoted_strings_can_be_null=False))


# ---- servers -----------------------------------------------------------------------

class Server:
    def __init__(self, args, ready):
        self.proc = subprocess.Popen([os.path.join(BIN, args[0])] + args[1:], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if ready not in line:
            self.proc.kill()
            raise AssertionError(f"{args[0]} did not start: {line!r} {self.proc.stderr.read()}")
        self.url = line.split(" at ")[1].split()[0]
        self.host, self.port = self.url[len("http://"):].rsplit(":", 1)
        # The rest of the output (conversion reports) is drained so the
        # server never blocks on a full pipe.
        import threading
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, int(self.port), timeout=60)
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Case:
    def __init__(self, seed, table, root):
        self.seed, self.table, self.root = seed, table, root
        self.key = f"t{seed}.parquet"
        self.source = os.path.join(WORK, f"src{seed}.parquet")
        self.container = os.path.join(root, self.key + ".qz7")
        pq.write_table(table, self.source)
        self.want = pq.read_table(self.source)


# ---- read paths ------------------------------------------------------------------

def path_qcolumnar_arrow(case, env):
    src = os.path.join(WORK, f"src{case.seed}.csv")
    csv_source(case.want, src)
    out = os.path.join(WORK, f"c{case.seed}.qz7")
    run("qz7", "compress", "qcolumnar", src, out, "--quoted", "--keep-queryable")
    feather_path = out + ".feather"
    run("qz7_arrow", out, "--to", "feather", "--out", feather_path)
    return table_problems(read_csv_as_pyarrow(src), feather.read_table(feather_path))


def path_bridge_to_from(case, env):
    # `to` wrote the container (see run_cases); `from` gives the deterministic CSV back.
    out = os.path.join(WORK, f"back{case.seed}.csv")
    run("parquet_bridge", "from", case.container, out)
    buf = io.BytesIO()
    table = case.want
    cols = [c.cast(pa.string()) if pa.types.is_string_view(c.type) else c for c in table.columns]
    pacsv.write_csv(pa.table(cols, names=table.column_names), buf, pacsv.WriteOptions(include_header=False))
    with open(out, "rb") as f:
        got = f.read()
    return [] if got == buf.getvalue() else ["from: CSV differs from the source's own rendering"]


def path_bridge_arrow(case, env):
    out = case.container + ".feather"
    run("qz7_arrow", case.container, "--to", "feather", "--out", out)
    return table_problems(case.want, feather.read_table(out))


def fetch(server, path):
    status, data = server.request("GET", path)
    if status != 200:
        raise AssertionError(f"GET {path}: {status} {data[:200]!r}")
    return data


def served_problems(case, data, tag):
    served = os.path.join(WORK, f"{tag}{case.seed}.parquet")
    with open(served, "wb") as f:
        f.write(data)
    problems = [f"pyarrow: {p}" for p in table_problems(case.want, pq.read_table(served))]
    import duckdb
    con = duckdb.connect()
    want = con.execute("SELECT * FROM read_parquet(?)", [case.source]).fetch_arrow_table()
    got = con.execute("SELECT * FROM read_parquet(?)", [served]).fetch_arrow_table()
    con.close()
    problems += [f"duckdb: {p}" for p in table_problems(want, got)]
    return problems


def path_coldtier(case, env):
    return served_problems(case, fetch(env["coldtier"], "/" + case.key), "cold")


def path_s3_object(case, env):
    return served_problems(case, fetch(env["s3"], "/qz7/" + case.key), "s3")


def path_s3_select(case, env):
    status, data = env["s3"].request("POST", "/qz7/" + case.key + "?select", body=json.dumps({"limit": 100000}),
                                     headers={"Content-Type": "application/json"})
    if status != 200:
        return [f"select: {status} {data[:200]!r}"]
    ans = json.loads(data)
    if ans["columns"] != case.want.column_names:
        return [f"select columns {ans['columns']} != {case.want.column_names}"]
    want = csv_texts(case.want)
    for i, name in enumerate(case.want.column_names):
        got = [row[i] for row in ans["rows"]]
        if got != want[name]:
            return [f"select {name}: {got!r} != {want[name]!r}"]
    return []


def attached_reads(cases):
    """What attach_qz7 reads from each case's container: its DESCRIBE lines and
    its rows, every column as DuckDB's text (NULL as "NULL", fields joined by
    "|"). One process for all the cases, as the engine's start is most of a
    small read; line ends in a value are escaped so that lines stay rows."""
    args, parts = [], []
    for i, case in enumerate(cases):
        args.append(f"t{i}={case.container}")
        fields = ", ".join("coalesce(CAST(\"%s\" AS VARCHAR), 'NULL')" % c.replace('"', '""')
                           for c in case.want.column_names)
        parts.append(f"SELECT {i}, 0, column_name || '|' || column_type FROM (DESCRIBE SELECT * FROM t{i})")
        parts.append(f"SELECT {i}, 1, concat_ws('|', {fields}) FROM t{i}")
    sql = "SELECT k, part, replace(replace(replace(line, '\\', '\\\\'), chr(10), '\\n'), chr(13), '\\r') FROM (" + \
          " UNION ALL ".join(parts) + ") AS r(k, part, line)"
    reads = [([], []) for _ in cases]
    for row in run("qz7_duckdb_sql", *args, sql).stdout.split("\n")[:-1]:
        k, part, line = row.split("|", 2)
        reads[int(k)][int(part)].append(line)
    return {case.seed: read for case, read in zip(cases, reads)}


def escaped(line):
    return line.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def path_attach(case, env):
    # The container attached to DuckDB must read as DuckDB reads the source:
    # same column types, same rows (as text, in any order). The reads come
    # from one run over many cases; a case the run failed on reads alone.
    import duckdb
    con = duckdb.connect()
    src = "read_parquet('%s')" % case.source.replace("'", "''")
    want_types = con.execute(f"SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM {src})").fetchall()
    want_rows = con.execute(f"SELECT COLUMNS(*)::VARCHAR FROM {src}").fetchall()
    con.close()
    read = env.get("attached", {}).get(case.seed) or attached_reads([case])[case.seed]
    # The attachment keeps a Parquet timestamp's unit where DuckDB's Parquet
    # reader widens it to microseconds; the values are the same.
    got_types = [re.sub(r"TIMESTAMP_(MS|S|NS)\b", "TIMESTAMP", t) for t in read[0]]
    want_types = [escaped("|".join(r)) for r in want_types]
    if got_types != want_types:
        return [f"attach types {got_types!r} != {want_types!r}"]
    want = [escaped("|".join("NULL" if v is None else v for v in r)) for r in want_rows]
    if sorted(read[1]) != sorted(want):
        return [f"attach rows differ: {read[1][:5]!r} != {want[:5]!r}"]
    return []


# One entry per read path: (name, function(case, env) -> list of problems).
READ_PATHS = [
    ("qz7 compress qcolumnar + qz7_arrow", path_qcolumnar_arrow),
    ("parquet_bridge to/from", path_bridge_to_from),
    ("parquet_bridge to + qz7_arrow", path_bridge_arrow),
    ("coldtier_http Parquet (pyarrow, DuckDB)", path_coldtier),
    ("s3_endpoint Parquet (pyarrow, DuckDB)", path_s3_object),
    ("s3_endpoint select", path_s3_select),
    ("attach_qz7 in DuckDB", path_attach),
]


# Containers per attach_qz7 run: the SQL stays well within one argument's limit.
ATTACH_BATCH = 25


def with_servers(root, body):
    cache = os.path.join(WORK, "cache")
    cold = Server(["coldtier_http", "serve", root, "--port", "0", "--cache", cache + "_cold"], " at http://")
    s3 = Server(["s3_endpoint", "serve", root, "--port", "0", "--cache", cache + "_s3"], " at http://")
    try:
        return body({"coldtier": cold, "s3": s3})
    finally:
        cold.stop()
        s3.stop()


def property_test(seeds, first):
    root = os.path.join(WORK, "root")
    os.makedirs(root, exist_ok=True)
    cases = []
    refusals = 0
    for seed in range(first, first + seeds):
        table, r = random_table(seed)
        if seed % 50 == 7:
            # Columns without an exact text form: refused by name, nothing written.
            bad = r.choice([pa.array([[1]] * table.num_rows), pa.array([{"a": 1}] * table.num_rows),
                            pa.array([b"\x00"] * table.num_rows)])
            table = table.append_column("nested_or_bytes", bad)
            case = Case(seed, table, root)
            res = run("parquet_bridge", "to", case.source, case.container, ok=False)
            if res.returncode != 1 or "cannot store column 'nested_or_bytes'" not in res.stderr \
                    or os.path.exists(case.container):
                FAILURES.append(f"seed {seed}: refusal: {res.returncode} {res.stderr[-300:]}")
            refusals += 1
            continue
        case = Case(seed, table, root)
        run("parquet_bridge", "to", case.source, case.container)
        cases.append(case)

    def check_all(env):
        env["attached"] = {}
        for i in range(0, len(cases), ATTACH_BATCH):
            try:
                env["attached"].update(attached_reads(cases[i:i + ATTACH_BATCH]))
            except AssertionError:
                pass  # each case of the batch then reads alone and names its own fault
        for case in cases:
            for name, fn in READ_PATHS:
                try:
                    problems = fn(case, env)
                except Exception as e:  # a crash of a path is a failure of that path
                    problems = [f"{type(e).__name__}: {e}"]
                if problems:
                    FAILURES.append(f"seed {case.seed} {name} ({case.want.schema.types}): " + "; ".join(problems[:3]))
    with_servers(root, check_all)
    print(f"{len(cases)} tables x {len(READ_PATHS)} read paths, {refusals} refusals")


# ---- reproductions of reported faults ---------------------------------------------

def repro_doubles():
    for i, text in enumerate(["x\n0.30000000000000004\n93.7\n", "a\n619.2212591182906\n946112.914822839\n",
                              "x\n" + "".join(f"{random.Random(3).random() * 100 * k!r}\n" for k in range(1, 60)),
                              "x\n" + "".join(f"{k * 1.1!r}\n" for k in range(200)),
                              "x\n12.25\n0.30000000000000004\n100.5\n7\n"]):
        src = os.path.join(WORK, f"d{i}.csv")
        with open(src, "w") as f:
            f.write(text)
        run("qz7", "compress", "qcolumnar", src, src + ".qz7", "--keep-queryable")
        run("qz7", "decompress", src + ".qz7", src + ".back")
        with open(src + ".back") as f:
            assert f.read() == text, "restored differently"
        q = run("qz7", "query", src + ".qz7", "--eq", "0:" + text.splitlines()[1])
        assert text.splitlines()[1] in q.stdout, q.stdout


def repro_null_beside_empty():
    t = pa.table({"s": pa.array(["a", None, ""]), "n": pa.array([1, 2, 3])})
    src = os.path.join(WORK, "nulls.parquet")
    pq.write_table(t, src)
    out = os.path.join(WORK, "nulls.qz7")
    run("parquet_bridge", "to", src, out)
    run("qz7_arrow", out, "--to", "feather", "--out", out + ".feather")
    assert feather.read_table(out + ".feather")["s"].to_pylist() == ["a", None, ""]
    csv_path = os.path.join(WORK, "nulls.csv")
    pacsv.write_csv(t, csv_path)
    run("qz7", "compress", "qcolumnar", csv_path, csv_path + ".qz7", "--quoted", "--keep-queryable")
    run("qz7_arrow", csv_path + ".qz7", "--to", "feather", "--out", csv_path + ".feather")
    assert feather.read_table(csv_path + ".feather")["s"].to_pylist() == ["a", None, ""]


def served_table(key, table, path_of):
    root = os.path.join(WORK, "repro_root_" + key.split(".")[0])
    os.makedirs(root, exist_ok=True)
    src = os.path.join(WORK, key)
    pq.write_table(table, src)
    run("parquet_bridge", "to", src, os.path.join(root, key + ".qz7"))

    def body(env):
        got = []
        for server, path in path_of(key):
            data = fetch(env[server], path)
            got.append(pq.read_table(io.BytesIO(data)))
        return got
    return with_servers(root, body)


def repro_gateways_null_and_zeros():
    zips = pa.array(["00501", "02134", "90210", None]).dictionary_encode()
    t = pa.table({"zip": zips, "city": pa.array(["a", None, "", "b"])})
    for got in served_table("zips.parquet", t, lambda k: [("coldtier", "/" + k), ("s3", "/qz7/" + k)]):
        assert got.schema.field("zip").type == zips.type, got.schema
        assert got["zip"].to_pylist() == ["00501", "02134", "90210", None], got["zip"]
        assert got["city"].to_pylist() == ["a", None, "", "b"], got["city"]


def repro_bridge_types():
    t = pa.table({
        "dec": pa.array([decimal.Decimal("12345678901234567890.12"), None], pa.decimal128(22, 2)),
        "ts": pa.array([1700000000123456, None], pa.timestamp("us", tz="UTC")),
        "s": pa.array(["", None]),
        "sv": pa.array(["x", None], pa.string_view()),
        "ls": pa.array([None, "y"], pa.large_string()),
        "d256": pa.array([decimal.Decimal("-" + "9" * 38 + ".5"), None], pa.decimal256(39, 1)),
        # Amsterdam's offset was +00:19:32 in 1930: the instant keeps its seconds.
        "ams": pa.array([-1249214400000, None], pa.timestamp("ms", tz="Europe/Amsterdam")),
    })
    for got in served_table("types.parquet", t, lambda k: [("coldtier", "/" + k)]):
        assert got.schema == t.schema, got.schema
        assert got.to_pylist() == t.to_pylist(), got.to_pylist()
    for column in (pa.array([[1], None]), pa.array([{"a": 1}, None]), pa.array([b"x", None])):
        src = os.path.join(WORK, "refused.parquet")
        pq.write_table(pa.table({"ok": [1, 2], "bad": column}), src)
        r = run("parquet_bridge", "to", src, src + ".qz7", ok=False)
        assert r.returncode == 1 and "error: cannot store column 'bad' (" in r.stderr, r.stderr
        assert not os.path.exists(src + ".qz7")


def repro_select_null():
    t = pa.table({"city": pa.array(["a", None, ""]), "n": pa.array([1, None, 3])})
    root = os.path.join(WORK, "repro_root_select")
    os.makedirs(root, exist_ok=True)
    pq.write_table(t, os.path.join(WORK, "sel.parquet"))
    run("parquet_bridge", "to", os.path.join(WORK, "sel.parquet"), os.path.join(root, "sel.parquet.qz7"))

    def body(env):
        status, data = env["s3"].request("POST", "/qz7/sel.parquet?select", body="{}")
        assert status == 200, data
        return json.loads(data)["rows"]
    rows = with_servers(root, body)
    assert rows == [["a", "1"], [None, None], ["", "3"]], rows


def repro_integrity_names_no_temporary_file():
    src = os.path.join(WORK, "integ.csv")
    with open(src, "w") as f:
        f.write("a,b\n1,2\n3,4\n")
    run("qz7", "compress", "qcolumnar", src, src + ".qz7", "--keep-queryable")
    r = run("qz7", "integrity", src + ".qz7")
    assert r.stdout.startswith(src + ".qz7: integrity OK"), r.stdout
    assert "decompressed" not in r.stdout and "qz7_" not in r.stdout.replace(src, ""), r.stdout


def repro_attach_empty_beside_null():
    # Texts that look numeric ("0.10"), and a row kept verbatim for its
    # double: their empty texts stay empty through attach_qz7, nulls null.
    t = pa.table({"code": pa.array(["00501", None, "A7", ""]), "x": pa.array([6.357529460533942e+20, 1.5, None, 2.0]),
                  "s": pa.array(["", "0.10", None, "1.25"], pa.large_string())})
    src = os.path.join(WORK, "attach_nulls.parquet")
    pq.write_table(t, src)
    out = src + ".qz7"
    run("parquet_bridge", "to", src, out)
    got = run("qz7_duckdb_sql", "t=" + out, "SELECT code, s FROM t").stdout.splitlines()
    assert sorted(got) == sorted(["00501|", "NULL|0.10", "A7|NULL", "|1.25"]), got
    got = run("qz7_duckdb_sql", "t=" + out, "SELECT count(code), count(s) FROM t WHERE code = '00501' OR x IS NULL").stdout
    assert got == "2|1\n", got


REPRODUCTIONS = [
    ("ordinary doubles encode queryably", repro_doubles),
    ("qz7_arrow keeps a null apart from an empty text", repro_null_beside_empty),
    ("gateways keep leading zeros and nulls", repro_gateways_null_and_zeros),
    ("the bridge keeps decimals, zones, nulls, string_view; refuses list/struct/binary", repro_bridge_types),
    ("S3 select shows a null as null", repro_select_null),
    ("integrity names no temporary file", repro_integrity_names_no_temporary_file),
    ("attach_qz7 keeps an empty text apart from a null", repro_attach_empty_beside_null),
]


def main():
    global BIN, WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("work")
    ap.add_argument("mode", choices=["property", "reproductions"])
    ap.add_argument("--seeds", type=int, default=int(os.environ.get("QZ7_VALUES_SEEDS", "300")))
    ap.add_argument("--first", type=int, default=0)
    a = ap.parse_args()
    BIN, WORK = a.bin, a.work
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    if a.mode == "property":
        property_test(a.seeds, a.first)
    else:
        for name, fn in REPRODUCTIONS:
            try:
                fn()
                print(f"ok   {name}")
            except Exception as e:
                FAILURES.append(f"{name}: {type(e).__name__}: {e}")
                print(f"FAIL {name}")
    for f in FAILURES[:40]:
        print("FAIL: " + f)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        sys.exit(1)
    shutil.rmtree(WORK, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
