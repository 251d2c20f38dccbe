#!/usr/bin/env bash
# Installs the Debian packages that the named profiles need, and only those that are missing.
#   scripts/deps.sh PROFILE...        (default: build)
# With every package present it prints nothing, changes nothing and exits 0. The Makefile calls
# it with the profiles of each target: `make build`, `make run` and `make install` need only
# `build`; `make test` adds `test`, `make bench` adds `bench`, `make fuzz` adds `fuzz`, `make deb`
# adds `deb` (dpkg-shlibdeps and file, with which CPack finds the programs' library packages).
# Every build reads netCDF grids, so `build` carries the netCDF C library's development package
# (grideval loads the library itself only when it meets a netCDF grid) and ncgen, with which the
# README's netCDF example writes its grid. GeoTIFF grids need GDAL, whose development package
# brings some hundred packages (about half a minute to install): `test` carries it, and
# gdal_translate, with which the tests write their GeoTIFF files, so that the reader is built
# and tested wherever the tests run; `geotiff` alone adds it to a build (the reader is on
# whenever the headers are found).
set -euo pipefail

# profile   packages (Debian names)
declare -A profiles=(
  [build]="cmake make g++ pkg-config liblapacke-dev liblapack-dev libblas-dev libnetcdf-dev \
netcdf-bin"
  [test]="libgtest-dev libgmock-dev util-linux time dpkg-dev file libgdal-dev gdal-bin"
  [bench]="libbenchmark-dev time python3-scipy"
  [fuzz]="clang libclang-rt-dev"
  [python]="pybind11-dev python3-dev python3-numpy python3-pytest python3-dask \
python3-distributed python3-pandas python3-matplotlib python3-scipy python3-setuptools \
python3-pip python3-venv python3-wheel python3-xarray"
  [netcdf]="libnetcdf-dev netcdf-bin"
  [geotiff]="libgdal-dev gdal-bin"
  [deb]="dpkg-dev file"
)

[ $# -gt 0 ] || set -- build
wanted=()
for profile in "$@"; do
  if [ -z "${profiles[$profile]+set}" ]; then
    echo "deps.sh: unknown profile '$profile' (known: ${!profiles[*]})" >&2
    exit 2
  fi
  read -r -a packages <<<"${profiles[$profile]}"
  wanted+=("${packages[@]}")
done

mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)
# One query for all: a package that is unknown or not fully installed is missing.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  if ! grep -qxF "$p install ok installed" <<<"$installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
