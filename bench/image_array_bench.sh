#!/bin/sh
# Size and time of the dicom and embed codecs against general-purpose peers
# (xz -9e, bzip2 -9, zstd -19, brotli -q 11) run side by side, and for DICOM
# against JPEG XL lossless (cjxl, effort 9) of the pixel frames plus xz -9e of
# everything else. Prints one line per file and whether each goal holds:
#   DICOM  structured <= 0.75 x best peer, and <= the JPEG XL reference
#   arrays structured <= 0.85 x best peer (files of at least 4 KB)
#   both   compress <= 2 x xz -9e time, decompress <= 2 x xz -d time (of the
#          qz7 program and of the codec in process)
# Times are given twice: of the qz7 program (start-up and plug-in loading
# included; the floor it cannot go below is printed at the end) and of the
# codec in process (domain_codec_probe: encode and pack, plus the decode
# that compress runs to verify; decode), both against the xz program. The
# time goal is judged on both: on the program's time, since that is what a
# user runs, and on the codec's own.
#
# usage: bench/image_array_bench.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR default ./build (needs bin/qz7, bin/domain_codec_probe and the codec plug-ins)
#   DATA_DIR  default tests/data (reads DATA_DIR/dicom/*.dcm, DATA_DIR/npy/*.npy)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../build}
DATA=${2:-$HERE/../tests/data}
QZ7="$BUILD/bin/qz7"
[ -x "$QZ7" ] || { echo "missing $QZ7 (build targets qz7 dicom_codec embed_codec)" >&2; exit 1; }
[ -x "$BUILD/bin/domain_codec_probe" ] || { echo "missing $BUILD/bin/domain_codec_probe (build target domain_codec_probe)" >&2; exit 1; }
for tool in xz bzip2 zstd brotli cjxl; do
  command -v $tool >/dev/null || { echo "missing $tool (see scripts/setup.sh)" >&2; exit 1; }
done
exec python3 - "$QZ7" "$DATA" <<'PY'
import os, random, struct, subprocess, sys, tempfile, time

qz7, data = sys.argv[1], sys.argv[2]
probe = os.path.join(os.path.dirname(qz7), "domain_codec_probe")
work = tempfile.mkdtemp()
REPEAT = 5  # best of five runs for every timing (small files: start-up dominates)
QUICK, QUICK_REPEAT = 0.05, 25  # runs under 50 ms: best of 25, as a busy machine's noise swamps them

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

def peers(path):
    out = {}
    for name, cmd in [("xz", ["xz", "-9e", "-c", path]), ("bzip2", ["bzip2", "-9", "-c", path]),
                      ("zstd", ["zstd", "-19", "-q", "-c", path]), ("brotli", ["brotli", "-q", "11", "-c", path])]:
        dst = os.path.join(work, "peer." + name)
        t = run(cmd, dst)
        out[name] = (size(dst), t)
    return out

# ---- DICOM pixel frames for the JPEG XL reference -------------------------
LONG = {b"OB", b"OD", b"OF", b"OL", b"OV", b"OW", b"SQ", b"SV", b"UC", b"UN", b"UR", b"UT", b"UV"}

