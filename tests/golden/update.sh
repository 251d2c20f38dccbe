#!/usr/bin/env bash
# Regenerates the committed golden files from a build, for a deliberate change of output only:
# the digests, the small outputs kept whole and the block digests of the large ones.
#   update.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/golden.sh" "$1" "$work/runs" >"$here/digests.txt"
cd "$work/runs"
find . -type f ! -name QUARVEL.dat ! -name Input.dat ! -name obs.dat ! -name matrix.dat \
  -size -1000k | LC_ALL=C sort | tar cf - --owner=0 --group=0 --mtime=@0 -T - | xz -9 \
  >"$here/expected.tar.xz"
find . -type f ! -name QUARVEL.dat ! -name Input.dat ! -name obs.dat ! -name matrix.dat \
  -size +999k | LC_ALL=C sort | sed 's|^\./||' | while read -r f; do
  python3 -c '
import hashlib, sys
data = open(sys.argv[1], "rb").read().split(b"\n")
if data and data[-1] == b"": data.pop()
for k in range(0, len(data), 10000):
    print(sys.argv[2], hashlib.sha256(b"\n".join(data[k:k + 10000])).hexdigest())
' "$f" "$f"
done >"$here/block_digests.txt"
