# `make deb` (cpack -G DEB in the build folder): one Debian package,
# gridspline_<version>_<arch>.deb, holding what `cmake --install` installs, under /usr: the three
# programs, their man pages, the static libraries with their headers and the CMake package
# (find_package(gridspline) then works without CMAKE_PREFIX_PATH).
#
# Its dependencies, and why each is of its kind:
# - Depends, found by dpkg-shlibdeps in the programs: the C and C++ run-time libraries.
# - Depends: liblapacke-dev, liblapack-dev and libblas-dev. The programs hold LAPACK and BLAS
#   linked in, but the installed CMake package names those packages' static archives as link
#   inputs of gridspline::reference_lapack, so a find_package(gridspline) project cannot link
#   without them.
# - Recommends: the netCDF C library. grideval loads it only when it meets a netCDF grid, so the
#   programs start and read text grids without it (a netCDF grid then gets a message saying the
#   library cannot be loaded, and `grideval --version` says "netCDF grids: no"). apt installs
#   recommended packages by default, so the usual install reads netCDF grids; a minimal one
#   (--no-install-recommends) keeps working programs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gridspline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# gridspline_1.0.0_amd64.deb: Debian's own name for it, with the architecture of dpkg.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(GRIDSPLINE_PACKAGE_MAINTAINER "gridspline developers <gridspline@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GRIDSPLINE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "grideval evaluates a gridded geographic model (a regular latitude/longitude grid of node \
values, as text or netCDF) at arbitrary points with tensor-product interpolating splines. \
gridscreen chooses the spline orders that reproduce scattered observations best and sorts out \
the observations that disagree; matrix2grid turns a row-per-line matrix into the \
one-value-per-record grid layout. The static libraries, their headers and the CMake package \
gridspline let other programs use the same model.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "liblapacke-dev, liblapack-dev, libblas-dev")

# The packages that hold the libraries the build loads when a grid needs them (libnetcdf19 and
# libgdal32 on Debian 12), asked of dpkg, since those names follow the libraries' sonames
# rather than anything CMake knows. The programs run without them, so they are recommended.
find_program(GRID_DPKG_QUERY dpkg-query)
function(gridspline_owning_package library out)
  set(${out} "" PARENT_SCOPE)
  get_filename_component(file ${library} REALPATH)
  if(GRID_DPKG_QUERY)
    execute_process(COMMAND ${GRID_DPKG_QUERY} -S ${file}
                    OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND owner MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9-]+)?: ")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endif()
  message(STATUS "Debian package: no dpkg package owns ${file}; it is left out of the Recommends")
endfunction()
set(recommends)
if(GRID_NETCDF AND GRID_NETCDF_LIBRARY)
  gridspline_owning_package(${GRID_NETCDF_LIBRARY} netcdf_package)
  list(APPEND recommends ${netcdf_package})
endif()
if(GRID_GEOTIFF AND GRID_GDAL_LIBRARY)
  gridspline_owning_package(${GRID_GDAL_LIBRARY} gdal_package)
  list(APPEND recommends ${gdal_package})
endif()
if(recommends)
  list(JOIN recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
endif()

include(CPack)