def dicom_pixels(d):
    """(start, rows, cols, samples, bytes, signed, planar, frames, big) or None."""
    pos = 132 if d[128:132] == b"DICM" else 0
    little, explicit = True, d[pos + 4:pos + 6].isalpha()
    while pos + 8 <= len(d) and struct.unpack_from("<H", d, pos)[0] == 2:
        g, e = struct.unpack_from("<HH", d, pos)
        vr = d[pos + 4:pos + 6]
        if vr in LONG:
            n, v = struct.unpack_from("<I", d, pos + 8)[0], pos + 12
        else:
            n, v = struct.unpack_from("<H", d, pos + 6)[0], pos + 8
        if e == 0x10:
            ts = d[v:v + n].rstrip(b"\0 ").decode()
            if ts == "1.2.840.10008.1.2": explicit = False
            elif ts == "1.2.840.10008.1.2.1": explicit = True
            elif ts == "1.2.840.10008.1.2.2": little, explicit = False, True
            else: return None
        pos = v + n
    en = "<" if little else ">"
    info = {}
    def header(p):
        g, e = struct.unpack_from(en + "HH", d, p)
        if g == 0xFFFE or not explicit:
            return g, e, struct.unpack_from(en + "I", d, p + 4)[0], p + 8
        vr = d[p + 4:p + 6]
        if vr in LONG:
            return g, e, struct.unpack_from(en + "I", d, p + 8)[0], p + 12
        return g, e, struct.unpack_from(en + "H", d, p + 6)[0], p + 8
    def skip_undefined(p):
        depth = 1
        while depth:
            g, e, n, v = header(p)
            if (g, e) in ((0xFFFE, 0xE0DD), (0xFFFE, 0xE00D)):
                depth -= 1; p = v
            elif n == 0xFFFFFFFF:
                depth += 1; p = v
            else:
                p = v + (0 if (g, e) == (0xFFFE, 0xE000) and n == 0xFFFFFFFF else n)
        return p
    while pos + 8 <= len(d):
        g, e, n, v = header(pos)
        if (g, e) == (0x7FE0, 0x0010):
            if n == 0xFFFFFFFF: return None
            break
        if n == 0xFFFFFFFF:
            pos = skip_undefined(v); continue
        if g == 0x28:
            if e == 8: info[e] = int(d[v:v + n].strip(b"\0 ") or 1)
            elif n == 2: info[e] = struct.unpack_from(en + "H", d, v)[0]
        pos = v + n
    else:
        return None
    if info.get(0x100) not in (8, 16) or info.get(2, 1) not in (1, 3): return None
    return (v, info[0x10], info[0x11], info.get(2, 1), info[0x100] // 8, info.get(0x103, 0) == 1,
            info.get(6, 0) == 1, info.get(8, 1), not little)

def jxl_reference(path):
    d = open(path, "rb").read()
    px = dicom_pixels(d)
    if not px: return None
    start, rows, cols, spp, nb, signed, planar, frames, big = px
    per = rows * cols * spp * nb
    total, t = 0, 0.0
    for k in range(frames):
        f = d[start + k * per:start + (k + 1) * per]
        n = rows * cols * spp
        if nb == 2:
            vals = list(struct.unpack((">" if big else "<") + ("h" if signed else "H") * n, f))
            vals = [(x + 32768) & 0xFFFF if signed else x for x in vals]
        else:
            vals = [(x + 128) & 0xFF if signed else x for x in f]
        if planar and spp == 3:
            p = rows * cols
            vals = [vals[c * p + i] for i in range(p) for c in range(3)]
        pnm = os.path.join(work, "f.pnm")
        with open(pnm, "wb") as o:
            o.write(b"P%d\n%d %d\n%d\n" % (5 if spp == 1 else 6, cols, rows, 255 if nb == 1 else 65535))
            o.write(struct.pack(">" + ("H" if nb == 2 else "B") * len(vals), *vals))
        jxl = os.path.join(work, "f.jxl")
        t += run(["cjxl", pnm, jxl, "-d", "0", "-e", "9", "--quiet"])
        total += size(jxl)
    rest = d[:start] + d[start + frames * per:]
    rp = os.path.join(work, "rest")
    open(rp, "wb").write(rest)
    t += run(["xz", "-9e", "-c", rp], rp + ".xz")
    return total + size(rp + ".xz"), t

def structured(domain, path):
    out = os.path.join(work, "s.qz7")
    tc = run([qz7, "compress", domain, path, out], fresh=[out])
    back = os.path.join(work, "s.out")
    td = run([qz7, "decompress", out, back], fresh=[back])
    if open(back, "rb").read() != open(path, "rb").read():
        raise SystemExit("error: %s did not round-trip" % path)
    xz = os.path.join(work, "x.xz")
    subprocess.run(["xz", "-9e", "-c", path], stdout=open(xz, "wb"), check=True)
    txd = run(["xz", "-d", "-c", xz], os.path.join(work, "x.out"))
    # The codec in process, best of REPEAT: encode and pack, decode.
    fields = subprocess.run([probe, domain, path, str(REPEAT)], capture_output=True, text=True, check=True).stdout.split()
    enc, dec = float(fields[1]), float(fields[2])
    return size(out), tc, td, txd, enc + dec, dec

met_all = True
print("%-28s %8s %8s %7s %7s %7s %7s %8s %6s %6s %6s %6s %6s  goals" %
      ("file", "bytes", "qz7", "xz", "bzip2", "zstd", "brotli", "jxl+xz", "/best", "c/xz", "d/xz", "cc/xz", "cd/xz"))
