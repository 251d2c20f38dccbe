#!/usr/bin/env bash
# `make bench`: the micro-benchmarks (Google Benchmark), then the end-to-end comparisons of the
# evaluation program against bare programs that only do the unavoidable work. Ratios are printed
# because they hold on a noisy machine where absolute times do not.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
work=$(dirname "$bin")/bench-work
mkdir -p "$work"

# BENCH_MICRO=0 leaves the micro-benchmarks out.
if [ "${BENCH_MICRO:-1}" != 0 ]; then
  for b in "$bin"/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_counters_tabular=true
  done
fi

# End to end. The machine may be shared, so every comparison is made in rounds: in each round
# each program is timed over RUNS runs (hyperfine when installed, else a timing loop), and the
# ratio of the medians is taken per round; the summary gives the median ratio and its range.
# BENCH_ROUNDS and BENCH_RUNS scale the effort.
rounds=${BENCH_ROUNDS:-5}
runs=${BENCH_RUNS:-20}

# "median min" wall time in milliseconds of RUNS runs of a command in a directory.
time_ms() {
  local dir=$1 n=$2; shift 2
  if command -v hyperfine >/dev/null; then
    local csv log
    csv=$(mktemp)
    log=$(mktemp)
    # hyperfine's warnings about outliers are expected on a shared machine; errors are shown.
    if ! (cd "$dir" &&
          hyperfine -N -w 2 -r "$n" --export-csv "$csv" -- "$*" >/dev/null 2>"$log"); then
      cat "$log" >&2
      rm -f "$csv" "$log"
      return 1
    fi
    awk -F, 'NR == 2 { printf "%.3f %.3f\n", $4 * 1000, $7 * 1000 }' "$csv"
    rm -f "$csv" "$log"
    return
  fi
  local t0 t1
  for _ in $(seq "$n"); do
    t0=$EPOCHREALTIME
    (cd "$dir" && "$@" >/dev/null) || return 1
    t1=$EPOCHREALTIME
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
  done | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f %.3f\n", m, v[1] }'
}

# compare LABEL TARGET DIR RUNS PROGRAM BASELINE: in each round both are timed, one after the
# other; prints the medians over the rounds and the ratio's median and range.
compare() {
  local label=$1 target=$2 dir=$3 n=$4 program=$5 baseline=$6
  local lines="" p b
  for _ in $(seq "$rounds"); do
    p=$(time_ms "$dir" "$n" "$program") || exit 1
    b=$(time_ms "$dir" "$n" "$baseline") || exit 1
    lines+="$p $b"$'\n'
  done
  printf '%s' "$lines" | awk -v label="$label" -v target="$target" \
      -v pn="$(basename "$program")" -v bn="$(basename "$baseline")" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; ++i) {
        for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function low(x, y) { return y == "" || x < y ? x : y }
    function high(x, y) { return y == "" || x > y ? x : y }
    { pm[NR] = $1; pbest = low($2, pbest); bm[NR] = $3; bbest = low($4, bbest)
      r[NR] = $1 / $3; rlo = low(r[NR], rlo); rhi = high(r[NR], rhi) }
    END {
      printf "%s: %s median %.2f ms (best %.2f), %s median %.2f ms (best %.2f)\n",
             label, pn, median(pm, NR), pbest, bn, median(bm, NR), bbest
      printf "%s: ratio %.3f (rounds %.3f .. %.3f, best to best %.3f; target %s)\n",
             label, median(r, NR), rlo, rhi, pbest / bbest, target
    }'
}

peak_kb() {
  local dir=$1; shift
  (cd "$dir" && /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
}

echo "== end to end: start-up (load the 228,800-value grid, build the spline, 1,000 queries)"
echo "   $rounds rounds of $runs runs each; ratios of medians per round"
"$bin/make_sample" "$work" 1000
compare "start-up vs grid read only" 1.30 "$work" "$runs" "$bin/grideval" "$bin/bare_grid_read"
compare "start-up vs job without spline" 1.25 "$work" "$runs" "$bin/grideval" "$bin/bare_nearest"

echo "== end to end: throughput (1,000,000 queries)"
big="$work/million"
mkdir -p "$big"
"$bin/make_sample" "$big" 1000000
compare "1,000,000 queries vs job without spline" 1.08 "$big" "$(( (runs + 3) / 4 ))" \
  "$bin/grideval" "$bin/bare_nearest"
if [ -x /usr/bin/time ]; then
  echo "grideval peak memory: $(peak_kb "$work" "$bin/grideval") KB at 1,000 queries," \
       "$(peak_kb "$big" "$bin/grideval") KB at 1,000,000 (target: about 10 MB or lower)"
fi
