#!/usr/bin/env bash
# The quiet-libraries check on small source trees: each case adds one file
# to a tree that passes, then expects the check's exit status and a line of
# its output. Usage: check_quiet_libraries_test.sh CHECK SOURCE_DIR
set -uo pipefail
check=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A tree that passes: a quiet library, and printing programs by name and by folder.
base_tree() {
  local t=$1
  mkdir -p "$t/common/src" "$t/common/include/qz7" "$t/table/tools" "$t/table/tests" "$t/engines/x/src"
  printf 'add_library(c\n  src/a.cpp\n  src/b.cpp)\nadd_executable(t tools/t.cpp)\n' >"$t/common/CMakeLists.txt"
  printf '#include <ostream>\nvoid a(std::ostream& out) { out << "a\\n"; }\n' >"$t/common/src/a.cpp"
  printf '// Never writes to std::cout: the caller prints.\n#include <string>\n' >"$t/common/src/b.cpp"
  printf '#include <iostream>\nint main() { std::cout << "t\\n"; }\n' >"$t/table/tools/t.cpp"
  printf '#include <cstdio>\nint f() { return std::printf("x"); }\n' >"$t/table/tests/x_test.cpp"
  printf '#include <iostream>\nint main() { std::cout << 1; }\n' >"$t/engines/x/src/program.cpp"
  printf '#include <cstdio>\nint main() { puts("p"); }\n' >"$t/engines/x/src/plugin_main.cpp"
}

# name | file to add (relative) | its text | expected status | expected output line (regex, empty: no output)
cases=(
  "clean tree||| 0 |"
  "cout in a library source|format/src/v.cpp|void v() { std::cout << 1; }| 1 |^format/src/v\.cpp:1:"
  "printf in a library header|common/include/qz7/h.hpp|inline int h() { return printf(\"h\"); }| 1 |^common/include/qz7/h\.hpp:1:"
  "bytes written to stdout|codecs/k/src/k.cpp|void k() { std::fwrite(\"k\", 1, 1, stdout); }| 1 |^codecs/k/src/k\.cpp:1:"
  "puts after code on the line|pipelines/src/p.cpp|int p() { int r = 0; puts(\"p\"); return r; }| 1 |^pipelines/src/p\.cpp:1:"
  "a program entry listed in a library|table/CMakeLists.txt|add_library(q src/q.cpp src/q_main.cpp)| 1 |^table/src/q_main\.cpp: a program's source in a library"
  "a tools source listed over several lines|codecs/CMakeLists.txt|add_library(z\n  src/z.cpp\n  tools/z_tool.cpp\n)| 1 |^codecs/tools/z_tool\.cpp: a program's source in a library"
  "an entry listed for an executable|pipelines/CMakeLists.txt|add_library(p src/p.cpp)\nadd_executable(pp src/main.cpp)| 0 |"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name file text status expected <<<"$row"
  status=${status// /}
  expected=${expected# }
  tree="$scratch/${name// /_}"
  base_tree "$tree"
  if [[ -n $file ]]; then
    mkdir -p "$tree/$(dirname "$file")"
    printf '%b\n' "$text" >>"$tree/$file"
  fi
  out=$("$check" "$tree" 2>/dev/null)
  got=$?
  if [[ $got -ne $status ]]; then
    echo "FAIL $name: status $got, expected $status; output:"$'\n'"$out"
    failures=$((failures + 1))
  elif [[ -z $expected && -n $out ]]; then
    echo "FAIL $name: expected no output, got:"$'\n'"$out"
    failures=$((failures + 1))
  elif [[ -n $expected ]] && ! grep -qE -- "$expected" <<<"$out"; then
    echo "FAIL $name: no line matching '$expected' in:"$'\n'"$out"
    failures=$((failures + 1))
  fi
done

# The project's own libraries are quiet.
if ! out=$("$check" "$source_dir" 2>&1); then
  echo "FAIL the source tree: $out"
  failures=$((failures + 1))
fi

[[ $failures -eq 0 ]] && echo "all cases passed"
exit $((failures > 0))
