#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cc with libFuzzer and runs each for a bounded time
# on a scratch copy of its seed corpus (fuzz/corpus/NAME). Crashes land in
# build-fuzz/NAME-crashes/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$top/build-fuzz"
mkdir -p "$out/obj"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -g -O1 -DRUVD_VERSION='"fuzz"' -I"$top/src")

# The program's sources once, instrumented; each target links them.
objs=()
for f in "$top"/src/*.cc "$top"/src/tmpl/*.cc; do
  case "$f" in */main.cc) continue ;; esac
  rel=${f#"$top/src/"}
  o="$out/obj/${rel//\//_}"
  o="${o%.cc}.o"
  if [ ! -e "$o" ] || [ "$f" -nt "$o" ] || [ -n "$(find "$top/src" -name '*.h' -newer "$o")" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$f" -o "$o" &
  fi
  objs+=("$o")
done
wait

status=0
for target in "$top"/fuzz/*_fuzz.cc; do
  name=$(basename "$target" _fuzz.cc)
  bin="$out/${name}_fuzz"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$target" "${objs[@]}" -lcrypto -o "$bin"
  corpus="$out/$name-corpus"
  crashes="$out/$name-crashes"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$crashes"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$corpus/"
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=65536 -artifact_prefix="$crashes/" "$corpus" 2>"$out/$name.log"; then
    echo "$name: failure, see $out/$name.log and $crashes/" >&2
    status=1
  fi
  tail -n 1 "$out/$name.log"
done
exit $status
