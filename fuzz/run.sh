#!/usr/bin/env bash
# `make fuzz`: runs every libFuzzer target in BINDIR for SECONDS each, keeping one corpus per
# target beside the build so later runs start from what earlier runs found.
#   fuzz/run.sh BINDIR SECONDS
set -euo pipefail
bin=$(cd "${1:?usage: fuzz/run.sh BINDIR SECONDS}" && pwd)
seconds=${2:-60}
corpus_root=$(dirname "$bin")/corpus
status=0
found=0
for target in "$bin"/*_fuzz; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus="$corpus_root/$name"
  artifacts="$corpus_root/$name-artifacts/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $name: ${seconds}s, corpus $corpus"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"; then
    echo "== $name: FAULT (see $artifacts)"
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no *_fuzz targets in $bin" >&2
  exit 1
fi
exit $status
