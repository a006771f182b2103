"""Reads a served Parquet object through HTTP range requests and compares
its table with a local Parquet file.

  http_readers.py URL SOURCE.parquet

pyarrow through a small range-reading file object (always); pyarrow through
fsspec's HTTP file system and DuckDB with its HTTP extension when those are
installed. Prints "<reader>: ok" or "<reader>: not installed" per reader and
exits 1 on the first mismatch.
"""
import io
import os
import sys
import urllib.request

import pyarrow.parquet as pq


class RangeFile(io.RawIOBase):
    """A read-only file whose every read is one HTTP range request."""

    def __init__(self, url):
        self.url = url
        self.pos = 0
        self.requests = []
        head = urllib.request.Request(url, method="HEAD")
        with urllib.request.urlopen(head) as r:
            assert r.headers["Accept-Ranges"] == "bytes", r.headers
            self.size = int(r.headers["Content-Length"])

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        return self.pos

    def seek(self, offset, whence=0):
        self.pos = {0: offset, 1: self.pos + offset, 2: self.size + offset}[whence]
        return self.pos

    def readinto(self, buf):
        n = min(len(buf), self.size - self.pos)
        if n <= 0:
            return 0
        first, last = self.pos, self.pos + n - 1
        req = urllib.request.Request(self.url, headers={"Range": f"bytes={first}-{last}"})
        with urllib.request.urlopen(req) as r:
            assert r.status == 206, r.status
            assert r.headers["Content-Range"] == f"bytes {first}-{last}/{self.size}", r.headers["Content-Range"]
            data = r.read()
        assert len(data) == n
        buf[:n] = data
        self.requests.append((first, last))
        self.pos += n
        return n


def rows(table):
    return list(zip(*[c.to_pylist() for c in table.columns]))


def main():
    url, source = sys.argv[1], sys.argv[2]
    want = pq.read_table(source)

    f = RangeFile(url)
    got = pq.ParquetFile(f).read()
    if not got.equals(want):
        print("pyarrow ranges: table differs", got, want, sep="\n")
        return 1
    # A footer read and at least one column read, never the whole object at once.
    if len(f.requests) < 2 or any(a == 0 and b == f.size - 1 for a, b in f.requests):
        print("pyarrow ranges: unexpected requests", f.requests)
        return 1
    print("pyarrow ranges: ok", len(f.requests), "requests")

    try:
        from fsspec.implementations.http import HTTPFileSystem
    except ImportError:
        print("fsspec: not installed")
    else:
        fs = HTTPFileSystem()
        with fs.open(url, mode="rb", block_size=4096) as hf:
            got = pq.read_table(hf)
        if not got.equals(want):
            print("fsspec: table differs", got, want, sep="\n")
            return 1
        print("fsspec: ok")

    try:
        import duckdb
        import duckdb_ext
    except ImportError:
        print("duckdb: not installed")
    else:
        ext = None
        for base in duckdb_ext.__path__:
            d = os.path.join(base, "extensions", "v" + duckdb.__version__)
            for dirpath, _, names in os.walk(d):
                if "httpfs.duckdb_extension" in names:
                    ext = os.path.join(dirpath, "httpfs.duckdb_extension")
        if ext is None:
            print("duckdb: not installed (no HTTP extension for", duckdb.__version__ + ")")
        else:
            con = duckdb.connect()
            con.execute("SET threads=1")
            con.execute(f"LOAD '{ext}'")
            got = con.execute(f"SELECT * FROM '{url}'").fetchall()
            if got != rows(want):
                print("duckdb: rows differ", got[:5], rows(want)[:5], sep="\n")
                return 1
            print("duckdb: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
