#!/usr/bin/env bash
# Builds libjxl's decoder as a static library into .deps/jxl-dec, from
# Debian's own source packages of the libjxl and highway that are installed
# (same versions, same Debian patches). The dicom codec's JPEG XL frames are
# then decoded by a plug-in holding that decoder and its C++ runtime whole:
# opening it maps one library, not libjxl with the eight it needs (the C++
# runtime's thousands of symbol bindings cost more than decoding a small
# frame). Without it, frames decode through the shared libjxl as before.
# Our own changes to the decoder (scripts/jxl_decoder.patch) go on top of
# Debian's: a grey frame's samples handed over without the float rendering,
# colour profiles built once per process, the weighted predictor's interior
# pixels without edge checks.
# Safe to run again: does nothing when the versions built are still those
# installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$PWD/.deps/jxl-dec

jxl_src=$(dpkg-query -W -f='${source:Package}' libjxl-dev)
jxl_ver=$(dpkg-query -W -f='${source:Version}' libjxl-dev)
hwy_src=$(dpkg-query -W -f='${source:Package}' libhwy-dev)
hwy_ver=$(dpkg-query -W -f='${source:Version}' libhwy-dev)
patch_sum=$(sha256sum scripts/jxl_decoder.patch | cut -c1-16)
stamp="$jxl_src $jxl_ver $hwy_src $hwy_ver $patch_sum"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -f "$out/lib/libjxl_dec.a" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Source entries beside the machine's own binary ones, in a private apt
# state: the system's package lists are left as they are. apt checks every
# file against the signed index.
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
: > "$work/apt/empty.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" > "$work/apt/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && { grep -E '^deb ' "$f" | sed 's/^deb /deb-src /' > "$work/apt/parts/$(basename "$f").list" || true; }
done
APT=(-o "Dir::Etc::SourceList=$work/apt/empty.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root")
apt-get "${APT[@]}" update -qq
(cd "$work/src" && apt-get "${APT[@]}" source -qq --download-only "$jxl_src=$jxl_ver" "$hwy_src=$hwy_ver")

cd "$work/src"
for dsc in *.dsc; do
  pkg=${dsc%%_*}
  mkdir -p "$pkg"
  tar xf "$(ls "${pkg}"_*.orig.tar.* | head -1)" -C "$pkg" --strip-components=1
  deb=$(ls "${pkg}"_*.debian.tar.* 2>/dev/null | head -1 || true)
  if [ -n "$deb" ]; then
    tar xf "$deb" -C "$pkg"
    if [ -f "$pkg/debian/patches/series" ]; then
      while read -r p _; do
        case "$p" in ''|'#'*) continue ;; esac
        patch -d "$pkg" -p1 -s -N < "$pkg/debian/patches/$p"
      done < "$pkg/debian/patches/series"
    fi
  fi
done

patch -d "$jxl_src" -p1 -s -N < "$root/scripts/jxl_decoder.patch"

# libjxl builds the highway it finds among its third-party sources.
rm -rf "$jxl_src/third_party/highway"
ln -s "$work/src/$hwy_src" "$jxl_src/third_party/highway"
cmake -S "$jxl_src" -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_TESTING=OFF -DJPEGXL_ENABLE_TOOLS=OFF \
  -DJPEGXL_ENABLE_BENCHMARK=OFF -DJPEGXL_ENABLE_EXAMPLES=OFF -DJPEGXL_ENABLE_MANPAGES=OFF \
  -DJPEGXL_ENABLE_SJPEG=OFF -DJPEGXL_ENABLE_OPENEXR=OFF -DJPEGXL_ENABLE_SKCMS=OFF -DJPEGXL_ENABLE_JNI=OFF \
  -DJPEGXL_ENABLE_VIEWERS=OFF -DJPEGXL_ENABLE_PLUGINS=OFF -DJPEGXL_ENABLE_DOXYGEN=OFF \
  -DJPEGXL_FORCE_SYSTEM_BROTLI=ON >/dev/null
cmake --build build -j "$(nproc)" --target jxl_dec-static >/dev/null

rm -rf "$out"
mkdir -p "$out/lib" "$out/include/jxl"
cp build/lib/libjxl_dec.a build/third_party/highway/libhwy.a "$out/lib/"
cp "$jxl_src"/lib/include/jxl/*.h build/lib/include/jxl/*.h "$out/include/jxl/"
cp -r "$hwy_src/hwy" "$out/include/hwy"
echo "$stamp" > "$out/stamp"
echo "built libjxl's decoder ($jxl_ver, highway $hwy_ver) into .deps/jxl-dec"
