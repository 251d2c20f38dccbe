#!/usr/bin/env bash
# `make run`: writes a sample model and queries into build/example/, runs the evaluation program
# there and shows what it did in a few lines.
#   run.sh [BIN_DIR]
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
work=$(dirname "$bin")/example
queries=20
mkdir -p "$work"
shown=${work#"$PWD/"}  # relative to where make runs, when below it
"$bin/make_sample" "$work" "$queries"
cd "$work"
rm -f Output.dat
echo "Model    $shown/QUARVEL.dat: a smooth field (values about 1 to 9) on the 520 x 440"
echo "         grid from 37.0 N, 6.0 E in steps of about 0.025 degrees, to 47.975 N, 18.975 E"
echo "Queries  $shown/Input.dat: $queries points (latitude, longitude), some outside the grid"
set +e
"$bin/grideval"
status=$?
set -e
echo "Run      grideval in $shown: exit status $status"
if [ -f Output.dat ]; then
  echo "Output   $shown/Output.dat: $(wc -l <Output.dat) records; the first ones (latitude,"
  echo "         longitude, value; ****** is a point outside the grid):"
  head -n 5 Output.dat | tr -d '\r' | sed 's/^/         /'
fi
exit $status
