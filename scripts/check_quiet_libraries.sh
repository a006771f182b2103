#!/usr/bin/env bash
# Libraries print nothing on standard output: they return their results or
# write to a stream the program gives them, and the programs print. Lists
# every library source of the library layers that writes to standard output
# and exits 1 when there is one.
#
# Usage: scripts/check_quiet_libraries.sh [ROOT]   (ROOT: the source tree)
#
# Library sources are the C and C++ files under the layers below, except:
#   - program entries, named main.cpp, *_main.cpp, program.cpp or
#     *_program.cpp: a program's main, or the main of a qz7 subcommand in
#     the plug-in that qz7 runs in-process;
#   - everything under tests/, fuzz/ and tools/ folders (test, fuzz and
#     helper programs).
# The check also keeps that naming rule true: no add_library or
# target_sources in those layers may list a program entry or such a folder.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"
layers=(common format table codecs pipelines engines)
entry_name='(^|/)((main|program)|[A-Za-z0-9_]+_(main|program))\.(c|cc|cpp)$'
program_dir='(^|/)(tests|fuzz|tools)/'
# ("/dev/stdout" is a path a caller may name, not a write.)
prints='std::w?cout|std::print(ln)?[[:space:]]*\(|\b(printf|puts|putchar)[[:space:]]*\(|(^|[^/[:alnum:]_])stdout\b|STDOUT_FILENO'

existing=()
for layer in "${layers[@]}"; do [[ -d $layer ]] && existing+=("$layer"); done
[[ ${#existing[@]} -gt 0 ]] || { echo "error: no library layer under $(pwd)" >&2; exit 2; }

found=0

# Program entries and program folders listed as sources of a library.
while IFS= read -r cmake; do
  dir=$(dirname "$cmake")
  listed=$(awk '/^[[:space:]]*#/ { next }
                /(add_library|target_sources)[[:space:]]*\(/ { grab = 1; text = "" }
                grab { text = text " " $0 }
                grab && /\)/ { print text; grab = 0 }' "$cmake" | tr ' \t()' '\n\n\n\n')
  while IFS= read -r src; do
    [[ -n $src ]] || continue
    if [[ $src =~ $entry_name || $src =~ $program_dir ]]; then
      echo "$dir/$src: a program's source in a library (rename it or move it to the program)"
      found=1
    fi
  done <<<"$listed"
done < <(find "${existing[@]}" -name CMakeLists.txt | sort)

# Library sources that write to standard output (comment lines aside).
mapfile -t sources < <(find "${existing[@]}" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' \
  -o -name '*.hpp' \) | grep -Ev "$program_dir" | grep -Ev "$entry_name" | sort)
if [[ ${#sources[@]} -gt 0 ]]; then
  hits=$(grep -HnE -- "$prints" "${sources[@]}" | grep -Ev '^[^:]+:[0-9]+:[[:space:]]*(//|/?\*)' || true)
  if [[ -n $hits ]]; then
    echo "$hits"
    found=1
  fi
fi

if [[ $found -ne 0 ]]; then
  echo "error: library code writes to standard output; return the result or take a std::ostream& from the" \
    "program (scripts/check_quiet_libraries.sh)" >&2
  exit 1
fi
