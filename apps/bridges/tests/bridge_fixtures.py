"""Fixtures and checks for the bridge tests, with pyarrow as the oracle.

  bridge_fixtures.py types DIR          write the column-type tables (Parquet snappy/zstd, ORC)
  bridge_fixtures.py edges DIR          write the one-column, zero-row and cluster tables
  bridge_fixtures.py rows DIR N         write DIR/rows.parquet with N rows of (id, name)
  bridge_fixtures.py compare SRC OUT    OUT (Parquet, IPC stream or Feather) equals SRC: names, types, values
  bridge_fixtures.py duck DIR            write flights/carriers as Parquet and CSV for the DuckDB tests
  bridge_fixtures.py frame SRC LIB COLS print SRC, columns COLS (comma-separated),
                                        as LIB (pandas or polars) renders it
"""
import datetime
import decimal
import math
import sys

import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.ipc as ipc
import pyarrow.orc as orc
import pyarrow.parquet as pq

UTC = datetime.timezone.utc


def types_table():
    n = 7
    f32 = [1.5, float("nan"), float("inf"), float("-inf"), None, -0.0, 3.4028234663852886e38]
    f64 = [0.1, float("nan"), float("inf"), float("-inf"), None, -0.0, 1e-300]
    texts = ["plain", 'say "hi"', "a,b", "line\nbreak\r\nwin", None, "gr\u00fc\u00df \u4e2d\u6587 \U0001f600", ""]
    cols = {
        "i8": pa.array([-128, 127, 0, None, 1, -1, 5], pa.int8()),
        "i16": pa.array([-32768, 32767, 0, None, 1, -1, 5], pa.int16()),
        "i32": pa.array([-2**31, 2**31 - 1, 0, None, 1, -1, 5], pa.int32()),
        "i64": pa.array([-2**63, 2**63 - 1, 0, None, 1, -1, 5], pa.int64()),
        "u8": pa.array([0, 255, 1, None, 2, 3, 4], pa.uint8()),
        "u16": pa.array([0, 65535, 1, None, 2, 3, 4], pa.uint16()),
        "u32": pa.array([0, 2**32 - 1, 1, None, 2, 3, 4], pa.uint32()),
        "u64": pa.array([0, 2**64 - 1, 1, None, 2, 3, 4], pa.uint64()),
        "f16": pa.array([1.5, float("nan"), float("inf"), None, 0.1, -2.0, 65504.0], pa.float16()),
        "f32": pa.array(f32, pa.float32()),
        "f64": pa.array(f64, pa.float64()),
        "dec": pa.array([decimal.Decimal("1.50"), decimal.Decimal("-12345678.99"), None, decimal.Decimal("0.00"),
                         decimal.Decimal("2.25"), decimal.Decimal("3.10"), decimal.Decimal("0.01")], pa.decimal128(10, 2)),
        "dec256": pa.array([decimal.Decimal("-" + "9" * 38 + ".99"), decimal.Decimal("0.00"), None, decimal.Decimal("1.50"),
                            decimal.Decimal("12345678901234567890123456789012345678.01"), decimal.Decimal("-0.01"),
                            decimal.Decimal("2.00")], pa.decimal256(40, 2)),
        "s": pa.array(texts, pa.string()),
        "ls": pa.array(texts, pa.large_string()),
        "b": pa.array([True, False, None, True, True, False, False]),
        "d32": pa.array([datetime.date(2020, 1, 2), datetime.date(1969, 12, 31), None, datetime.date(1, 1, 1),
                         datetime.date(9999, 12, 31), datetime.date(2000, 2, 29), datetime.date(1970, 1, 1)], pa.date32()),
        "ts_s": pa.array([datetime.datetime(2020, 1, 2, 3, 4, 5), None, datetime.datetime(1960, 6, 1),
                          datetime.datetime(2038, 1, 19, 3, 14, 8), datetime.datetime(2000, 1, 1),
                          datetime.datetime(2001, 1, 1), datetime.datetime(2002, 1, 1)], pa.timestamp("s")),
        "ts_us": pa.array([datetime.datetime(2020, 1, 2, 3, 4, 5, 123456), None, datetime.datetime(1960, 6, 1, 0, 0, 0, 1),
                           datetime.datetime(2038, 1, 19), datetime.datetime(2000, 1, 1),
                           datetime.datetime(2001, 1, 1), datetime.datetime(2002, 1, 1)], pa.timestamp("us")),
        "ts_ns_tz": pa.array([1577934245123456789, None, -1, 0, 1, 2, 3], pa.timestamp("ns", tz="Europe/Paris")),
        "ts_ms_utc": pa.array([1577934245123, None, -1, 0, 1, 2, 3], pa.timestamp("ms", tz="UTC")),
        "cat": pa.array(["red", "blue", None, "red", "green", "blue", "red"]).dictionary_encode(),
    }
    cols = {k: v for k, v in cols.items() if v is not None}
    assert all(len(v) == n for v in cols.values())
    return pa.table(cols)


