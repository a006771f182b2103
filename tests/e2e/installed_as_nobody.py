#!/usr/bin/env python3
"""Installs the build into a scratch prefix outside /root and runs the
programs there as the unprivileged user nobody, from another directory, with
a bare environment: qz7 compress/decompress/query/sql/arrow, parquet_bridge,
and coldtier_http serve and s3_endpoint serve answering one request each.

usage: installed_as_nobody.py BUILD_DIR SOURCE_DIR
Exit 77 (skipped) only when the test cannot switch users: not root, or
neither runuser nor setpriv is present.
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

SKIP = 77
BUILD, SOURCE = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def as_nobody_prefix():
    if os.geteuid() != 0:
        print("skipped: switching to nobody needs root", file=sys.stderr)
        sys.exit(SKIP)
    # setpriv runs the program in its own place (signals reach it); runuser
    # keeps a parent of its own in between.
    if shutil.which("setpriv"):
        return [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    if shutil.which("runuser"):
        return [shutil.which("runuser"), "-u", "nobody", "--"]
    print("skipped: neither runuser nor setpriv is installed", file=sys.stderr)
    sys.exit(SKIP)


NOBODY = as_nobody_prefix()


def make_parquet(path):
    # The test's own pyarrow (root's Python) writes the input; the programs
    # under test never see that Python.
    subprocess.run([sys.executable, "-c",
                    "import pyarrow as pa, pyarrow.parquet as pq, sys\n"
                    "t = pa.table({'id': list(range(1, 41)), 'name': ['n%d' % i for i in range(40)]})\n"
                    "pq.write_table(t, sys.argv[1])\n", path], check=True)


def main():
    scratch = tempfile.mkdtemp(prefix="qz7_install_", dir="/tmp")
    try:
        run_all(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        return 1
    print("installed programs ran as nobody")
    return 0


def run_all(scratch):
    os.chmod(scratch, 0o755)
    prefix = os.path.join(scratch, "prefix")
    inst = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
    if inst.returncode != 0:
        check(False, "cmake --install failed: " + inst.stdout[-2000:] + inst.stderr[-2000:])
        return
    bindir = os.path.join(prefix, "bin")
    for prog in ("qz7", "parquet_bridge", "coldtier_http", "s3_endpoint", "qz7_arrow", "qz7_sql"):
        check(os.access(os.path.join(bindir, prog), os.X_OK), "installed " + prog)
    for plugin in ("libqz7_sql.so", "libqz7_arrow.so"):
        check(os.path.exists(os.path.join(bindir, plugin)), "plug-in beside the programs: " + plugin)

    # No program or plug-in names the build tree or root's Python: not in its
    # run path, not in its read-only data.
    python_home = subprocess.run([sys.executable, "-c", "import sys; print(sys.base_prefix)"], capture_output=True,
                                 text=True).stdout.strip()
    forbidden = [os.path.realpath(BUILD), python_home]
    for name in sorted(os.listdir(bindir)):
        path = os.path.join(bindir, name)
        if os.path.islink(path) or not open(path, "rb").read(4) == b"\x7fELF":
            continue
        dyn, rodata = (subprocess.run(["readelf", flag, path], capture_output=True, text=True,
                                      errors="replace").stdout for flag in ("-d", "-p.rodata"))
        for bad in forbidden:
            check(bad not in dyn, "%s: run path names %s" % (path, bad))
            check(bad not in rodata, "%s: data names %s" % (path, bad))

    # The user's own directory, elsewhere, with the inputs.
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    shutil.copy(os.path.join(SOURCE, "tests/data/logs/dovecot.log"), os.path.join(work, "in.log"))
    with open(os.path.join(work, "t.csv"), "w") as f:
        f.write("id,name\n" + "".join("%d,n%d\n" % (i, i) for i in range(1, 41)))
    make_parquet(os.path.join(work, "t.parquet"))
    os.makedirs(os.path.join(work, "s3root"))
    with open(os.path.join(work, "s3root", "notes.txt"), "w") as f:
        f.write("hello from the bucket\n")
    nobody = pwd.getpwnam("nobody")
    for root, dirs, files in os.walk(work):
        for n in dirs + files + ["."]:
            os.chown(os.path.join(root, n), nobody.pw_uid, nobody.pw_gid)
    env = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8", "TMPDIR": work}

    def run(words, **kw):
        return subprocess.run(NOBODY + [os.path.join(bindir, words[0])] + words[1:], cwd=work, env=env,
                              capture_output=True, text=True, timeout=300, **kw)

    cases = [
        # (words, expected status, a piece the standard output must hold)
        (["qz7", "compress", "log", "in.log", "in.qz7"], 0, ""),
        (["qz7", "decompress", "in.qz7", "back.log"], 0, "decompressed -> back.log"),
        (["qz7", "compress", "qcolumnar", "t.csv", "t.qz7", "--keep-queryable"], 0, ""),
        (["qz7", "query", "t.qz7", "--eq", "name:n7"], 0, "7,n7\n"),
        (["qz7", "sql", "t.qz7", "SELECT name WHERE id = 12"], 0, "n12"),
        (["qz7", "arrow", "t.qz7", "t.arrow"], 0, "-> t.arrow  (ipc)"),
        (["parquet_bridge", "to", "t.parquet", "p.qz7"], 0, "LOSSLESS"),
    ]
    for words, status, piece in cases:
        r = run(words)
        what = " ".join(words)
        check(r.returncode == status, "%s: status %d (%s)" % (what, r.returncode, r.stderr.strip()))
        check(piece in r.stdout, "%s: output %r lacks %r" % (what, r.stdout, piece))
    check(open(os.path.join(work, "back.log"), "rb").read() ==
          open(os.path.join(work, "in.log"), "rb").read(), "restored log equals the original")
    check(os.path.getsize(os.path.join(work, "t.arrow")) > 0, "arrow file written")

    # Each gateway answers one request, then stops on an interrupt.
    os.makedirs(os.path.join(work, "cold"))
    shutil.copy(os.path.join(work, "p.qz7"), os.path.join(work, "cold", "sales.parquet.qz7"))
    os.chown(os.path.join(work, "cold"), nobody.pw_uid, nobody.pw_gid)
    os.chown(os.path.join(work, "cold", "sales.parquet.qz7"), nobody.pw_uid, nobody.pw_gid)
    servers = [
        (["coldtier_http", "serve", "cold", "--port", "0", "--cache", os.path.join(work, "cache1")],
         "/sales.parquet", lambda body: body[:4] == b"PAR1" and body[-4:] == b"PAR1"),
        (["s3_endpoint", "serve", "s3root", "--port", "0", "--cache", os.path.join(work, "cache2")],
         "/qz7/notes.txt", lambda body: body == b"hello from the bucket\n"),
    ]
    for words, path, good in servers:
        proc = subprocess.Popen(NOBODY + [os.path.join(bindir, words[0])] + words[1:], cwd=work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            first = proc.stdout.readline()
            m = re.search(r"http://127\.0\.0\.1:(\d+)", first)
            check(m is not None, "%s: start-up line %r (%s)" % (words[0], first, "" if m else proc.stderr.read()))
            if not m:
                continue
            with urllib.request.urlopen("http://127.0.0.1:%s%s" % (m.group(1), path), timeout=60) as reply:
                check(reply.status == 200, "%s: status %d" % (words[0], reply.status))
                check(good(reply.read()), "%s: body of %s" % (words[0], path))
        except OSError as e:
            check(False, "%s: request failed: %s" % (words[0], e))
        finally:
            os.killpg(proc.pid, signal.SIGINT)
            try:
                proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
            check(proc.returncode == 0, "%s: exit status %s after the interrupt" % (words[0], proc.returncode))


if __name__ == "__main__":
    sys.exit(main())
