#!/bin/sh
# Size, memory and time of the dicom and embed codecs against general-purpose
# peers (xz -9e, bzip2 -9, zstd -19 --long, brotli -q 11) run side by side,
# on each data set given (by default tests/data and the wide set
# tests/data/wide). Prints one line per file and, per set, whether each goal
# holds:
#   DICOM, uncompressed pixels (native, also deflated)  qz7 <= 0.80 x best peer
#   DICOM, encapsulated pixels (JPEG, JPEG-LS, JPEG 2000, RLE, ...)
#                                   qz7 <= best peer, and restored exactly
#   arrays (.npy, files of 4 KB and more)   qz7 <= 0.85 x best peer
#   every file    peak memory of compress <= 3 x input + 64 MB
#   files over 1 MB   compress <= 1.0 x xz -9e -T1, decompress <= 1.5 x xz -d
#                     (the qz7 program against the xz program: medians over
#                     pairs of runs taken in turn, as the other benches time
#                     them; the codec in process is printed beside)
# Every file must restore exactly (any difference stops the bench).
#
# The wide set's DICOM files are split in two halves, alternate files in
# the sorted order of their paths below wide/dicom: the development half
# (1st, 3rd, ...) that the codec was tuned on, and the check half (2nd,
# 4th, ...) that it was only measured on. As the set stands:
#   development: nibabel/siemens_dwi_1000.dcm, pydicom-data/MR2_J2KR.dcm,
#                pydicom-data/US1_UNCR.dcm, pydicom-data/gdcm-US-ALOKA-16.dcm,
#                pydicom/image_dfl.dcm
#   check:       pydicom-data/JPEG-LL.dcm, pydicom-data/OBXXXX1A.dcm,
#                pydicom-data/emri_small_big_endian.dcm, pydicom-data/liver.dcm,
#                pydicom/rtdose.dcm
# Both halves are reported, each on its own line.
#
# Two generated images (the first real CT slice scaled up with noise, one
# 512 x 512 frame and eight 256 x 256 frames) and two generated 8 MiB
# arrays (a random walk of float64, whose low bytes are noise, and a float32
# image of a wave and noise, whose values are also short decimals) are
# judged on memory and time only: their content is not a real modality's or
# measurement's.
#
# usage: bench/image_array_bench.sh [BUILD_DIR] [DATA_DIR ...]
#   BUILD_DIR default ./build (needs bin/qz7, bin/domain_codec_probe and the codec plug-ins)
#   DATA_DIR  default tests/data and tests/data/wide (reads DATA_DIR/dicom/**/*.dcm,
#             DATA_DIR/npy/**/*.npy; tests/data's own folders never include wide/)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../build}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- "$HERE/../tests/data" "$HERE/../tests/data/wide"
QZ7="$BUILD/bin/qz7"
[ -x "$QZ7" ] || { echo "missing $QZ7 (build targets qz7 dicom_codec embed_codec)" >&2; exit 1; }
[ -x "$BUILD/bin/domain_codec_probe" ] || { echo "missing $BUILD/bin/domain_codec_probe (build target domain_codec_probe)" >&2; exit 1; }
for tool in xz bzip2 zstd brotli; do
  command -v $tool >/dev/null || { echo "missing $tool (see scripts/setup.sh)" >&2; exit 1; }
done
PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$QZ7" "$@" <<'PY'
import array, math, os, random, shutil, struct, subprocess, sys, tempfile, time

from benchlib import paired

qz7, sets = sys.argv[1], sys.argv[2:]
probe = os.path.join(os.path.dirname(qz7), "domain_codec_probe")
work = tempfile.mkdtemp()
REPEAT = 5  # five runs (pairs for the programs) for every timing (small files: start-up dominates)
QUICK, QUICK_REPEAT = 0.05, 25  # runs under 50 ms: up to 25, as a busy machine's noise swamps them
MB = 1 << 20

