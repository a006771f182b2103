#!/usr/bin/env python3
"""Delta tables written by the independent `deltalake` writer, for the tests.

  delta_fixtures.py check                 exit 0 when deltalake can be imported
  delta_fixtures.py history DIR           adds, removes, re-adds, percent-encoded partitions;
                                          prints deltalake's active file paths as a JSON list
  delta_fixtures.py types DIR             one table per column type under DIR; prints their names
  delta_fixtures.py checkpoint DIR        four commits with a checkpoint after the third, whose JSON
                                          commits are then cleaned up; prints deltalake's active paths
  delta_fixtures.py generate DIR MB       a table of about MB megabytes of Parquet (bench)
  delta_fixtures.py read DIR...           each table's rows as one line of canonical JSON (see read_rows)
"""
import datetime
import decimal
import json
import os
import sys

import pyarrow as pa
import pyarrow.parquet as pq


def dl():
    import deltalake
    return deltalake


def history(root):
    w = dl().write_deltalake
    schema = pa.schema([("id", pa.int64()), ("part", pa.string()), ("v", pa.float64()), ("s", pa.string())])
    t = pa.table({
        "id": [1, 2, 3, 4],
        "part": ["a b", "c/d", "e%f", "caf\u00e9"],
        "v": [1.5, None, -2.25, 1e-05],
        "s": ["x,y", "quote\"d", "line\nbreak", "caf\u00e9 \U0001f600"],
    }, schema=schema)
    w(root, t, partition_by=["part"])                          # v0: four files
    w(root, t.slice(0, 2), mode="overwrite", partition_by=["part"])  # v1: all removed, two re-added
    w(root, t.slice(2, 2), mode="append", partition_by=["part"])     # v2: two more
    w(root, t.slice(3, 1), mode="append", partition_by=["part"])     # v3: a second file in one partition
    dt = dl().DeltaTable(root)
    print(json.dumps(sorted(u.replace("file://", "") for u in dt.file_uris())))


TYPES = {
    "int8": (pa.int8(), [1, -128, 127, None]),
    "int16": (pa.int16(), [1, -32768, 32767, None]),
    "int32": (pa.int32(), [1, -2**31, 2**31 - 1, None]),
    "int64": (pa.int64(), [1, -2**63, 2**63 - 1, None]),
    "float32": (pa.float32(), [1.5, -0.1, 3.4e38, None]),
    "float64": (pa.float64(), [0.1, -1e-300, 1.7976931348623157e308, None]),
    "float64_nan": (pa.float64(), [float("nan"), 1.0, float("inf"), None]),
    "bool": (pa.bool_(), [True, False, None, True]),
    "string": (pa.string(), ["plain", "comma,quote\"nl\ncr\r", "caf\u00e9 \U0001f600", None]),
    "string_empty": (pa.string(), ["", "x", "", None]),
    "binary": (pa.binary(), [b"\x00\xff", b"abc", b"", None]),
    "date": (pa.date32(), [datetime.date(2024, 2, 29), datetime.date(1, 1, 1), datetime.date(9999, 12, 31), None]),
    "timestamp_utc": (pa.timestamp("us", tz="UTC"),
                      [datetime.datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=datetime.timezone.utc), None,
                       datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc),
                       datetime.datetime(2038, 1, 19, 3, 14, 8, tzinfo=datetime.timezone.utc)]),
    "timestamp_ntz": (pa.timestamp("us"), [datetime.datetime(2024, 1, 2, 3, 4, 5, 1), None,
                                           datetime.datetime(1900, 1, 1), datetime.datetime(2100, 1, 1)]),
    "decimal": (pa.decimal128(12, 3), [decimal.Decimal("123456789.123"), decimal.Decimal("-0.001"), None,
                                       decimal.Decimal("0.000")]),
    "list_int": (pa.list_(pa.int64()), [[1, 2], [], None, [3]]),
    "struct": (pa.struct([("a", pa.int64()), ("b", pa.string())]),
               [{"a": 1, "b": "x"}, None, {"a": None, "b": "y"}, {"a": 2, "b": None}]),
}


