#!/usr/bin/env bash
# `make bench`: the micro-benchmarks (Google Benchmark), then the end-to-end comparisons of the
# evaluation program against bare programs that only do the unavoidable work. Ratios are printed
# because they hold on a noisy machine where absolute times do not.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
work=$(dirname "$bin")/bench-work
mkdir -p "$work"

for b in "$bin"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done

# Best wall time in milliseconds of N runs of a command in a directory.
best_ms() {
  local dir=$1 n=$2; shift 2
  local best=""
  for _ in $(seq "$n"); do
    local t0=$EPOCHREALTIME
    (cd "$dir" && "$@" >/dev/null)
    local t1=$EPOCHREALTIME
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { d = (b - a) * 1000; if (best == "" || d < best) best = d; printf "%.2f", best }')
  done
  echo "$best"
}

peak_kb() {
  local dir=$1; shift
  (cd "$dir" && /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
}

echo "== end to end: start-up (load 228,800-value grid, build the spline, 1,000 queries)"
"$bin/make_sample" "$work" 1000
g=$(best_ms "$work" 7 "$bin/grideval")
b=$(best_ms "$work" 7 "$bin/bare_grid_read")
awk -v g="$g" -v b="$b" 'BEGIN { printf "grideval %.2f ms, bare grid read %.2f ms, ratio %.2f (target: under 40 ms and 2.0)\n", g, b, g / b }'

echo "== end to end: throughput (1,000,000 queries)"
big="$work/million"
mkdir -p "$big"
"$bin/make_sample" "$big" 1000000
g=$(best_ms "$big" 3 "$bin/grideval")
b=$(best_ms "$big" 3 "$bin/bare_queries")
s=$(best_ms "$work" 3 "$bin/grideval")
awk -v g="$g" -v b="$b" -v s="$s" 'BEGIN { printf "grideval %.1f ms (%.1f ms after start-up), bare queries %.1f ms, ratio %.2f (target 1.3)\n", g, g - s, b, (g - s) / b }'
echo "grideval peak memory: $(peak_kb "$big" "$bin/grideval") KB (target: under 32 MB)"

# gridscreen's order search on one thread, on every core and on two (taskset), with the outputs of
# every run compared byte for byte. GRIDSCREEN_REFERENCE=/path/to/gridscreen adds a reference
# build (say, one from before the search ran on threads) run on one core.
echo "== end to end: gridscreen 10 x 10 on 250,000 observations"
scr="$work/screen"
mkdir -p "$scr"
"$bin/make_sample" "$scr" 1 5 smooth 250000
screen_outputs() {
  (cd "$scr" && "$@" obs.dat 0.05 10 10 >console.txt; echo $? >status.txt
   cat console.txt status.txt valores.dat valores_malos.dat | sha256sum | cut -c1-16)
}
one=$(screen_outputs env GRIDSCREEN_THREADS=1 "$bin/gridscreen")
all="env -u GRIDSCREEN_THREADS"
for run in "env GRIDSCREEN_THREADS=2" "$all" "taskset -c 0,1 $all"; do
  # shellcheck disable=SC2086
  d=$(screen_outputs $run "$bin/gridscreen")
  [ "$d" = "$one" ] || { echo "gridscreen outputs differ with $run" >&2; exit 1; }
done
echo "outputs byte-identical on 1, 2 and all threads and on 2 cores ($one)"
args=(obs.dat 0.05 10 10)
t1=$(best_ms "$scr" 3 env GRIDSCREEN_THREADS=1 "$bin/gridscreen" "${args[@]}")
# shellcheck disable=SC2086
tn=$(best_ms "$scr" 5 $all "$bin/gridscreen" "${args[@]}")
# shellcheck disable=SC2086
t2=$(best_ms "$scr" 3 taskset -c 0,1 $all "$bin/gridscreen" "${args[@]}")
m1=$(peak_kb "$scr" env GRIDSCREEN_THREADS=1 "$bin/gridscreen" "${args[@]}")
# shellcheck disable=SC2086
mn=$(peak_kb "$scr" $all "$bin/gridscreen" "${args[@]}")
awk -v a="$t1" -v n="$tn" -v b="$t2" -v c="$(nproc)" 'BEGIN {
  printf "one thread %.0f ms, all %d cores %.0f ms (x %.2f), 2 cores %.0f ms (x %.2f)\n",
         a, c, n, a / n, b, a / b }'
echo "peak memory: one thread ${m1} KB, all cores ${mn} KB"
if [ -n "${GRIDSCREEN_REFERENCE:-}" ]; then
  r=$(best_ms "$scr" 3 taskset -c 0 "$GRIDSCREEN_REFERENCE" "${args[@]}")
  d=$(screen_outputs "$GRIDSCREEN_REFERENCE")
  [ "$d" = "$one" ] || { echo "the reference's outputs differ" >&2; exit 1; }
  awk -v r="$r" -v n="$tn" -v b="$t2" 'BEGIN {
    printf "reference %.0f ms: all cores x %.2f (target 8), 2 cores x %.2f (target 1.8)\n",
           r, r / n, r / b }'
fi