# Every timed run of either side writes new files: the outputs of the run
# before (its stdout file and the files in fresh) are removed first, outside
# the timing, since replacing a file costs the file system more than
# writing a new one.
def run(cmd, out=None, fresh=()):
    best = None
    for k in range(QUICK_REPEAT):
        if k >= REPEAT and best >= QUICK: break
        for p in tuple(fresh) + ((out,) if out else ()):
            if os.path.exists(p): os.remove(p)
        t = time.perf_counter()
        with open(out or os.devnull, "wb") as f:
            subprocess.run(cmd, stdout=f, stderr=subprocess.DEVNULL, check=True)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best

def size(p):
    return os.path.getsize(p)

# Sizes of the peers, and the time of xz -9e -T1 (the one the time goal
# is judged against).
def peers(path):
    out = {}
    for name, cmd in [("xz", ["xz", "-9e", "-T1", "-c", path]), ("bzip2", ["bzip2", "-9", "-c", path]),
                      ("zstd", ["zstd", "-19", "--long", "-q", "-c", path]), ("brotli", ["brotli", "-q", "11", "-c", path])]:
        dst = os.path.join(work, "peer." + name)
        if name == "xz":
            t = run(cmd, dst)
        else:
            with open(dst, "wb") as f:
                subprocess.run(cmd, stdout=f, check=True)
            t = None
        out[name] = (size(dst), t)
    return out

# ---- DICOM: which files hold encapsulated pixel data ----------------------
NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"}
LONG = {b"OB", b"OD", b"OF", b"OL", b"OV", b"OW", b"SQ", b"SV", b"UC", b"UN", b"UR", b"UT", b"UV"}

def transfer_syntax(d):
    pos = 132 if d[128:132] == b"DICM" else 0
    while pos + 8 <= len(d) and struct.unpack_from("<H", d, pos)[0] == 2:
        e, vr = struct.unpack_from("<H", d, pos + 2)[0], d[pos + 4:pos + 6]
        if vr in LONG:
            n, v = struct.unpack_from("<I", d, pos + 8)[0], pos + 12
        else:
            n, v = struct.unpack_from("<H", d, pos + 6)[0], pos + 8
        if e == 0x10: return d[v:v + n].rstrip(b"\0 ").decode()
        pos = v + n
    return "1.2.840.10008.1.2"

def structured(domain, path):
    out, back, xz = (os.path.join(work, n) for n in ("s.qz7", "s.out", "x.xz"))
    # The programs in pairs of runs, ours and xz's in turn: a machine whose
    # speed drifts moves both sides of a pair alike. Their last runs leave
    # the container, xz's stream and the restored file; mem is the highest
    # peak of the compresses.
    c_ratio, mem = paired([qz7, "compress", domain, path, out], ["xz", "-9e", "-T1", "-c", path], REPEAT, None,
                          xz, (out,), short_pairs=QUICK_REPEAT)
    d_ratio, _ = paired([qz7, "decompress", out, back], ["xz", "-d", "-c", xz], REPEAT, None,
                        os.path.join(work, "x.out"), (back,), short_pairs=QUICK_REPEAT)
    if open(back, "rb").read() != open(path, "rb").read():
        raise SystemExit("error: %s did not round-trip" % path)
    txd = run(["xz", "-d", "-c", xz], os.path.join(work, "x.out"))
    # The codec in process, best of REPEAT: encode and pack, decode.
    fields = subprocess.run([probe, domain, path, str(REPEAT)], capture_output=True, text=True, check=True).stdout.split()
    enc, dec = float(fields[1]), float(fields[2])
    return size(out), c_ratio, d_ratio, txd, enc + dec, dec, mem

def files(folder, ext):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(ext): found.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(found)

met_all = True
header = "%-44s %9s %9s %8s %8s %8s %8s %6s %6s %6s %6s %6s %7s  goals" % (
    "file", "bytes", "qz7", "xz", "bzip2", "zstd", "brotli", "/best", "c/xz", "d/xz", "cc/xz", "cd/xz", "mem MB")