print("  (c/xz, d/xz: the qz7 program against xz; cc/xz, cd/xz: the codec in process against xz)")
for domain, sub, ext, goal in [("dicom", "dicom", ".dcm", 0.75), ("embed", "npy", ".npy", 0.85)]:
    folder = os.path.join(data, sub)
    if not os.path.isdir(folder): continue
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not name.endswith(ext) or size(path) < 4096: continue
        p = peers(path)
        s, tc, td, txd, cc, cd = structured(domain, path)
        best = min(v[0] for v in p.values())
        ratio = s / best
        ref = jxl_reference(path) if domain == "dicom" else None
        c_ratio, d_ratio = tc / p["xz"][1], td / txd
        cc_ratio, cd_ratio = cc / p["xz"][1], cd / txd
        goals = ["size %s (%.3f <= %.2f)" % ("met" if ratio <= goal else "NOT met", ratio, goal)]
        ok = ratio <= goal
        if domain == "dicom":
            if ref:
                goals.append("jxl %s (%d vs %d)" % ("met" if s <= ref[0] else "NOT met", s, ref[0]))
                ok = ok and s <= ref[0]
            else:
                goals.append("jxl n/a (no native pixels)")
        goals.append("codec time %s" % ("met" if cc_ratio <= 2 and cd_ratio <= 2 else "NOT met"))
        goals.append("program time %s" % ("met" if c_ratio <= 2 and d_ratio <= 2 else "NOT met"))
        ok = ok and cc_ratio <= 2 and cd_ratio <= 2 and c_ratio <= 2 and d_ratio <= 2
        met_all = met_all and ok
        print("%-28s %8d %8d %7d %7d %7d %7d %8s %6.3f %6.2f %6.2f %6.2f %6.2f  %s" %
              (sub + "/" + name, size(path), s, p["xz"][0], p["bzip2"][0], p["zstd"][0], p["brotli"][0],
               str(ref[0]) if ref else "-", ratio, c_ratio, d_ratio, cc_ratio, cd_ratio, "; ".join(goals)))
# Larger images, generated: the first real CT slice scaled up with noise, as
# one 512 x 512 frame and as eight 256 x 256 frames. Only the time goal is
# judged on them (their content is not a real modality's).
def generated(name, rows, cols, frames, scale):
    src = os.path.join(data, "dicom", "CT_small.dcm")
    if not os.path.exists(src): return None
    d = open(src, "rb").read()
    px = dicom_pixels(d)
    if not px or px[4] != 2 or px[3] != 1: return None
    start, r0, c0 = px[0], px[1], px[2]
    base = struct.unpack(("<" if not px[8] else ">") + ("h" if px[5] else "H") * (r0 * c0), d[start:start + r0 * c0 * 2])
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

for name, rows, cols, frames, scale in [("gen_512x512.dcm", 512, 512, 1, 4), ("gen_256x256x8.dcm", 256, 256, 8, 2)]:
    path = generated(name, rows, cols, frames, scale)
    if not path: continue
    p = peers(path)
    s, tc, td, txd, cc, cd = structured("dicom", path)
    best = min(v[0] for v in p.values())
    c_ratio, d_ratio = tc / p["xz"][1], td / txd
    cc_ratio, cd_ratio = cc / p["xz"][1], cd / txd
    codec_ok = cc_ratio <= 2 and cd_ratio <= 2
    program_ok = c_ratio <= 2 and d_ratio <= 2
    met_all = met_all and codec_ok and program_ok
    print("%-28s %8d %8d %7d %7d %7d %7d %8s %6.3f %6.2f %6.2f %6.2f %6.2f  codec time %s; program time %s (generated)" %
          ("generated/" + name, size(path), s, p["xz"][0], p["bzip2"][0], p["zstd"][0], p["brotli"][0], "-",
           s / best, c_ratio, d_ratio, cc_ratio, cd_ratio, "met" if codec_ok else "NOT met",
           "met" if program_ok else "NOT met"))

# What no codec can go below: the command line starting and loading its
# libraries, against xz starting.
print("start-up floor: qz7 --version %.3f s, xz --version %.3f s" %
      (run([qz7, "--version"]), run(["xz", "--version"])))
print("all goals met" if met_all else "some goals NOT met")
PY
