#!/usr/bin/env bash
# Builds the Debian package of this build with cpack into a scratch folder, then checks what
# the package holds (dpkg-deb -c: exactly what `cmake --install` installs, under /usr) and what it
# declares (dpkg-deb -I), and runs the packaged grideval. Exits 77 (skipped) when the Debian
# tools it needs are missing.
#   deb.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION NETCDF(ON|OFF) [CPACK]
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 netcdf=$5 cpack=${6:-cpack}

for tool in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    echo "skipped: ${tool%%:*} is missing (Debian package ${tool#*:}), so no Debian package" \
         "can be built and read here"
    exit 77
  fi
done

fail() { echo "$*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/gridspline_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work" >&2; fail "no package $deb"; }

# The files: those of an install into a scratch prefix, each under ./usr/, and nothing else.
cmake --install "$build" --prefix "$work/stage" >"$work/install.log"
expected=$(cd "$work/stage" && find . ! -type d | sed 's|^\./|./usr/|' | sort)
held=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
if [ "$held" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$held") >&2 || true
  fail "the package does not hold what the install installs (< installed only, > packaged only)"
fi
for f in ./usr/bin/grideval ./usr/bin/gridscreen ./usr/bin/matrix2grid \
         ./usr/share/man/man1/grideval.1 ./usr/share/man/man1/gridscreen.1 \
         ./usr/share/man/man1/matrix2grid.1 ./usr/include/gridspline/legacy/spline.h \
         ./usr/include/gridspline/spline/tensor_spline.h ./usr/include/gridspline/grid/model.h \
         ./usr/lib/cmake/gridspline/gridspline-config.cmake \
         ./usr/lib/cmake/gridspline/gridspline-config-version.cmake \
         ./usr/lib/cmake/gridspline/gridspline-targets.cmake; do
  grep -qxF -- "$f" <<<"$held" || fail "not in the package: $f"
done
grep -qE '^\./usr/lib/libgridspline_[a-z_]+\.a$' <<<"$held" || fail "no static library packaged"
# The headers are each layer's contract, one folder below gridspline/: none of the
# implementation's own (detail/) and none elsewhere.
if grep -E '^\./usr/include/' <<<"$held" |
   grep -vE '^\./usr/include/gridspline/[a-z]+/[a-z_]+\.h$'; then
  fail "packaged headers outside include/gridspline/<layer>/ (detail/ is not installed)"
fi

# The control fields.
control=$(dpkg-deb -I "$deb" control)
field() { sed -n "s/^$1: //p" <<<"$control"; }
# The package names of a relation field, one a line, without their version constraints.
names() { field "$1" | sed 's/ *([^)]*)//g; s/ *[,|] */\n/g'; }
[ "$(field Package)" = gridspline ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture wrong"
for p in libc6 libstdc++6 liblapacke-dev liblapack-dev libblas-dev; do
  names Depends | grep -qxF -- "$p" || fail "Depends lacks $p: $(field Depends)"
done
if [ "$netcdf" = ON ]; then
  names Recommends | grep -qxE 'libnetcdf[0-9]+' ||
    fail "Recommends lacks the netCDF library: '$(field Recommends)'"
fi

# The packaged programs run, and the packaged CMake files name nothing of this tree.
dpkg-deb -x "$deb" "$work/root"
first=$("$work/root/usr/bin/grideval" --version | head -n 1)
[ "$first" = "grideval $version" ] || fail "packaged grideval --version says '$first'"
for dir in "$build" "$source"; do
  if grep -rlF -- "$(cd "$dir" && pwd)" "$work/root/usr/lib/cmake"; then
    fail "the packaged CMake files name $dir"
  fi
done
rm -rf "$work"