legend = ("  (c/xz, d/xz: the qz7 program against xz -9e -T1 and xz -d; cc/xz, cd/xz: the codec in process "
          "against xz; mem: peak of qz7 compress)")

# One file: its line and whether its goals hold. kind: "native",
# "encapsulated", "array" or "generated".
def measure(domain, path, label, kind):
    n = size(path)
    p = peers(path)
    s, c_ratio, d_ratio, txd, cc, cd, mem = structured(domain, path)
    best = min(v[0] for v in p.values())
    ratio = s / best
    goals, ok = [], True
    if kind != "generated":
        goal = {"native": 0.80, "encapsulated": 1.00, "array": 0.85}[kind]
        ok = ratio <= goal
        goals.append("size %s (%.3f <= %.2f%s)" % ("met" if ok else "NOT met", ratio, goal,
                                                 ", restored exactly" if kind == "encapsulated" else ""))
    mem_ok = mem <= 3 * n + 64 * MB
    goals.append("memory %s" % ("met" if mem_ok else "NOT met"))
    cc_ratio, cd_ratio = cc / p["xz"][1], cd / txd
    time_ok = True
    if n > MB:
        time_ok = c_ratio <= 1.0 and d_ratio <= 1.5
        goals.append("time %s" % ("met" if time_ok else "NOT met"))
    print("%-44s %9d %9d %8d %8d %8d %8d %6.3f %6.2f %6.2f %6.2f %6.2f %7.1f  %s" %
          (label, n, s, p["xz"][0], p["bzip2"][0], p["zstd"][0], p["brotli"][0], ratio, c_ratio, d_ratio,
           cc_ratio, cd_ratio, mem / MB, "; ".join(goals)))
    sys.stdout.flush()
    return ok and mem_ok and time_ok, ratio

