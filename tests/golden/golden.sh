#!/usr/bin/env bash
# Runs the three programs over a fixed set of generated cases and prints one SHA-256 digest per
# file each run leaves (its outputs, its console and its exit status). The set covers smooth,
# noisy, constant and huge-valued grids, 1,000 and 1,000,000 queries, every order pair 2..10
# through gridscreen and a matrix transcription, so any change of one bit in any output shows.
#   golden.sh BIN_DIR WORK_DIR        prints "digest  case/file" lines, sorted
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Runs a program in a case folder, keeping its console and its status as files of the case.
run_case() {
  local dir=$1
  shift
  set +e
  (cd "$dir" && "$@" >stdout.txt 2>stderr.txt)
  echo $? >"$dir/status.txt"
  set -e
}

for field in smooth noisy constant huge; do
  d="$work/grideval-$field"
  mkdir -p "$d"
  "$bin/make_sample" "$d" 1000 7 "$field"
  run_case "$d" "$bin/grideval"
done

d="$work/grideval-million"
mkdir -p "$d"
"$bin/make_sample" "$d" 1000000 11 smooth
run_case "$d" "$bin/grideval"

screen_case() {
  local name=$1 field=$2 count=$3
  shift 3
  local d="$work/gridscreen-$name"
  mkdir -p "$d"
  "$bin/make_sample" "$d" 1 5 "$field" "$count"
  run_case "$d" "$bin/gridscreen" obs.dat "$@"
}
screen_case smooth smooth 3000 0.05 10 10
screen_case noisy noisy 3000 0.3 10 10
screen_case constant constant 500 0.01 4 3

d="$work/matrix2grid"
mkdir -p "$d"
for r in $(seq 1 40); do
  line=""
  for c in $(seq 1 31); do line+="$((r * 37 + c * 11)).$((c % 7))5 "; done
  printf '%s\r\n' "$line" >>"$d/matrix.dat"
done
run_case "$d" "$bin/matrix2grid" 30 40

# Inputs are generated, not outputs: leave them out.
cd "$work"
find . -type f ! -name QUARVEL.dat ! -name Input.dat ! -name obs.dat ! -name matrix.dat |
  LC_ALL=C sort | xargs sha256sum | sed 's|  \./|  |'
