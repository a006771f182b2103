"""Tables for the DuckDB attachment tests, with DuckDB reading the Parquet file as the oracle.

  attach_fixtures.py types DIR    write DIR/attach_types.parquet: an id and one column per kind of value
  attach_fixtures.py many DIR     write DIR/attach_many.parquet: 12,000 rows of repeated texts and plain numbers
  attach_fixtures.py decimals DIR write DIR/exact.parquet (decimals exact at one place) and DIR/finer.parquet
"""
import datetime
import decimal
import sys

import pyarrow as pa
import pyarrow.parquet as pq


def types(d):
    nan, inf = float("nan"), float("inf")
    cols = {
        "id": pa.array(range(12), pa.int64()),
        "i64": pa.array([-2**63, 2**63 - 1, 0, None, 1, -1, 7, 7, 8, None, 10, 11], pa.int64()),
        "i32": pa.array([-2**31, 2**31 - 1, 0, None, 1, -1, 5, 6, 7, 8, 9, 10], pa.int32()),
        "u64": pa.array([0, 2**64 - 1, 1, None, 2, 3, 4, 5, 6, 7, 8, 9], pa.uint64()),
        "f64": pa.array([0.1, nan, inf, -inf, None, -0.0, 1e-300, 0.30000000000000004, 619.2212591182906,
                         946112.914822839, 1.7976931348623157e308, 2.5], pa.float64()),
        "dec": pa.array([decimal.Decimal(x) if x else None for x in
                         ["1.50", "-12345678.99", None, "0.00", "2.25", "3.10", "0.01", "99999999.99", "-0.01",
                          "7.00", "8.50", "9.99"]], pa.decimal128(10, 2)),
        # Leading zeros in the first row groups, letters in a later one.
        "code": ["00007", "00008", "00009", "01234", "00000", "0", "A7", "B8", "007", "", None, "7"],
        "s": ["a", None, "", 'say "hi"', "x,y", "line\nbreak", "", None, "z", " ", "", "end"],
        "d32": pa.array([datetime.date(2020, 1, 2), datetime.date(1969, 12, 31), None, datetime.date(1, 1, 1),
                         datetime.date(9999, 12, 31), datetime.date(2000, 2, 29), datetime.date(1970, 1, 1),
                         datetime.date(2024, 6, 30), None, datetime.date(1999, 1, 1), datetime.date(2001, 1, 1),
                         datetime.date(2002, 2, 2)], pa.date32()),
        "ts_s": pa.array([datetime.datetime(2020, 1, 2, 3, 4, 5), None, datetime.datetime(1960, 6, 1),
                          datetime.datetime(2038, 1, 19, 3, 14, 8)] + [datetime.datetime(2000, 1, 1, i) for i in range(8)],
                         pa.timestamp("s")),
        "ts_us": pa.array([datetime.datetime(2020, 1, 2, 3, 4, 5, 123456), None,
                           datetime.datetime(1960, 6, 1, 0, 0, 0, 1)] + [datetime.datetime(2001, 1, 1, 0, i) for i in range(9)],
                          pa.timestamp("us")),
        "ts_utc": pa.array([1577934245123, None, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8], pa.timestamp("ms", tz="UTC")),
        "b": pa.array([True, False, None, True, True, False, False, True, None, False, True, True]),
    }
    pq.write_table(pa.table(cols), f"{d}/attach_types.parquet")


def many(d):
    # Groups of 3,000 rows (more than one DuckDB vector): texts drawn from a
    # few (one longer than DuckDB keeps inline), numbers that fit their
    # types; the last group holds missing and empty texts, the first the
    # integer extremes.
    n = 12000
    names = ["north", "south", "a region named longer than twelve", "east", "west"]
    cat = [names[(i * 7) % 5] for i in range(n)]
    for i in range(9000, n, 13):
        cat[i] = None if i % 2 else ""
    qty = [(i * 37) % 1000 - 500 for i in range(n)]
    qty[2000], qty[2001] = -2**31, 2**31 - 1
    u32 = [(i * 7919) % 100000 for i in range(n)]
    u32[2002] = 2**32 - 1
    cols = {
        "id": pa.array(range(n), pa.int64()),
        "cat": pa.array(cat, pa.string()),
        "note": pa.array(["n%d" % i for i in range(n)], pa.string()),
        "qty": pa.array(qty, pa.int32()),
        "small": pa.array([(i % 600) - 300 for i in range(n)], pa.int16()),
        "u32": pa.array(u32, pa.uint32()),
        "amt": pa.array([decimal.Decimal((i * 7907) % 2000000 - 1000000).scaleb(-2) for i in range(n)],
                        pa.decimal128(12, 2)),
        "f": pa.array([i * 0.25 - 100 for i in range(n)], pa.float64()),
    }
    pq.write_table(pa.table(cols), f"{d}/attach_many.parquet")


def decimals(d):
    exact = ["1.50", "-2.20", None, "0.00", "12345678.90", "-0.10"]
    cols = lambda vals: {"id": pa.array(range(len(vals)), pa.int64()),
                         "amt": pa.array([decimal.Decimal(x) if x else None for x in vals], pa.decimal128(12, 2))}
    pq.write_table(pa.table(cols(exact)), f"{d}/exact.parquet")
    pq.write_table(pa.table(cols(["1.50", "2.25"])), f"{d}/finer.parquet")


if __name__ == "__main__":
    if sys.argv[1] == "types":
        types(sys.argv[2])
    elif sys.argv[1] == "many":
        many(sys.argv[2])
    elif sys.argv[1] == "decimals":
        decimals(sys.argv[2])
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
