#!/usr/bin/env bash
# Compares the digests of the golden runs with the committed ones: any difference in any byte
# of any output, console or status fails, and each differing file is shown by its first
# differing record against the committed copy (update.sh writes them all).
#   check.sh BIN_DIR WORK_DIR DIGESTS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
actual=$("$here/golden.sh" "$1" "$2")
if ! diff <(echo "$actual") "$3"; then
  echo "golden digests differ (< this build, > committed)" >&2
  changed=$(diff <(echo "$actual") "$3" | sed -n 's/^< [0-9a-f]*  //p')
  # shellcheck disable=SC2086
  python3 "$here/first_difference.py" "$here/expected.tar.xz" "$here/block_digests.txt" "$2" \
    $changed >&2 || true
  exit 1
fi
rm -rf "$2"
