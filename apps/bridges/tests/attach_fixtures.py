"""Tables for the DuckDB attachment tests, with DuckDB reading the Parquet file as the oracle.

  attach_fixtures.py types DIR    write DIR/attach_types.parquet: an id and one column per kind of value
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


if __name__ == "__main__":
    if sys.argv[1] == "types":
        types(sys.argv[2])
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
