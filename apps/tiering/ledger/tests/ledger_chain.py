#!/usr/bin/env python3
"""Independent recomputation of a hash-chained ledger, for the tests.

  ledger_chain.py verify LEDGER        -> "intact <n>" (exit 0) or "broken <line>: <why>" (exit 1)
  ledger_chain.py write LEDGER RECORDS -> appends the JSON array RECORDS as chained lines
"""
import hashlib
import json
import sys
from collections import OrderedDict


def lines_of(text):
    # Line ends: "\n", "\r\n" or a lone "\r".
    return text.replace("\r\n", "\n").replace("\r", "\n").split("\n")


def last_chain(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            kept = [l for l in lines_of(without_cut_off_tail(f.read())) if l.strip()]
    except FileNotFoundError:
        return ""
    return json.loads(kept[-1])["chain"] if kept else ""


def without_cut_off_tail(text):
    # A last line without a line end that is not JSON was cut short by an
    # interrupted write: it is no record.
    start = max(text.rfind("\n"), text.rfind("\r")) + 1
    tail = text[start:]
    if tail.strip():
        try:
            json.loads(tail)
        except ValueError:
            return text[:start]
    return text


def verify(path):
    with open(path, "rb") as f:
        raw = f.read()
    prev, n = "", 0
    for no, line in enumerate(lines_of(without_cut_off_tail(raw.decode("utf-8"))), 1):
        if not line.strip():
            continue
        try:
            obj = json.loads(line, object_pairs_hook=OrderedDict)
        except ValueError:
            return no, "not JSON"
        if not isinstance(obj, dict) or not isinstance(obj.get("chain"), str):
            return no, "no chain"
        chain = obj.pop("chain")
        body = json.dumps(obj, sort_keys=True)
        if hashlib.sha256((prev + body).encode("utf-8")).hexdigest() != chain:
            return no, "chain mismatch"
        obj["chain"] = chain
        if json.dumps(obj) != line:
            return no, "line bytes"
        prev, n = chain, n + 1
    return 0, n


def write(path, records):
    prev = last_chain(path)
    with open(path, "a", encoding="utf-8", newline="") as f:
        for rec in records:
            chain = hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode("utf-8")).hexdigest()
            line = OrderedDict(rec)
            line["chain"] = chain
            f.write(json.dumps(line) + "\n")
            prev = chain


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == "verify":
        bad, info = verify(path)
        if bad:
            print("broken %d: %s" % (bad, info))
            return 1
        print("intact %d" % info)
        return 0
    if cmd == "write":
        write(path, json.loads(sys.argv[3], object_pairs_hook=OrderedDict))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
