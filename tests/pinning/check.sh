#!/usr/bin/env bash
# The spline coefficients must not depend on the BLAS a system has selected.
#   check.sh linkage BIN_DIR PROBE_DIR
#     the programs and the shared object built from the core load no LAPACK, BLAS or Fortran
#     run-time library, and the shared object exports none of the archives' routines (so a
#     BLAS loaded earlier into a process cannot take their place);
#   check.sh openblas PROBE_DIR OPENBLAS_DIR
#     with OpenBLAS's libblas.so.3 and liblapack.so.3 first on the library path, and preloaded
#     into the process of the shared object, the coefficients are the same bits. OPENBLAS_DIR is
#     an unpacked OpenBLAS package (scripts/openblas.sh); the test is skipped without one. A
#     control program that loads LAPACK and BLAS at run time shows whether OpenBLAS changes the
#     bits on this machine at all.
set -euo pipefail
mode=$1
shift
case $mode in
linkage)
  bin=$1 probe=$2
  status=0
  for f in "$bin/grideval" "$bin/gridscreen" "$bin/matrix2grid" "$probe/coefficient_digest" \
           "$probe/libpinning_core.so"; do
    if ldd "$f" | grep -Ei 'blas|lapack|gfortran|quadmath'; then
      echo "FAIL: $(basename "$f") loads the libraries above at run time" >&2
      status=1
    fi
  done
  exported=$(nm -D --defined-only "$probe/libpinning_core.so" |
             awk '{print $3}' | grep -E '^(LAPACKE_|xerbla|d[a-z0-9]+_$|id[a-z]+_$|lsame_)' || true)
  if [ -n "$exported" ]; then
    echo "FAIL: the shared object exports LAPACK/BLAS symbols:" $exported >&2
    status=1
  fi
  exit $status
  ;;
openblas)
  probe=$1 dir=$2
  lib=$(find "$dir/" -name libblas.so.3 -path '*openblas*' 2>/dev/null || true)
  lib=${lib%%$'\n'*}
  if [ -z "$lib" ]; then
    echo "SKIP: no unpacked OpenBLAS under $dir (scripts/openblas.sh $dir fetches it;" \
         "it needs apt-get download to reach a Debian mirror)"
    exit 77
  fi
  libdir=$(dirname "$lib")
  preload="$libdir/libblas.so.3"
  [ -e "$libdir/liblapack.so.3" ] && preload="$preload $libdir/liblapack.so.3"
  # OpenBLAS's own dependencies (libgfortran) come from the system.
  reference=$("$probe/coefficient_digest")
  echo "reference BLAS:"
  echo "$reference"
  status=0
  check() {
    local what=$1; shift
    local got
    got=$("$@")
    if [ "$got" != "$reference" ]; then
      echo "FAIL: $what changes the coefficients:" >&2
      echo "$got" >&2
      status=1
    else
      echo "same bits: $what"
    fi
  }
  check "OpenBLAS first on LD_LIBRARY_PATH (program)" \
    env LD_LIBRARY_PATH="$libdir" "$probe/coefficient_digest"
  check "OpenBLAS first on LD_LIBRARY_PATH (shared object)" \
    env LD_LIBRARY_PATH="$libdir:$probe" "$probe/coefficient_digest_shared"
  check "OpenBLAS preloaded into the process (shared object)" \
    env LD_LIBRARY_PATH="$libdir:$probe" LD_PRELOAD="$preload" "$probe/coefficient_digest_shared"
  # The preload must really have put OpenBLAS into the process, or the last check proves nothing.
  control=$(env LD_LIBRARY_PATH="$libdir" "$probe/coefficient_digest_dynamic")
  if [ "$control" != "$reference" ]; then
    echo "control: a build loading libblas.so.3 at run time gets other coefficients here:"
    echo "$control"
  else
    echo "control: OpenBLAS gives the reference bits on this CPU even when loaded; the" \
         "checks above could not have seen a change here"
  fi
  loaded=$(env LD_LIBRARY_PATH="$libdir:$probe" LD_PRELOAD="$preload" LD_DEBUG=files \
           "$probe/coefficient_digest_shared" 2>&1 >/dev/null)
  if ! grep -qF "file=$libdir/libblas.so.3" <<<"$loaded"; then
    echo "FAIL: OpenBLAS was not loaded by the preload" >&2
    status=1
  fi
  exit $status
  ;;
*)
  echo "usage: check.sh linkage BIN_DIR PROBE_DIR | openblas PROBE_DIR OPENBLAS_DIR" >&2
  exit 2
  ;;
esac