def summary(name, results, goal):
    if not results: return True
    ok = all(r[0] for r in results)
    print("  %-42s %d files, worst %.3f, median %.3f (goal <= %.2f): %s" %
          (name, len(results), max(r[1] for r in results), sorted(r[1] for r in results)[len(results) // 2], goal,
           "all goals met" if ok else "some goals NOT met"))
    return ok

print(header)
print(legend)
for data in sets:
    data = os.path.normpath(data)
    wide = os.path.basename(data) == "wide"
    print("== set %s" % data)
    groups = {}
    dicoms = files(os.path.join(data, "dicom"), ".dcm")
    for i, rel in enumerate(dicoms):
        path = os.path.join(data, "dicom", rel)
        kind = "native" if transfer_syntax(open(path, "rb").read()) in NATIVE else "encapsulated"
        half = ("development" if i % 2 == 0 else "check") if wide else ""
        r = measure("dicom", path, "dicom/" + rel, kind)
        groups.setdefault(("dicom", kind, half), []).append(r)
    for rel in files(os.path.join(data, "npy"), ".npy"):
        path = os.path.join(data, "npy", rel)
        if size(path) < 4096: continue
        groups.setdefault(("npy", "array", ""), []).append(measure("embed", path, "npy/" + rel, "array"))
    for (what, kind, half), results in sorted(groups.items()):
        name = "%s %s%s" % (what, kind, (" (" + half + " half)") if half else "")
        met_all = summary(name, results, {"native": 0.80, "encapsulated": 1.00, "array": 0.85}[kind]) and met_all

# Larger images, generated from the first real CT slice.
def generated(name, rows, cols, frames, scale):
    src = os.path.join(sets[0], "dicom", "CT_small.dcm")
    if not os.path.exists(src): return None
    d = open(src, "rb").read()
    at = d.find(b"\xe0\x7f\x10\x00OW\0\0")
    if at < 0: return None
    r0 = c0 = 128
    start = at + 12
    base = struct.unpack("<%dh" % (r0 * c0), d[start:start + r0 * c0 * 2])
    rnd = random.Random(5)
    def el(g, e, vr, val):
        head = struct.pack("<HH", g, e) + vr
        return head + (b"\0\0" + struct.pack("<I", len(val)) if vr in LONG else struct.pack("<H", len(val))) + val
    us = lambda v: struct.pack("<H", v)
    o = b"\0" * 128 + b"DICM" + el(2, 0x10, b"UI", b"1.2.840.10008.1.2.1\0") + el(8, 0x60, b"CS", b"CT")
    o += el(0x28, 2, b"US", us(1)) + el(0x28, 4, b"CS", b"MONOCHROME2 ") + el(0x28, 8, b"IS", b"%-2d" % frames)
    o += el(0x28, 0x10, b"US", us(rows)) + el(0x28, 0x11, b"US", us(cols)) + el(0x28, 0x100, b"US", us(16))
    o += el(0x28, 0x101, b"US", us(16)) + el(0x28, 0x102, b"US", us(15)) + el(0x28, 0x103, b"US", us(1))
    vals = []
    for k in range(frames):
        for y in range(rows):
            fy = min(y / scale, r0 - 1.001); iy = int(fy); ay = fy - iy
            for x in range(cols):
                fx = min(x / scale + k * 0.3, c0 - 1.001); ix = int(fx); ax = fx - ix
                v = ((1 - ax) * (1 - ay) * base[iy * c0 + ix] + ax * (1 - ay) * base[iy * c0 + ix + 1] +
                     (1 - ax) * ay * base[(iy + 1) * c0 + ix] + ax * ay * base[(iy + 1) * c0 + ix + 1])
                vals.append(max(-32768, min(32767, int(v + rnd.gauss(0, 6)))))
    o += el(0x7FE0, 0x10, b"OW", struct.pack("<%dh" % len(vals), *vals))
    path = os.path.join(work, name)
    open(path, "wb").write(o)
    return path

# A .npy file of the values, of type descr ('<f8', '<f4') and shape.
def npy(name, descr, shape, vals):
    dims = ", ".join(map(str, shape)) + ("," if len(shape) == 1 else "")  # as NumPy writes a shape
    h = "{'descr': '%s', 'fortran_order': False, 'shape': (%s), }" % (descr, dims)
    h += " " * (63 - (10 + len(h)) % 64) + "\n"
    path = os.path.join(work, name)
    body = vals.tobytes()
    open(path, "wb").write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(h)) + h.encode() + body)
    return path

# The values are held as machine arrays, not lists of floats: a child
# starts from this process's resident size, which its peak then counts.
def random_walk(n):
    rnd, v, vals = random.Random(7), 0.0, array.array("d")
    for _ in range(n):
        v += rnd.gauss(0, 1)
        vals.append(v)
    return vals

def wave_image(rows, cols):
    rnd = random.Random(11)
    return array.array("f", (math.sin(i / 500.0) * 1000 + rnd.gauss(0, 3) for i in range(rows * cols)))

print("== generated")
for name, rows, cols, frames, scale in [("gen_512x512.dcm", 512, 512, 1, 4), ("gen_256x256x8.dcm", 256, 256, 8, 2)]:
    path = generated(name, rows, cols, frames, scale)
    if path: met_all = measure("dicom", path, "generated/" + name, "generated")[0] and met_all
for name, descr, shape, make in [("random_walk_f8.npy", "<f8", (1 << 20,), lambda: random_walk(1 << 20)),
                                  ("wave_image_f4.npy", "<f4", (1024, 2048), lambda: wave_image(1024, 2048))]:
    path = npy(name, descr, shape, make())
    met_all = measure("embed", path, "generated/" + name, "generated")[0] and met_all

# What no codec can go below: the command line starting and loading its
# libraries, against xz starting.
print("start-up floor: qz7 --version %.3f s, xz --version %.3f s" %
      (run([qz7, "--version"]), run(["xz", "--version"])))
print("all goals met" if met_all else "some goals NOT met")
shutil.rmtree(work, ignore_errors=True)
PY
