#!/usr/bin/env bash
# Runs every *_fuzz target in BINDIR for SECONDS each, with a corpus kept beside the binaries
# (BINDIR/../corpus/NAME), so later runs start from what earlier runs found.
# Usage: fuzz/run.sh BINDIR SECONDS
set -euo pipefail
bin=$(cd "${1:?usage: fuzz/run.sh BINDIR SECONDS}" && pwd)
seconds=${2:-60}
corpus_root=$(dirname "$bin")/corpus
status=0
for target in "$bin"/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$corpus_root/$name"
  mkdir -p "$corpus"
  echo "== $name for ${seconds}s (corpus $corpus)"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
       -artifact_prefix="$corpus_root/$name-" -print_final_stats=1 "$corpus" 2>&1 |
       grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|#[0-9]+ +DONE)"; then
    :
  fi
  if ls "$corpus_root/$name"-crash-* "$corpus_root/$name"-timeout-* "$corpus_root/$name"-oom-* \
       >/dev/null 2>&1; then
    echo "$name: faults found, see $corpus_root/$name-*"
    status=1
  fi
done
exit $status
