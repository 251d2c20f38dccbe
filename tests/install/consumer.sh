#!/usr/bin/env bash
# Installs this build into a scratch prefix, then configures, builds and runs the outside
# project examples/consumer against it through find_package(gridspline).
#   consumer.sh BUILD_DIR SOURCE_DIR WORK_DIR [EXTRA_CXX_FLAGS]
set -euo pipefail
build=$1 source=$2 work=$3 flags=${4:-}
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
for f in bin/grideval bin/gridscreen bin/matrix2grid include/gridspline/legacy/spline.h; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# Only the public contract is installed: no implementation header, and each installed header
# compiles on its own against the installed copy.
inc="$work/prefix/include"
if find "$inc" -path '*/detail/*' | grep -q .; then
  echo "implementation headers were installed:" >&2
  find "$inc" -path '*/detail/*' >&2
  exit 1
fi
while IFS= read -r header; do
  printf '#include <%s>\n' "${header#"$inc"/}" |
    ${CXX:-c++} -std=c++20 -fsyntax-only -I "$inc" -x c++ - ||
    { echo "installed header does not compile alone: $header" >&2; exit 1; }
done < <(find "$inc" -name '*.h' | sort)
# The upper-case routines and blocks are defined by the legacy archive alone, and the spline
# kernel needs nothing of the record layer.
lib=$(find "$work/prefix" -name libgridspline_spline.a -printf '%h\n')
for archive in "$lib"/libgridspline_*.a; do
  [ "$(basename "$archive")" = libgridspline_legacy.a ] && continue
  upper=$(nm -C --defined-only "$archive" 2>/dev/null |
          grep -E ' [TDBR] gridspline::[a-z_:]*[A-Z][A-Z0-9_]+[A-Z0-9](\(|$)' || true)
  if [ -n "$upper" ]; then
    echo "$(basename "$archive") defines upper-case routines or blocks:" >&2
    echo "$upper" >&2
    exit 1
  fi
done
if nm -C --undefined-only "$lib/libgridspline_spline.a" | grep -q 'gridspline::rec::'; then
  echo "libgridspline_spline.a needs the record layer:" >&2
  nm -C --undefined-only "$lib/libgridspline_spline.a" | grep 'gridspline::rec::' >&2
  exit 1
fi
# Nothing of the tree may be reachable: the consumer sees the installed copy only.
cmake -S "$source/examples/consumer" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
commands=$(cat "$work/build/compile_commands.json")
tokens=$(tr ' "' '\n\n' <<<"$commands")
if ! grep -qxF -- "$work/prefix/include" <<<"$tokens" ||
   grep -qxE -- "(-I)?$source/?" <<<"$tokens"; then
  echo "the consumer was not compiled against the installed headers alone:" >&2
  echo "$commands" >&2
  exit 1
fi
"$work/build/consumer"
rm -rf "$work"
