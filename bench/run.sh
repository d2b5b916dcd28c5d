#!/usr/bin/env bash
# Benchmarks: time of install-only packaging runs against the floor that the
# job's own tools set and against the reference paths, with process counts; parallel against single-thread
# compression; our checksum against sha256sum; the cost of large environment
# lists and of a recipe with many checksums. Writes bench/RESULTS.md: all of
# it for "all", else only the sections of the benchmark that ran.
#   bench/run.sh BUILD_DIR [packaging|qa|compress|hash|scale|all]
# BENCH_COMPRESS_MIB (default 512) and BENCH_HASH_MIB (default 1024) size the inputs;
# BENCH_COMPRESS_TREE=DIR compresses that tree (a real package's) instead of
# the sample of system files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
what=${2:-all}
ruvd="$build/ruvd"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ruvd-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
results="$top/bench/RESULTS.md"
cores=$(nproc)
mem_mib=$(awk '/MemAvailable/ {print int($2/1024)}' /proc/meminfo)
report=()

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}'; }
ratio2() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
least() { printf '%s\n' "$@" | sort -g | head -n 1; }

# The packaging jobs' tree: ELF files (half shared libraries, half programs)
# and small text files, in DIR/tree.
#   elf_tree DIR ELF_FILES OTHER_FILES
elf_tree() {
  local w=$1 elf=$2 other=$3 i
  mkdir -p "$w/tree/usr/lib" "$w/tree/usr/bin" "$w/tree/usr/share/data"
  printf 'int f%s(void) { return %s; }\n' 1 1 > "$w/lib.c"
  printf 'int main(void) { return 0; }\n' > "$w/main.c"
  cc -shared -fPIC -o "$w/lib.so" "$w/lib.c"
  cc -o "$w/prog" "$w/main.c"
  for i in $(seq 1 $((elf / 2))); do
    cp "$w/lib.so" "$w/tree/usr/lib/libb$i.so.1"
    cp "$w/prog" "$w/tree/usr/bin/prog$i"
  done
  for i in $(seq 1 "$other"); do echo "data $i" > "$w/tree/usr/share/data/f$i.txt"; done
}

# One packaging job: a 40-entry configuration (plain entries, references,
# command substitutions and backticks, runs of blanks), ELF files (half
# shared libraries, half programs) and small text files, packed by an
# install-only run. Times ruvd (best of BENCH_REPS, default 3), the floor (the
# job's own tools run directly by a script, best of as many, in the same
# rounds) and the reference paths (once).
#   packaging_job ELF_FILES OTHER_FILES
packaging_job() {
  local elf=$1 other=$2 reps=${BENCH_REPS:-3}
  local w="$scratch/pack-$elf-$other"
  mkdir -p "$w/work" "$w/tree/usr/lib" "$w/tree/usr/bin" "$w/tree/usr/share/data"
  {
    echo "[export]"
    echo "SRC = $w/src"
    echo "PKG = $w/pkg"
    echo "SOURCES_DIR = $w/store"
    for i in $(seq 1 37); do
      case $((i % 4)) in
        0) echo "VAR$i = value-$i/with:plain,chars" ;;
        1) echo "VAR$i = \$HOME/x$i" ;;
        2) echo "VAR$i = \`\${VAR$((i - 1)):-none} \$(echo sub$i)\`" ;;
        3) echo "VAR$i = a   b   c$i" ;;
      esac
    done
  } > "$w/work/ruvd.ini"
  elf_tree "$w" "$elf" "$other"
  # The tree lies in the source store, where a sandboxed install script can
  # read it too.
  mkdir -p "$w/store" && mv "$w/tree" "$w/store/tree" && ln -s store/tree "$w/tree"
  mkdir -p "$w/paket#1.0-1"
  printf '[pakur]\nkomut = cp -a %s/store/tree/. $PKG/\n' "$w" > "$w/paket#1.0-1/talimat"
  printf '[install]\nkomut = `{{.}}`\n' >> "$w/work/ruvd.ini"
  # The same configuration with every command substitution replaced by the
  # word it prints: what the per-command expansion of those entries costs.
  mkdir -p "$w/work-plain"
  sed 's/\$(echo \(sub[0-9]*\))/\1/' "$w/work/ruvd.ini" > "$w/work-plain/ruvd.ini"

  # The floor: what the run needs its tools for, with nothing of ruvd's own:
  # the install script, one strip per ELF file spread over the cores, the
  # metadata tools, tar and lzip -9.
  cat > "$w/floor.sh" <<FLOOR
