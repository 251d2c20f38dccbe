#!/usr/bin/env bash
# Compares the digests of the golden runs with the committed ones: any difference in any byte
# of any output, console or status fails, and the differing files are listed.
#   check.sh BIN_DIR WORK_DIR DIGESTS
set -euo pipefail
here=$(dirname "$0")
actual=$("$here/golden.sh" "$1" "$2")
if ! diff <(echo "$actual") "$3"; then
  echo "golden digests differ (< this build, > committed)" >&2
  exit 1
fi
rm -rf "$2"
