#!/usr/bin/env bash
# Runs the evaluation program on a generated sample in build/example/ and shows its output.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
work=$(dirname "$bin")/example
mkdir -p "$work"
"$bin/make_sample" "$work" 20
cd "$work"
rm -f Output.dat
set +e
"$bin/grideval"
status=$?
set -e
echo "grideval exited with status $status in $work"
if [ -f Output.dat ]; then
  echo "First records of Output.dat (latitude, longitude, value):"
  head -n 10 Output.dat | tr -d '\r'
fi
exit $status
