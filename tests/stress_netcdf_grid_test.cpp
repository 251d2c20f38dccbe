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

// Edits of the netCDF-4 original on which HDF5 (1.10, under netCDF 4.9) never ended: each is
// stopped by the reader's processor-time limit, seconds each, so they are here.
TEST(StressNetcdfGrid, EditsThatHungHdf5AreStopped) {
  testing_support::ScratchDir dir;
  const std::string original = netcdf_fixture::damage_originals()[3];
  const netcdf_fixture::damage edits[] = {{4059, 0, 49}, {4178, 0, 15}, {4120, 8, ~0ull}};
  for (const auto& d : edits) {
    const std::string recipe = std::to_string(d.width) + " bytes at " + std::to_string(d.at);
    netcdf_fixture::put_bytes("mutant.nc", netcdf_fixture::damaged(original, d));
    EXPECT_NE(netcdf_fixture::read_damaged("mutant.nc", recipe),
              netcdf_fixture::damage_outcome::read) << recipe;
  }
}

}  // namespace

#else

TEST(StressNetcdfGrid, BuiltWithoutNetcdf) { GTEST_SKIP() << "this build reads no netCDF grids"; }

#endif