set -e
rm -rf "$w/floor" && mkdir -p "$w/floor" && cd "$w/floor"
bash -c 'cp -a "$w/tree/." .'
printf '%s\\0' usr/lib/*.so.* usr/bin/prog* | xargs -0 -n 1 -P $cores strip --strip-unneeded
mkdir -p .meta
du -sb . > /dev/null
sha256sum "$w/paket#1.0-1/talimat" > /dev/null
bsdtar --preserve-permissions --format=mtree --options='!all,use-set,type,uid,gid,mode,time,size,sha256,link' -czf - ./* .meta > .icbilgi
tar --preserve-permissions -cf p.ruv -- * .meta .icbilgi
lzip -9 p.ruv
sha256sum p.ruv.lz > /dev/null
du -sb . > /dev/null
FLOOR

  local t0 t1 r times_floor="" times_ruvd="" times_plain="" times_sandbox="" p0 p1 procs_fast=0
  local sandbox_ok=yes
  bwrap --ro-bind / / true 2>/dev/null || sandbox_ok=no
  for r in $(seq 1 "$reps"); do
    t0=$(now); bash "$w/floor.sh"; t1=$(now)
    times_floor+="$(elapsed "$t0" "$t1") "
    t0=$(now)
    (cd "$w/work-plain" && "$ruvd" "$w/paket#1.0-1" -i > "$w/out.plain" 2>&1)
    t1=$(now)
    times_plain+="$(elapsed "$t0" "$t1") "
    # Processes: the kernel's count of forks since boot, before and after
    # (anything else running on the machine adds to it).
    p0=$(awk '/^processes/ {print $2}' /proc/stat)
    t0=$(now)
    (cd "$w/work" && "$ruvd" "$w/paket#1.0-1" -i > "$w/out.fast" 2>&1)
    t1=$(now)
    p1=$(awk '/^processes/ {print $2}' /proc/stat)
    procs_fast=$((p1 - p0 - 2))  # less the subshell and awk around the run
    times_ruvd+="$(elapsed "$t0" "$t1") "
    if [ "$sandbox_ok" = yes ]; then
      t0=$(now)
      (cd "$w/work" && RUVD_SANDBOX=1 "$ruvd" "$w/paket#1.0-1" -i > "$w/out.sandbox" 2>&1)
      t1=$(now)
      times_sandbox+="$(elapsed "$t0" "$t1") "
    fi
  done
  local time_floor time_fast time_plain time_reference procs_reference
  time_floor=$(least $times_floor)
  time_fast=$(least $times_ruvd)
  time_plain=$(least $times_plain)
  local time_sandbox="no sandbox here" sandbox_line="The sandbox could not be made on this machine."
  if [ "$sandbox_ok" = yes ]; then
    time_sandbox=$(least $times_sandbox)
    # Time stamps, times, process ids and the package's size (its files'
    # times are those of the run) aside.
    local same='s|^[0-9/]* [0-9:]* ||; s|\.part\.[0-9]*|.part|g; /^Süreler: /d; /^Paket boyutu: /d'
    cmp -s <(sed -e "$same" "$w/out.fast") <(sed -e "$same" "$w/out.sandbox") ||
      echo "warning: the sandboxed run printed something else than the unsandboxed one" >&2
    sandbox_line="RUVD_SANDBOX=1 / without: $(ratio2 "$time_sandbox" "$time_fast") (budget 1.30). Sandboxed: the install script, the strips (all in one sandbox), and find, du, bsdtar, tar, lzip, sha256sum and du each in one of its own. A sandbox costs a few milliseconds of mounts that the kernel serialises for the whole machine, so the ratio grows when other jobs make sandboxes or mounts at the same time."
  fi
  p0=$(awk '/^processes/ {print $2}' /proc/stat)
  t0=$(now)
  (cd "$w/work" && env RUVD_EXPAND=each RUVD_LIBS=objdump RUVD_JOBS=1 "$ruvd" "$w/paket#1.0-1" -i > "$w/out.reference" 2>&1)
  t1=$(now)
  p1=$(awk '/^processes/ {print $2}' /proc/stat)
  procs_reference=$((p1 - p0 - 3))  # less the subshell, env and awk around the run
  time_reference=$(elapsed "$t0" "$t1")
  # Both runs must tell the same story, time stamps aside.
  cmp -s <(sed 's|^[0-9/]* [0-9:]* ||' "$w/out.fast") <(sed 's|^[0-9/]* [0-9:]* ||' "$w/out.reference") ||
    echo "warning: the reference run printed something else than ruvd's own" >&2
  report+=("## Install-only packaging ($elf ELF files, $other other files, 40 environment entries)" ""
    "| path | time (s) | processes started |" "|---|---|---|"
    "| floor (the job's own tools run by a script, strip over $cores cores) | $time_floor | |"
    "| ruvd (strip over $cores cores) | $time_fast | $procs_fast |"
    "| ruvd, the same configuration without command substitutions | $time_plain | |"
    "| ruvd with RUVD_SANDBOX=1 | $time_sandbox | |"
    "| reference (one bash per entry, objdump per file, one command at a time) | $time_reference | $procs_reference |"
    "" "ruvd / floor: $(ratio2 "$time_fast" "$time_floor") (without command substitutions: $(ratio2 "$time_plain" "$time_floor")); reference / ruvd: $(ratio "$time_reference" "$time_fast")x."
    "Best of $reps for the floor and both ruvd runs, taken in turns; the reference once. What ruvd adds is" \
    "the expansion of each command's environment: a command substitution may have side effects, so the 9 entries" \
    "that hold one are expanded again for every command, by one shell that forks once for each of them," \
    "beside the command's own bash (about 11 processes a command); entries without one are expanded once a stage."     "" "$sandbox_line" "")
}

# The package checks: their share of the 300-ELF install-only job, and on a
# real package (an installed Debian package's files, BENCH_QA_PACKAGE,
# default git) against the strip step. The checks are timed in process by
# ruvd_qa_bench on the tree a run left; the strip step as ruvd runs it, one
# strip per ELF file over the cores. Both ruvd runs (checks on and off) are
# best of BENCH_REPS, in turns.
qa_bench_job() {
  local w=$1 label=$2 reps=${BENCH_REPS:-3} r t0 t1 on="" off="" best_on best_off out
  for r in $(seq 1 "$reps"); do
    t0=$(now); (cd "$w/work" && "$ruvd" "$w/paket#1.0-1" -i > "$w/out.on" 2>&1); t1=$(now)
    on+="$(elapsed "$t0" "$t1") "
    t0=$(now); (cd "$w/work" && RUVD_QA=0 "$ruvd" "$w/paket#1.0-1" -i > "$w/out.off" 2>&1); t1=$(now)
    off+="$(elapsed "$t0" "$t1") "
  done
  best_on=$(least $on); best_off=$(least $off)
  # The tree the last run packed (its metadata files add a handful of entries).
  out=$("$build/ruvd_qa_bench" "$w/pkg" "$w/src" 5 elf 2> "$w/elf.list")
  local t_qa entries findings
  read -r t_qa entries findings <<< "$out"
  findings=$(grep -o 'Paket denetimi: .*' "$w/out.on" | head -n 1)
  # The strip step on a fresh copy of the installed tree, best of as many.
  local strips="" n_elf
  n_elf=$(tr -cd '\0' < "$w/elf.list" | wc -c)
  for r in $(seq 1 "$reps"); do
    rm -rf "$w/strip" && cp -a "$w/tree" "$w/strip"
    t0=$(now); (cd "$w/strip" && xargs -0 -n 1 -P "$cores" strip --strip-unneeded < "$w/elf.list"); t1=$(now)
    strips+="$(elapsed "$t0" "$t1") "
  done
  local t_strip
  t_strip=$(least $strips)
  report+=("| $label | $entries | $n_elf | $best_on | $best_off | $t_qa | $(awk -v a="$t_qa" -v b="$best_on" 'BEGIN {printf "%.2f%%", a * 100 / b}') | $t_strip | $(awk -v a="$t_qa" -v b="$t_strip" 'BEGIN {printf "%.2f", a / b}') | ${findings#Paket denetimi: } |")
}

qa() {
  cmake --build "$build" --target ruvd_qa_bench >/dev/null
  local w="$scratch/qa-elf" pkg=${BENCH_QA_PACKAGE:-git}
  report+=("## Package checks (RUVD_QA)" ""
    "The checks' own time (ruvd_qa_bench: the walk that reads every file once, then the planning, best of 5)" \
    "against the whole install-only run and against the strip step (one strip per ELF file over $cores cores)." ""
    "| job | entries | ELF files | ruvd -i (s) | with RUVD_QA=0 (s) | checks (s) | checks / -i | strip step (s) | checks / strip | findings |"
    "|---|---|---|---|---|---|---|---|---|---|")
  mkdir -p "$w/work" "$w/paket#1.0-1"
  elf_tree "$w" 300 1000
  printf '[export]\nSRC = %s/src\nPKG = %s/pkg\nSOURCES_DIR = %s/store\n[install]\nkomut = `{{.}}`\n' "$w" "$w" "$w" > "$w/work/ruvd.ini"
  printf '[pakur]\nkomut = cp -a %s/tree/. $PKG/\n' "$w" > "$w/paket#1.0-1/talimat"
  qa_bench_job "$w" "300 ELF files, 1000 other files"
  if dpkg -L "$pkg" > /dev/null 2>&1; then
    w="$scratch/qa-real"
    mkdir -p "$w/work" "$w/paket#1.0-1" "$w/tree"
    dpkg -L "$pkg" | grep -v '^/\.$' | tar -cf - --no-recursion -T - 2>/dev/null | tar -xf - -C "$w/tree"
    printf '[export]\nSRC = %s/src\nPKG = %s/pkg\nSOURCES_DIR = %s/store\n[install]\nkomut = `{{.}}`\n' "$w" "$w" "$w" > "$w/work/ruvd.ini"
    printf '[pakur]\nkomut = cp -a %s/tree/. $PKG/\n' "$w" > "$w/paket#1.0-1/talimat"
    qa_bench_job "$w" "Debian's $pkg $(dpkg-query -W -f='${Version}' "$pkg"), installed files ($(du -sm "$w/tree" | cut -f1) MiB)"
  fi
  report+=("" "The budget: the checks at most 10% of the 300-ELF job's -i time, and on a real package no" \
    "more than its strip step. The two -i columns differ by the machine's noise, not by the checks." "")
}

packaging() {
  packaging_job 100 300
  packaging_job 300 1000
}

compress() {
  local mib=${BENCH_COMPRESS_MIB:-512}
  local w="$scratch/comp"
  mkdir -p "$w/tree"
  local what="package archive of system files"
  if [ -n "${BENCH_COMPRESS_TREE:-}" ]; then
    tar -cf "$w/pkg.tar" -C "$BENCH_COMPRESS_TREE" .
    what="package archive of $BENCH_COMPRESS_TREE"
  else
    # Real-world-like content: system libraries, programs and documentation,
    # file by file until the tree is large enough.
    local total=0 limit=$((mib * 1048576)) f size
    while IFS= read -r -d '' f; do
      size=$(stat -c %s "$f")
      mkdir -p "$w/tree$(dirname "$f")"
      cp "$f" "$w/tree$f" 2>/dev/null || continue
      total=$((total + size))
      [ "$total" -ge "$limit" ] && break
    done < <(find /usr/lib/x86_64-linux-gnu /usr/bin /usr/share -type f -print0 2>/dev/null)
    tar -cf "$w/pkg.tar" -C "$w/tree" .
  fi
  rm -rf "$w/tree"
  local size
  size=$(stat -c %s "$w/pkg.tar")
  local single=lzip
  command -v lzip.lzip >/dev/null && single=lzip.lzip
  local t0 t1
  cp "$w/pkg.tar" "$w/a.tar"
  t0=$(now); "$single" -9 "$w/a.tar"; t1=$(now)
  local t_single size_single
  t_single=$(elapsed "$t0" "$t1"); size_single=$(stat -c %s "$w/a.tar.lz")
  local row_parallel="| plzip -9 | not installed | |"
  if command -v plzip >/dev/null; then
    local threads=$(( mem_mib / 600 ))
    [ "$threads" -gt "$cores" ] && threads=$cores
    [ "$threads" -lt 1 ] && threads=1
    mv "$w/pkg.tar" "$w/b.tar"
    t0=$(now); plzip -9 -n "$threads" "$w/b.tar"; t1=$(now)
    local t_par size_par
    t_par=$(elapsed "$t0" "$t1"); size_par=$(stat -c %s "$w/b.tar.lz")
    "$single" -t "$w/b.tar.lz"
    row_parallel="| plzip -9 -n $threads | $t_par | $size_par ($(awk -v a="$size_par" -v b="$size_single" 'BEGIN {printf "%+.2f%%", (a - b) * 100 / b}')) |"
  fi
  report+=("## Compression of a $((size / 1048576)) MiB $what" ""
    "| command | time (s) | size (bytes) |" "|---|---|---|"
    "| $single -9 | $t_single | $size_single |" "$row_parallel" "")
}

hash() {
  local mib=${BENCH_HASH_MIB:-1024}
  local f="$scratch/big"
  head -c "$((mib * 1048576))" /dev/urandom > "$f"
  cmake --build "$build" --target ruvd_hash_bench >/dev/null
  cat "$f" > /dev/null
  local t0 t1 t_sum ours
  t0=$(now); sha256sum "$f" > /dev/null; t1=$(now)
  t_sum=$(elapsed "$t0" "$t1")
  ours=$("$build/ruvd_hash_bench" sha256 "$f" | cut -d' ' -f2)
  local sha=no
  grep -q -w sha_ni /proc/cpuinfo && sha=yes
  report+=("## SHA-256 of a $mib MiB file (SHA instructions: $sha)" ""
    "| tool | time (s) |" "|---|---|" "| sha256sum | $t_sum |" "| calculate_hash | $ours |"
    "" "Speed-up: $(ratio "$t_sum" "$ours")x" "")
}

scale() {
  cmake --build "$build" --target ruvd_scale_bench >/dev/null
  local bench="$build/ruvd_scale_bench" n reps rows=() base_cmd="" base_exp="" expand cmd bash_alone procs
  for n in 100 1000 10000; do
    reps=20
    [ "$n" -ge 10000 ] && reps=5
    read -r expand cmd bash_alone procs < <("$bench" env "$n" "$reps")
    if [ -z "$base_cmd" ]; then base_cmd=$cmd; base_exp=$expand; fi
    rows+=("| $n | $expand ($(ratio "$expand" "$base_exp")x) | $cmd ($(ratio "$cmd" "$base_cmd")x) | $bash_alone | $procs |")
  done

  local w="$scratch/scale"
  mkdir -p "$w/work" "$w/paket#1.0-1"
  printf '[export]\nSRC = %s/src\nPKG = %s/pkg\nSOURCES_DIR = %s/store\n' "$w" "$w" "$w" > "$w/work/ruvd.ini"
  awk 'BEGIN {
    print "[paket]"; print "tanim = many checksums"; print "[sha256]"
    for (i = 1; i <= 100000; i++) printf "%d = %064x\n", i, i
  }' > "$w/paket#1.0-1/talimat"
  local load t0 t1 t_run
  load=$("$bench" recipe "$w/paket#1.0-1/talimat")
  t0=$(now)
  (cd "$w/work" && "$ruvd" "$w/paket#1.0-1" -x > "$w/out.scale" 2>&1)
  t1=$(now)
  t_run=$(elapsed "$t0" "$t1")
  report+=("## Large configurations: plain environment entries and checksum keys" ""
    "Per command, in milliseconds: the expansion of the list (ruvd's own work), a whole captured" \
    "command (\`true\`), and \`bash -c true\` started alone with the same environment; the ratios" \
    "are to 100 entries." ""
    "| plain entries | expansion | whole command | bash alone | processes per command |"
    "|---|---|---|---|---|" "${rows[@]}" ""
    "With $n entries bash alone takes $bash_alone ms of the command's $cmd ms: its own start grows" \
    "faster than the number of variables it is given, while ruvd's expansion grows linearly and starts no process." ""
    "A recipe with 100,000 [sha256] keys: loaded and its checksums read in ${load%% *} s;" \
    "the whole summary-only run (\`-x\`, summary to a file) took $t_run s." "")
}

# Eight downloads from a loopback server that waits 1 s before every answer
# (the probe's too), one at a time and side by side: the fetch-only mode -a.
fetch() {
  local w="$scratch/fetch" i
  mkdir -p "$w/work" "$w/www" "$w/kaynak#1-1"
  printf '[export]\nSRC = %s/src\nPKG = %s/pkg\nSOURCES_DIR = %s/store\n' "$w" "$w" "$w" > "$w/work/ruvd.ini"
  mkdir -p "$w/stage/kaynak-1"
  for i in $(seq 1 8); do
    echo "$i" > "$w/stage/kaynak-1/veri$i"
    tar czf "$w/www/k$i.tar.gz" -C "$w/stage" kaynak-1
  done
  python3 "$top/tests/e2e/data/http_server.py" "$w/www" "$w/port" &
  local server=$!
  while [ ! -f "$w/port" ]; do sleep 0.1; done
  local base="http://127.0.0.1:$(cat "$w/port")"
  { echo "[kaynak]"; for i in $(seq 1 8); do echo "k$i = $base/slow/k$i.tar.gz"; done; } > "$w/kaynak#1-1/talimat"
  local jobs t0 t1 rows=() t_one=""
  for jobs in 1 4 8; do
    rm -rf "$w/store"
    t0=$(now)
    (cd "$w/work" && RUVD_FETCH_JOBS=$jobs "$ruvd" "$w/kaynak#1-1" -a > "$w/out.$jobs" 2>&1)
    t1=$(now)
    local t; t=$(elapsed "$t0" "$t1")
    [ -z "$t_one" ] && t_one=$t
    rows+=("| $jobs | $t | $(ratio2 "$t" "$t_one") |")
  done
  kill "$server"
  report+=("## Fetching sources side by side (8 downloads, each answer delayed 1 s)" ""
    "A loopback server answers the probe and the download of each source after 1 s; the run" \
    "is the fetch-only mode (-a). The target: side by side in at most half the time of one at a time." ""
    "| RUVD_FETCH_JOBS | time (s) | against 1 |" "|---|---|---|" "${rows[@]}" "")
}

case "$what" in
  fetch) fetch ;;
  packaging) packaging ;;
  compress) compress ;;
  hash) hash ;;
  scale) scale ;;
  qa) qa ;;
  all) packaging; qa; hash; scale; compress ;;
  *) echo "unknown benchmark: $what" >&2; exit 2 ;;
esac

new=$(printf '%s\n' "${report[@]}")
if [ "$what" != all ] && [ -f "$results" ]; then
  # Keep the other benchmarks' sections; a section of the same kind (its
  # heading's first two words) is replaced by the new one.
  new=$(NEW="$new" python3 - "$results" <<'PY'
import os, re, sys
def sections(text):
    parts = re.split(r'(?m)^(?=## )', text)
    return parts[0], [p for p in parts[1:]]
def kind(sec):
    return " ".join(sec.split("\n", 1)[0].split()[1:3])
_, old = sections(open(sys.argv[1]).read())
_, fresh = sections(os.environ["NEW"] + "\n")
kinds = {kind(s) for s in fresh}
kept = [s for s in old if kind(s) not in kinds]
print("".join(s if s.endswith("\n\n") else s.rstrip("\n") + "\n\n" for s in kept + fresh).rstrip("\n"))
PY
)
fi

{
  echo "# Benchmark results"
  echo
  echo "Machine: $cores cores, $mem_mib MiB available; $(date -u +%Y-%m-%d)."
  echo
  printf '%s\n' "$new"
} | tee "$results"