def types(root):
    names = []
    for name, (typ, values) in TYPES.items():
        t = pa.table({"k": pa.array(range(len(values)), pa.int64()), "c": pa.array(values, typ)})
        dl().write_deltalake(os.path.join(root, name), t)
        names.append(name)
    print(json.dumps(names))


def checkpoint(root):
    for i in range(3):
        t = pa.table({"id": pa.array([i, i + 10], pa.int64()), "s": ["a%d" % i, "b"]})
        dl().write_deltalake(root, t, mode="append")
    dl().DeltaTable(root).create_checkpoint()
    dl().write_deltalake(root, pa.table({"id": pa.array([99], pa.int64()), "s": ["late"]}), mode="append")
    # What log clean-up leaves: the commits up to the checkpoint are gone.
    for v in range(3):
        os.remove(os.path.join(root, "_delta_log", "%020d.json" % v))
    dt = dl().DeltaTable(root)
    print(json.dumps(sorted(u.replace("file://", "") for u in dt.file_uris())))


def generate(root, mb):
    # Log-like rows (ids, times, a few levels and hosts, skewed latencies,
    # request paths); each commit adds one data file of ROWS rows.
    import numpy as np
    rng = np.random.default_rng(7)
    rows = 500_000
    target = mb * 1024 * 1024
    levels = np.array(["INFO", "WARN", "ERROR", "DEBUG"])
    hosts = np.array(["web-%02d" % i for i in range(40)])
    written, i = 0, 0
    while written < target:
        base = i * rows
        ids = np.arange(base, base + rows, dtype=np.int64)
        t = pa.table({
            "id": ids,
            "ts": pa.array(1_700_000_000_000_000 + ids * 1000 + rng.integers(0, 999, rows), pa.timestamp("us")),
            "level": pa.array(levels[rng.choice(4, rows, p=[0.7, 0.15, 0.05, 0.1])]),
            "host": pa.array(hosts[rng.integers(0, 40, rows)]),
            "latency_ms": np.round(rng.lognormal(3, 1, rows), 3),
            "status": rng.choice(np.array([200, 200, 200, 204, 301, 404, 500], dtype=np.int32), rows),
            "path": pa.array(np.char.add("/api/v1/items/", rng.integers(0, 100000, rows).astype(str))),
        })
        dl().write_deltalake(root, t, mode="append")
        i += 1
        written = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs
                      if f.endswith(".parquet") and "_delta_log" not in d)
    print(written)


def canonical(v):
    if isinstance(v, float) and v != v:
        return "NaN"
    if isinstance(v, (bytes, bytearray)):
        return "b:" + v.hex()
    if isinstance(v, (datetime.date, datetime.datetime, decimal.Decimal)):
        return repr(v)
    if isinstance(v, dict):
        return {k: canonical(x) for k, x in v.items()}
    if isinstance(v, list):
        return [canonical(x) for x in v]
    return v


def read_rows(root):
    """The table as the deltalake reader resolves it: its active files and
    their partition values from the log, each file read by its own footer
    (a rehydrated file holds the same values, not the byte count that the
    log records, so the log's size hint cannot be used)."""
    from urllib.parse import unquote
    actions = pa.table(dl().DeltaTable(root).get_add_actions(flatten=True)).to_pydict()
    rows, types = [], set()
    for i, rel in enumerate(actions["path"]):
        parts = {k[len("partition."):]: actions[k][i] for k in actions if k.startswith("partition.")}
        t = pq.read_table(os.path.join(root, unquote(rel)))
        types.add(str(t.schema))
        for r in t.to_pylist():
            r.update(parts)
            rows.append(canonical(r))
    rows.sort(key=lambda r: json.dumps(r, sort_keys=True, default=str))
    return json.dumps({"types": sorted(types), "rows": rows}, sort_keys=True, default=str)


def main():
    cmd = sys.argv[1]
    if cmd == "check":
        dl()
        return 0
    root = sys.argv[2]
    if cmd == "history":
        history(root)
    elif cmd == "types":
        types(root)
    elif cmd == "checkpoint":
        checkpoint(root)
    elif cmd == "generate":
        generate(root, int(sys.argv[3]))
    elif cmd == "read":
        for d in sys.argv[2:]:
            print(read_rows(d))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
