#!/usr/bin/env python3
"""Writes a larger NDJSON file of GitHub-style event records from the sample
records, varied so that it looks like a real event stream rather than copies.

usage: gen_github_events.py OUTPUT [MEGABYTES] [SAMPLE]

Each written record is a sample record with: its logins and repository names
replaced (consistently, URLs included) by names drawn from pools of
thousands; every 40-digit hex hash replaced by a fresh random one; actor and
org ids redrawn with their avatar URLs following; a fresh increasing event id
and a creation time that moves forward. Lines stay in compact form.
"""
import json
import os
import random
import re
import string
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SAMPLE = os.path.join(HERE, "..", "tests", "data", "ndjson", "github-events-100.ndjson")
AVATAR = "https://avatars.githubusercontent.com/u/"
SHA = re.compile(r"\b[0-9a-f]{40}\b")


def word(rng, lo, hi):
    return "".join(rng.choice(string.ascii_lowercase + string.digits) for _ in range(rng.randint(lo, hi)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out_path = sys.argv[1]
    target = int(float(sys.argv[2]) * 1_000_000) if len(sys.argv) > 2 else 16_000_000
    sample = sys.argv[3] if len(sys.argv) > 3 else DEFAULT_SAMPLE
    lines = [l for l in open(sample, encoding="utf-8").read().split("\n") if l]
    rng = random.Random(2024)
    users = [(word(rng, 4, 14), rng.randrange(1, 160_000_000)) for _ in range(20000)]
    orgs = [(word(rng, 4, 12) + "-org", rng.randrange(1, 160_000_000)) for _ in range(2000)]
    repos = [rng.choice(users + orgs)[0] + "/" + word(rng, 3, 18) for _ in range(30000)]
    written, event_id, t = 0, 30_000_000_000, 1_704_067_200
    with open(out_path, "w", encoding="utf-8", newline="\n") as out:
        while written < target:
            src = json.loads(rng.choice(lines))
            text = json.dumps(src, separators=(",", ":"), ensure_ascii=False)
            # Names first (longest first, so owner/name goes before owner).
            swaps = []
            if isinstance(src.get("repo"), dict) and src["repo"].get("name"):
                swaps.append((src["repo"]["name"], rng.choice(repos)))
            actor = org = None
            if isinstance(src.get("actor"), dict) and src["actor"].get("login"):
                actor = rng.choice(users)
                swaps.append((src["actor"]["login"], actor[0]))
            if isinstance(src.get("org"), dict) and src["org"].get("login"):
                org = rng.choice(orgs)
                swaps.append((src["org"]["login"], org[0]))
            for old, new in sorted(swaps, key=lambda s: -len(s[0])):
                text = text.replace(old, new)
            for sha in set(SHA.findall(text)):
                text = text.replace(sha, "%040x" % rng.getrandbits(160))
            rec = json.loads(text)
            for who, pick in (("actor", actor), ("org", org)):
                obj = rec.get(who)
                if pick and isinstance(obj, dict) and isinstance(obj.get("id"), int):
                    derivable = obj.get("avatar_url") == AVATAR + str(obj["id"]) + "?"
                    obj["id"] = pick[1]
                    if derivable:
                        obj["avatar_url"] = AVATAR + str(pick[1]) + "?"
            event_id += rng.randrange(1, 40)
            t += rng.randrange(0, 3)
            if "id" in rec:
                rec["id"] = str(event_id)
            if "created_at" in rec:
                rec["created_at"] = "%04d-%02d-%02dT%02d:%02d:%02dZ" % time_parts(t)
            line = json.dumps(rec, separators=(",", ":"), ensure_ascii=False)
            out.write(line + "\n")
            written += len(line.encode("utf-8")) + 1
    print("%s: %d bytes" % (out_path, written))


def time_parts(t):
    import datetime
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return d.year, d.month, d.day, d.hour, d.minute, d.second


if __name__ == "__main__":
    main()
