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
# Nothing of the tree may be reachable: the consumer sees the installed copy only.
cmake -S "$source/examples/consumer" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
commands=$(cat "$work/build/compile_commands.json")
tokens=$(tr ' "' '\n\n' <<<"$commands")
if ! grep -qxF -- "$work/prefix/include/gridspline" <<<"$tokens" ||
   grep -qxE -- "(-I)?$source/?" <<<"$tokens"; then
  echo "the consumer was not compiled against the installed headers alone:" >&2
  echo "$commands" >&2
  exit 1
fi
"$work/build/consumer"
rm -rf "$work"
