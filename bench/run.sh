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
    # shellcheck disable=SC2048,SC2086
    (cd "$dir" && $* >/dev/null) || return 1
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
# An option run hands its records over in blocks; its floor is the bare job writing blocks too.
# --flush record is shown beside it: the same run at one write per record.
opts="--input Input.dat --output Output.dat"
compare "option run, 1,000,000 queries to a file vs job without spline, block writes" 1.30 \
  "$big" "$(( (runs + 3) / 4 ))" "$bin/grideval $opts" "$bin/bare_nearest blocks"
compare "option run --flush record vs the same job, one write per record" "-" \
  "$big" "$(( (runs + 3) / 4 ))" "$bin/grideval $opts --flush record" "$bin/bare_nearest"
compare "option run --flush record vs block writes" "-" \
  "$big" "$(( (runs + 3) / 4 ))" "$bin/grideval $opts --flush record" "$bin/grideval $opts"
if [ -x /usr/bin/time ]; then
  echo "grideval peak memory: $(peak_kb "$work" "$bin/grideval") KB at 1,000 queries," \
       "$(peak_kb "$big" "$bin/grideval") KB at 1,000,000 (target: about 10 MB or lower)"
fi

# Best wall time in milliseconds of N runs of a command in a directory.
best_ms() {
  local dir=$1 n=$2; shift 2
  local best=""
  for _ in $(seq "$n"); do
    local t0=$EPOCHREALTIME
    (cd "$dir" && "$@" >/dev/null)
    local t1=$EPOCHREALTIME
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
      'BEGIN { d = (b - a) * 1000; if (best == "" || d < best) best = d; printf "%.2f", best }')
  done
  echo "$best"
}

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
echo "peak memory: one thread ${m1} KB, all cores ${mn} KB (target: all cores under 60 MB," \
     "61,440 KB)"
if [ -n "${GRIDSCREEN_REFERENCE:-}" ]; then
  r=$(best_ms "$scr" 3 taskset -c 0 "$GRIDSCREEN_REFERENCE" "${args[@]}")
  d=$(screen_outputs "$GRIDSCREEN_REFERENCE")
  [ "$d" = "$one" ] || { echo "the reference's outputs differ" >&2; exit 1; }
  awk -v r="$r" -v n="$tn" -v b="$t2" 'BEGIN {
    printf "reference %.0f ms: all cores x %.2f (target 8), 2 cores x %.2f (target 1.8)\n",
           r, r / n, r / b }'
  # The reference on every core too, and its peak memory: the search shares its pairs' work
  # over the cores to hold a few pairs' storage, which must cost no time.
  # shellcheck disable=SC2086
  rn=$(best_ms "$scr" 5 $all "$GRIDSCREEN_REFERENCE" "${args[@]}")
  # shellcheck disable=SC2086
  rkb=$(peak_kb "$scr" $all "$GRIDSCREEN_REFERENCE" "${args[@]}")
  awk -v r="$rn" -v n="$tn" -v rkb="$rkb" -v mn="$mn" 'BEGIN {
    printf "all cores: reference %.0f ms and %d KB, this build %.0f ms and %d KB\n",
           r, rkb, n, mn
    printf "all cores: time x %.2f the reference (target at most 1)\n", n / r }'
fi

echo "== a global-like grid: 10800 x 5400 floats in netCDF, 3,000 points"
glob="$work/global"
mkdir -p "$glob"
/usr/bin/python3 "$(dirname "$0")/make_global_grid.py" 10800 5400 "$glob/global.nc" \
  "$glob/points.txt" 3000
values_kb=$((10800 * 5400 * 8 / 1024))
for t in 1 0; do
  start=$(date +%s.%N)
  kb=$(peak_kb "$glob" "$bin/grideval" --grid global.nc --input points.txt \
    --output "out$t.txt" --format full --threads "$t")
  end=$(date +%s.%N)
  awk -v t="$t" -v s="$start" -v e="$end" -v kb="$kb" -v v="$values_kb" 'BEGIN {
    printf "--threads %s: %.2f s, peak %d KB = %.2f x the values as doubles (target 1.15)\n",
           t, e - s, kb, kb / v }'
done
cmp -s "$glob/out1.txt" "$glob/out0.txt" || { echo "the records differ by thread count" >&2; exit 1; }
# The same grid as netCDF-4 (read through the library, by bands), plain and deflated, when
# nccopy is at hand: the same records.
if command -v nccopy >/dev/null 2>&1; then
  for kind in "plain:" "deflated:-d 1"; do
    name=${kind%%:*}
    # shellcheck disable=SC2086
    nccopy -k nc4 ${kind#*:} "$glob/global.nc" "$glob/global4.nc"
    start=$(date +%s.%N)
    kb=$(peak_kb "$glob" "$bin/grideval" --grid global4.nc --input points.txt \
      --output out4.txt --format full)
    end=$(date +%s.%N)
    awk -v n="$name" -v s="$start" -v e="$end" -v kb="$kb" -v v="$values_kb" 'BEGIN {
      printf "netCDF-4 %s, every core: %.2f s, peak %d KB = %.2f x the values as doubles\n",
             n, e - s, kb, kb / v }'
    cmp -s "$glob/out4.txt" "$glob/out0.txt" || { echo "netCDF-4 gives other records" >&2; exit 1; }
  done
fi
rm -rf "$glob"

# Models on axes against SciPy on one thread (bench/nd_scipy_bench.py: map_coordinates in 3-D
# and 2-D, the 3-D build, RegularGridInterpolator's accuracy and speed), when the build has the
# Python package.
nd_python="$(dirname "$bin")/python"
if [ -d "$nd_python/gridspline" ]; then
  echo "== models on axes against SciPy, one thread"
  PYTHONPATH="$nd_python" "${PYTHON:-/usr/bin/python3}" "$(dirname "$0")/nd_scipy_bench.py" \
    --rounds "$rounds"
fi
