// Global grids: a geographic longitude axis whose nodes go round the whole circle is built as
// the spline periodic in longitude (spline/periodic.h), in which every longitude lies inside
// and the seam is as smooth as any other meridian. One rule decides it for every caller (the
// command line and the Python package):
// - the nodes cover the circle when the node after the last, lon0 + nx * dlon, falls on
//   lon0 + 360 to the tolerance of a netCDF reader's coordinates (kSpacingTolerance of a step,
//   widened by what storing a longitude in single precision costs);
// - a grid whose last column lies on the first plus 360 instead ((nx - 1) * dlon = 360, as
//   grids written "0 to 360 inclusive" have) is global with that column dropped, provided it
//   repeats the first column value for value (a hole where the first has one). A repeated
//   column that differs is data of its own: the grid is then kept whole and not periodic, its
//   window still spanning the full turn, so every longitude is answered, and the seam lies
//   where the file puts its edges.
// A longitude that is not geographic (a projected x axis) is never global.
#pragma once

#include <span>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/holes.h>
#include <gridspline/spline/block.h>

namespace gridspline::grid {

inline constexpr double full_turn = 360.0;

struct longitude_layout {
  bool periodic = false;   // build the periodic spline
  bool drop_last = false;  // after dropping the last column (which repeats the first)
};

// The layout of values[j * nx + i] on geometry g for a spline of order kx along longitude: a
// periodic one needs at least kx columns. Judged on a valid geometry only (else not periodic).
// A node is a hole where `holes` (empty, or of g's nodes) says so, whatever `values` holds
// there (a filled value).
longitude_layout global_layout(const geometry& g, std::span<const double> values, int kx,
                               const hole_mask& holes = {});

// The same rule for an axis of longitudes in any spacing (increasing), its step taken as the
// mean: periodic when the node after the last, at that step, falls on the first plus 360; a
// last node on the first plus 360 is to be dropped, when the values on it repeat those on the
// first (the caller compares them: equal numbers, or holes alike).
longitude_layout axis_layout(std::span<const double> x, int k);

// Whether the nodes of g themselves go round the circle (no repeated column) with at least kx
// columns: the geometry of every periodic model, as build_periodic leaves it.
bool covers_circle(const geometry& g, int kx);

// global_layout() carried out for a grid with a geographic longitude: a repeated last column
// dropped from the geometry, the values and the holes. Returns whether the grid is periodic.
bool make_global(geometry& g, spline::block& values, hole_mask& holes, int kx);

// The geometry without its last column, and the values compacted into the first
// (nx - 1) * ny entries of `values` (row j at j * (nx - 1)).
geometry without_last_column(const geometry& g);
void drop_last_column(int nx, int ny, std::span<double> values);

// The longitude nodes of a global geometry as the periodic spline takes them: each node's
// longitude brought into [0, 360), starting from the smallest, so that the same circle of
// nodes gives the same spline whichever turn its file counts from (0..360 or -180..180).
// `rotation` is the column of g whose node comes first. Where those longitudes would not
// increase (a turn counted from far away), the nodes as the geometry gives them, rotation 0.
struct circle_nodes {
  std::vector<double> lon;
  int rotation = 0;
};
circle_nodes circle_order(const geometry& g);

}  // namespace gridspline::grid
