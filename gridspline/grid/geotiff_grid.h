// Grids in GeoTIFF files: one band of a north-up (or south-up) raster whose geotransform places
// its cells, read through GDAL.
//
// What the reader takes:
// - the file by its content (TIFF "II*\0" / "MM\0*", BigTIFF "II+\0" / "MM\0+"), whatever its
//   name, and through GDAL's GeoTIFF driver alone: no sidecar file (.aux.xml, .tfw, .msk, .ovr)
//   and no GDAL setting of the environment changes what is read;
// - the geotransform: no rotation or shear terms, columns west to east (a negative x spacing is
//   refused); rows north to south (the usual north-up raster) are turned to run south to north,
//   rows already south to north are kept;
// - a geographic spatial reference (in degrees) gives latitude/longitude axes, whose longitude
//   wraps; a projected one, or none at all, gives y/x axes in the raster's own coordinates;
// - the registration: pixel-is-area (GeoTIFF's default) puts each node at the centre of its
//   cell and marks the grid pixel-registered (it covers half a cell beyond its outer nodes);
//   pixel-is-point puts the nodes where the file's points are;
// - the band asked for (counted from 1), its scale and offset applied, a node equal to the
//   band's nodata value or NaN a hole (refused with its position, or returned as NaN under
//   keep_holes); an infinite value is refused either way; complex bands are refused;
// - an axis of at most max_nodes_per_axis nodes, checked before anything is allocated.
//
// GDAL reads in a child process under limits of processor time and address space, and sends
// the grid back through a pipe (see detail/child_reading.h): a damaged file that makes the
// library crash, loop or allocate without bound is a refusal, not the end of the caller. The
// library is loaded (by its shared-object name) only there, and only when a GeoTIFF grid is met.
//
// Every refusal is a grid_file_error whose message (one line) names the file and what is wrong
// with it. Memory running out is std::bad_alloc. Nothing is printed. No state outlives a call.
#pragma once

#include <string>
#include <vector>

#include <gridspline/grid/grid_file_error.h>
#include <gridspline/spline/block.h>

namespace gridspline::grid {

// Whether the regular file `path` begins with a TIFF or BigTIFF signature. False for a file that
// cannot be opened, is shorter than a signature or is not a regular file.
bool is_geotiff_file(const std::string& path);

// Whether this build reads GeoTIFF grids, and GDAL's release ("3.6.2"), or why it cannot be
// loaded ("" when the build has no GeoTIFF reader).
bool geotiff_supported() noexcept;
std::string geotiff_library_version();

struct geotiff_axis {
  std::string name;           // "latitude"/"longitude" on a geographic raster, else "y"/"x"
  std::vector<double> coord;  // increasing
  double step() const;        // the spacing of the line through the first and last coordinate
};

struct geotiff_grid {
  geotiff_axis y;  // latitude or northing, south to north
  geotiff_axis x;  // longitude or easting, west to east
  bool geographic = false;        // the raster's spatial reference is geographic
  bool pixel_registered = false;  // pixel-is-area: nodes at cell centres
  bool rows_flipped = false;      // the file stores its rows north to south
  int band = 1;                   // the band read
  int bands = 0;                  // how many the file has
  bool has_nodata = false;
  double nodata = 0.0;  // the band's nodata value, as stored (before scale and offset)
  int nx() const { return static_cast<int>(x.coord.size()); }
  int ny() const { return static_cast<int>(y.coord.size()); }
};

struct geotiff_read_options {
  int band = 1;             // counted from 1
  bool keep_holes = false;  // a nodata or NaN node is returned as NaN instead of refused
};

// Reads the band of `path`, its values row by row (south to north, each west to east) into
// `values`.
geotiff_grid read_geotiff_grid(const std::string& path, const geotiff_read_options& options,
                               spline::block& values);

}  // namespace gridspline::grid
