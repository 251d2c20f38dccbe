// The damaged-file test of the netCDF grid reader at length: thousands of copies of small files
// of each format, damaged from several seeds, each read or refused, never fatal.
#include <gtest/gtest.h>

#include "support/test_support.h"

#if GRID_HAVE_NETCDF
#include "support/netcdf_fixture.h"

namespace {

TEST(StressNetcdfGrid, ManyDamagedFilesAreReadOrRefused) {
  testing_support::ScratchDir dir;
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) netcdf_fixture::check_mutants(1200, seed);
}

}  // namespace

#else

TEST(StressNetcdfGrid, BuiltWithoutNetcdf) { GTEST_SKIP() << "this build reads no netCDF grids"; }

#endif