def orc_table():
    t = types_table()
    # ORC has no unsigned integers, half floats, dictionary columns or
    # decimals past 38 digits.
    keep = [c for c in t.column_names
            if not c.startswith("u") and c not in ("cat", "f16", "dec256") and c != "ts_ms_utc" and c != "ts_ns_tz"]
    return t.select(keep)


def write_types(d):
    t = types_table()
    pq.write_table(t, f"{d}/types_snappy.parquet", compression="snappy", row_group_size=3, use_dictionary=True)
    pq.write_table(t, f"{d}/types_zstd.parquet", compression="zstd", row_group_size=2, use_dictionary=["s", "cat"])
    orc.write_table(orc_table(), f"{d}/types.orc")


def write_edges(d):
    pq.write_table(pa.table({"v": pa.array([1, None, 3], pa.int64())}), f"{d}/one_int.parquet")
    pq.write_table(pa.table({"v": pa.array(["a", None, ""], pa.string())}), f"{d}/one_text.parquet")
    pq.write_table(pa.table({"v": pa.array([None, None], pa.float64())}), f"{d}/one_nulls.parquet")
    pq.write_table(pa.table({"i": pa.array([], pa.int64()), "s": pa.array([], pa.string())}), f"{d}/zero.parquet")
    pq.write_table(pa.table({"day": pa.array([2, 1, None, 1, 2, 1], pa.int32()),
                             "region": ["b", "a", "a", "a", "a", None],
                             "seq": list(range(6))}), f"{d}/cluster.parquet")


def write_rows(d, n):
    n = int(n)
    t = pa.table({"id": pa.array(range(n), pa.int64()), "name": pa.array([f"n{i % 97}" for i in range(n)])})
    pq.write_table(t, f"{d}/rows.parquet", row_group_size=50000)


def read_any(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head[:4] == b"PAR1":
        return pq.read_table(path)
    if head[:3] == b"ORC":
        return orc.read_table(path)
    if head[:6] == b"ARROW1":
        return feather.read_table(path)
    with pa.OSFile(path, "rb") as f:
        return ipc.open_stream(f).read_all()


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def compare(src, out):
    want = read_any(src)
    got = read_any(out)
    problems = []
    if got.schema.names != want.schema.names:
        problems.append(f"names {got.schema.names} != {want.schema.names}")
    for name in want.schema.names:
        if name not in got.schema.names:
            continue
        w, g = want.column(name), got.column(name)
        if w.type != g.type:
            problems.append(f"{name}: type {g.type} != {w.type}")
            continue
        if pa.types.is_timestamp(w.type):
            w, g = w.cast(pa.int64()), g.cast(pa.int64())
        wl, gl = w.to_pylist(), g.to_pylist()
        if len(wl) != len(gl):
            problems.append(f"{name}: {len(gl)} rows != {len(wl)}")
            continue
        for i, (x, y) in enumerate(zip(wl, gl)):
            if not same_value(x, y):
                problems.append(f"{name}[{i}]: {y!r} != {x!r}")
    if problems:
        print("\n".join(problems))
        return 1
    print(f"equal: {got.num_rows} rows x {got.num_columns} cols")
    return 0


def write_duck(d):
    n = 2000
    carriers = ["AA", "DL", "UA", "WN", "B6", "AS"]
    day = [1 + i // 40 for i in range(n)]  # sorted: every row group holds a few days
    carrier = [carriers[(i * 7) % 6] for i in range(n)]
    delay = [None if i % 37 == 5 else round(((i * 7919) % 1000 - 200) / 10, 2) for i in range(n)]
    dist = [None if i in (150, 1333) else 100 + (i * 31) % 2500 for i in range(n)]
    flights = pa.table({"id": pa.array(range(n), pa.int64()), "day": pa.array(day, pa.int64()),
                        "carrier": carrier, "delay": pa.array(delay, pa.float64()),
                        "dist": pa.array(dist, pa.int64())})
    pq.write_table(flights, f"{d}/flights.parquet")
    names = pa.table({"code": carriers, "name": ["American", "Delta", "United", "Southwest", "JetBlue", "Alaska"]})
    pq.write_table(names, f"{d}/carriers.parquet")
    for t, name in ((flights, "flights"), (names, "carriers")):
        with open(f"{d}/{name}.csv", "w") as f:
            f.write(",".join(t.column_names) + "\n")
            for row in t.to_pylist():
                f.write(",".join("" if v is None else str(v) for v in row.values()) + "\n")


def frame(src, lib, cols):
    t = read_any(src).select(cols.split(","))
    if lib == "polars":
        import polars
        print(polars.from_arrow(t))
    else:
        print(t.to_pandas())
    return 0


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "types":
        write_types(sys.argv[2])
    elif cmd == "edges":
        write_edges(sys.argv[2])
    elif cmd == "rows":
        write_rows(sys.argv[2], sys.argv[3])
    elif cmd == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    elif cmd == "duck":
        write_duck(sys.argv[2])
    elif cmd == "frame":
        sys.exit(frame(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        sys.exit(f"unknown command {cmd}")
