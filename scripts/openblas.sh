#!/usr/bin/env bash
# Unpacks Debian's OpenBLAS (an optimised libblas.so.3 and liblapack.so.3) into DIR, for the
# test that shows the coefficients do not depend on the BLAS selected at run time. The package
# is downloaded with `apt-get download` and unpacked with `dpkg -x`: nothing is installed and
# the system is not changed. When that fails it says so and the test skips; it never fails the
# target that calls it.
#   openblas.sh DIR
set -uo pipefail
mkdir -p "$1"
dir=$(cd "$1" && pwd)
found=$(find "$dir/" -name libblas.so.3 -path '*openblas*' 2>/dev/null)
[ -n "$found" ] && exit 0
rm -rf "$dir/deb" "$dir/root"
mkdir -p "$dir/deb"
for p in libopenblas0-pthread libopenblas0-serial; do
  if (cd "$dir/deb" && apt-get download -qq "$p" >/dev/null 2>&1) &&
     dpkg -x "$dir/deb/$p"_*.deb "$dir/root"; then
    exit 0
  fi
done
echo "openblas.sh: could not download and unpack OpenBLAS; the OpenBLAS pinning test skips" >&2
exit 0
