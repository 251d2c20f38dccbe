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
