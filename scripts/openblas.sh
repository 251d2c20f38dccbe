#!/usr/bin/env bash
# Unpacks Debian's OpenBLAS (an optimised libblas.so.3 and liblapack.so.3) into DIR, for the
# test that shows the coefficients do not depend on the BLAS selected at run time. The package
# is downloaded with `apt-get download` and unpacked with `dpkg -x`: nothing is installed and
# the system is not changed. Without a reachable mirror it says so and the test skips.
#   openblas.sh DIR
set -euo pipefail
dir=$1
found=$(find "$dir/" -name libblas.so.3 -path '*openblas*' 2>/dev/null || true)
if [ -n "$found" ]; then
  exit 0
fi
mkdir -p "$dir/deb"
(
  cd "$dir/deb"
  for p in libopenblas0-pthread libopenblas0-serial; do
    if apt-get download -qq "$p" >/dev/null 2>&1; then
      for deb in ./*.deb; do dpkg -x "$deb" "$dir/root"; done
      exit 0
    fi
  done
  echo "openblas.sh: could not download OpenBLAS; the OpenBLAS pinning test will be skipped" >&2
)
